/*
 * Parses URLs, resolves references against a base and writes the result back as text.
 * parse_reference splits the text into Url::Parts, and Url::from_parts checks the rules that
 * concern the URL as a whole before it fills a Url. join parses its reference the same way, takes
 * the components it lacks from the base and also ends in from_parts, so parsed and joined URLs
 * meet the same checks. Path, query and fragment stay percent-encoded as written; scheme and host
 * are lower-cased. percent_encode and percent_decode work on text outside a Url.
 */
#include "foundation/url/url.hpp"

#include <fmt/format.h>

#include <charconv>

namespace foundation::url {

namespace {

// Spelled-out ASCII ranges do not depend on the locale and accept negative char values, which
// std::isalpha does not.
bool is_alpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
// percent_encode leaves exactly this set unescaped. It differs from the set in form.cpp, which
// keeps "*" and escapes "~".
bool is_unreserved(char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}
bool is_pchar(char c) {
    return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@';
}

char to_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Every character is allowed by `allowed` or starts a valid %HH escape.
bool valid_component(std::string_view text, bool (*allowed)(char)) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // An escape cut off by the end fails here: in "a%4" the "%" is at 1, and 1 + 2 reaches
            // the size, 3.
            if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
            i += 2;
        } else if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

bool path_char(char c) {
    return is_pchar(c) || c == '/';
}
bool query_char(char c) {
    return is_pchar(c) || c == '/' || c == '?';
}
// Leaving out ":" is what refuses "a:b:80": the split at the last colon gives the host "a:b",
// which then fails this test.
bool reg_name_char(char c) {
    return is_unreserved(c) || is_sub_delim(c);
}

// Expects text that has already been validated, so a "%" starts a full escape. The escape is
// copied as written: "EX%C3%A9" becomes "ex%C3%A9".
std::string lower_outside_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.append(text.substr(i, 3));
            i += 2;
        } else {
            out.push_back(to_lower(text[i]));
        }
    }
    return out;
}

}  // namespace

// One parsed URI reference; any component may be absent.
struct Url::Parts {
    std::optional<std::string> scheme;
    bool has_authority = false;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path;
    // Absent and empty differ: "p?" has an empty query and "p" has none, and to_string writes the
    // "?" only for the first.
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

namespace {

std::expected<Url::Parts, std::string> parse_reference(std::string_view text);

}  // namespace

// Shared last step of parse and join. A reference without a scheme parses well on its own but is
// refused here, since a Url is absolute.
std::expected<Url, std::string> Url::from_parts(const Parts& parts) {
    if (!parts.scheme) return std::unexpected(std::string("relative URL without a base"));
    Url url;
    url.scheme_ = *parts.scheme;
    url.has_authority_ = parts.has_authority;
    url.host_ = parts.host;
    url.port_ = parts.port;
    url.path_ = parts.path;
    url.query_ = parts.query;
    url.fragment_ = parts.fragment;
    if ((url.scheme_ == "http" || url.scheme_ == "https") && url.host_.empty()) {
        return std::unexpected(std::string("empty host"));
    }
    // Resolution can leave such a path ("x:a" joined with "..//evil/p"); written out, it would read
    // back as a URL whose host is its first segment.
    if (!url.has_authority_ && url.path_.starts_with("//")) {
        return std::unexpected(std::string("path without a host begins with \"//\""));
    }
    return url;
}

namespace {

// Takes the parts gathered so far and returns them with host and port added, so the scheme, query
// and fragment found earlier are carried through.
std::expected<Url::Parts, std::string> parse_authority(std::string_view authority, Url::Parts parts) {
    if (authority.find('@') != std::string_view::npos) {
        return std::unexpected(std::string("user information in URL is not supported"));
    }
    std::string_view host = authority;
    std::optional<std::string_view> port_text;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
        // The brackets stay part of the host: "[::1]:8080" gives the host "[::1]" and the port
        // text "8080". authority() and to_string can then append a port without confusing it with
        // the address.
        host = authority.substr(0, close + 1);
        const auto inner = host.substr(1, host.size() - 2);
        if (inner.empty() || inner.find(':') == std::string_view::npos) {
            return std::unexpected(std::string("invalid IPv6 address"));
        }
        for (char c : inner) {
            if (!is_hex(c) && c != ':' && c != '.')
                return std::unexpected(std::string("invalid IPv6 address"));
        }
        const auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::unexpected(std::string("invalid authority"));
            port_text = rest.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port_text = authority.substr(colon + 1);
        }
        if (!valid_component(host, reg_name_char)) return std::unexpected(std::string("invalid host"));
    }
    // A colon with nothing after it sets an empty port text, which is refused; only an authority
    // without the colon leaves the port absent.
    if (port_text) {
        std::uint32_t port = 0;
        const auto* end = port_text->data() + port_text->size();
        const auto [ptr, ec] = std::from_chars(port_text->data(), end, port);
        // `ptr != end` refuses trailing characters as in "80x". Parsing into 32 bits lets 65536 be
        // seen as too large instead of wrapping to 0 in the 16-bit field.
        if (port_text->empty() || ec != std::errc{} || ptr != end || port > 65535 ||
            !is_digit(port_text->front())) {
            return std::unexpected(std::string("invalid port number"));
        }
        parts.port = static_cast<std::uint16_t>(port);
    }
    parts.has_authority = true;
    parts.host = lower_outside_escapes(host);
    return parts;
}

std::expected<Url::Parts, std::string> parse_reference(std::string_view text) {
    // Spaces, control characters and non-ASCII bytes are refused up front in every component; such
    // bytes must arrive percent-encoded.
    for (char c : text) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            return std::unexpected(std::string("invalid character in URL"));
        }
    }
    Url::Parts parts;
    std::string_view rest = text;

    // A colon ends a scheme only if it comes before any "/", "?" or "#", so "a/b:c" is a relative
    // path.
    const auto scheme_end = rest.find_first_of(":/?#");
    if (scheme_end != std::string_view::npos && rest[scheme_end] == ':') {
        const auto scheme = rest.substr(0, scheme_end);
        bool valid = !scheme.empty() && is_alpha(scheme.front());
        for (char c : scheme)
            valid = valid && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.');
        if (!valid) return std::unexpected(std::string("invalid scheme"));
        parts.scheme = lower_outside_escapes(scheme);
        rest.remove_prefix(scheme_end + 1);
    }

    // The fragment is cut off before the query is looked for, because a fragment may contain "?":
    // "p#a?b" has the fragment "a?b" and no query. The query goes before the authority and path
    // for the same reason, as it may contain "/".
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        const auto fragment = rest.substr(hash + 1);
        if (!valid_component(fragment, query_char)) return std::unexpected(std::string("invalid fragment"));
        parts.fragment = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        const auto query = rest.substr(question + 1);
        if (!valid_component(query, query_char)) return std::unexpected(std::string("invalid query"));
        parts.query = std::string(query);
        rest = rest.substr(0, question);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        auto parsed = parse_authority(rest.substr(0, slash), std::move(parts));
        if (!parsed) return parsed;
        parts = std::move(*parsed);
        // The slash stays with the path, so a path after an authority is either empty or begins
        // with "/".
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    if (!valid_component(rest, path_char)) return std::unexpected(std::string("invalid path"));
    if (!parts.scheme && !parts.has_authority) {
        // A colon in the first segment of a relative path would read as a scheme.
        const auto first = rest.substr(0, rest.find('/'));
        if (first.find(':') != std::string_view::npos) return std::unexpected(std::string("invalid path"));
    }
    parts.path = std::string(rest);
    return parts;
}

// Replaces what follows the last slash of the base path: "/a/b" with "c" gives "/a/c". A base with
// a host but an empty path gets a "/" first, or the reference would run into the host when written
// out.
std::string merge_paths(const Url& base, std::string_view reference_path) {
    if (base.has_authority() && base.path().empty()) return "/" + std::string(reference_path);
    const auto slash = base.path().rfind('/');
    if (slash == std::string::npos) return std::string(reference_path);
    return base.path().substr(0, slash + 1) + std::string(reference_path);
}

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view text) {
    auto parts = parse_reference(text);
    if (!parts) return std::unexpected(parts.error());
    return from_parts(*parts);
}

std::expected<Url, std::string> Url::join(std::string_view reference) const {
    auto parsed = parse_reference(reference);
    if (!parsed) return std::unexpected(parsed.error());
    const Parts& r = *parsed;
    Parts t;
    if (r.scheme) {
        t = r;
        t.path = remove_dot_segments(r.path);
    } else {
        if (r.has_authority) {
            t.has_authority = true;
            t.host = r.host;
            t.port = r.port;
            t.path = remove_dot_segments(r.path);
            t.query = r.query;
        } else {
            if (r.path.empty()) {
                t.path = path_;
                // An empty but present query still replaces the base's, so "?" alone clears the
                // old query text.
                t.query = r.query ? r.query : query_;
            } else {
                // The merged string is a temporary that lives to the end of this full expression,
                // long enough for the view passed to remove_dot_segments. Storing that view in a
                // variable would leave it dangling.
                t.path =
                    remove_dot_segments(r.path.front() == '/' ? std::string_view(r.path)
                                                              : std::string_view(merge_paths(*this, r.path)));
                t.query = r.query;
            }
            t.has_authority = has_authority_;
            t.host = host_;
            t.port = port_;
        }
        t.scheme = scheme_;
    }
    // The base's fragment is never inherited, even when the reference is empty.
    t.fragment = r.fragment;
    return from_parts(t);
}

// Empty when no port was written and the scheme is neither http nor https, so callers must handle
// a missing port.
std::optional<std::uint16_t> Url::port_or_default() const {
    if (port_) return port_;
    if (scheme_ == "http") return 80;
    if (scheme_ == "https") return 443;
    return std::nullopt;
}

std::string Url::authority() const {
    const bool default_port =
        port_ && ((scheme_ == "http" && *port_ == 80) || (scheme_ == "https" && *port_ == 443));
    if (!port_ || default_port) return host_;
    return fmt::format("{}:{}", host_, *port_);
}

std::string Url::to_string() const {
    std::string out = scheme_ + ":";
    if (has_authority_) {
        out += "//" + host_;
        if (port_) out += fmt::format(":{}", *port_);
    }
    out += path_;
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

// With `keep_slash`, "a b/c" becomes "a%20b/c", which suits a whole path; without it the slash
// becomes "%2F", so the text stays a single segment. An existing "%" is escaped again, so pass
// unencoded text.
std::string percent_encode(std::string_view text, bool keep_slash) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (is_unreserved(c) || (keep_slash && c == '/')) {
            out.push_back(c);
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0x0f]);
        }
    }
    return out;
}

// Strict counterpart of percent_decode_lossy: a broken escape is an error, "+" stays "+", and the
// decoded bytes are not checked for UTF-8.
std::expected<std::string, std::string> percent_decode(std::string_view text) {
    // Gives a meaningful result only for hex digits, so the is_hex checks must come before it is
    // called.
    const auto value = [](char c) {
        if (is_digit(c)) return c - '0';
        return to_lower(c) - 'a' + 10;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) {
            return std::unexpected(std::string("invalid percent escape"));
        }
        out.push_back(static_cast<char>(value(text[i + 1]) * 16 + value(text[i + 2])));
        i += 2;
    }
    return out;
}

// Moves segments from `in` to `output`, dropping "." and letting ".." remove the segment before
// it: "/a/b/../c" gives "/a/c". Empty segments are kept, so "a/..//b" gives "//b", a result
// from_parts refuses when there is no authority.
std::string remove_dot_segments(std::string_view path) {
    std::string input(path);
    std::string output;
    std::string_view in = input;
    const auto drop_last_segment = [&output] {
        const auto slash = output.rfind('/');
        // Erases the segment together with its leading slash. With nothing left to drop this does
        // nothing, so "/../a" gives "/a" and cannot climb above the root.
        output.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            // Removes three of the four characters, as the last slash begins the next segment.
            in.remove_prefix(3);
            drop_last_segment();
        } else if (in == "/..") {
            in = "/";
            drop_last_segment();
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // A leading slash belongs to the segment, so the search starts after it. Starting at 0
            // would find that same slash, take an empty segment and loop forever.
            const auto next = in.find('/', in.front() == '/' ? 1 : 0);
            const auto segment = in.substr(0, next);
            output.append(segment);
            in.remove_prefix(segment.size());
        }
    }
    return output;
}

}  // namespace foundation::url
