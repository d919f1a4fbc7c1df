/*
 * Turns parsed JSON nodes into typed values and words the errors for nodes that do not fit. The
 * readers check a node's kind first and its value second: a wrong kind gives "invalid type", a
 * right kind with an unacceptable value mostly "invalid value". without_values() later cuts quoted
 * input out of such messages by searching for fixed phrases, so the wording of the messages and
 * that search must change together.
 */
#include "foundation/json/codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace foundation::json {

Error missing_field(std::string_view key) {
    return {fmt::format("missing field `{}`", key)};
}

Error duplicate_field(std::string_view key) {
    return {fmt::format("duplicate field `{}`", key)};
}

Error invalid_type(const Node& found, std::string_view expected) {
    return invalid_type(describe(found), expected);
}

// For callers that have their own words for what was found; the overload taking a node gets them
// from describe().
Error invalid_type(std::string_view unexpected, std::string_view expected) {
    return {fmt::format("invalid type: {}, expected {}", unexpected, expected)};
}

Error invalid_value(const Node& found, std::string_view expected) {
    return invalid_value(describe(found), expected);
}

Error invalid_value(std::string_view unexpected, std::string_view expected) {
    return {fmt::format("invalid value: {}, expected {}", unexpected, expected)};
}

Error invalid_length(std::size_t count, std::string_view expected) {
    return {fmt::format("invalid length {}, expected {}", count, expected)};
}

// The list reads "`a`" for one name, "`a` or `b`" for two and "one of `a`, `b`, `c`" for more.
// without_values() relies on the text right after the name, in both forms.
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
    std::string list;
    if (expected.empty()) return {fmt::format("unknown variant `{}`, there are no variants", name)};
    if (expected.size() == 1) {
        list = fmt::format("`{}`", expected[0]);
    } else if (expected.size() == 2) {
        list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
    } else {
        list = "one of ";
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (i > 0) list += ", ";
            list += fmt::format("`{}`", expected[i]);
        }
    }
    return {fmt::format("unknown variant `{}`, expected {}", name, list)};
}

Error trailing_characters() {
    return {"trailing characters"};
}

// Replaces each quoted string value and each unknown variant name, so that `string "abc", expected
// a boolean` becomes `string "<redacted>", expected a boolean`. The scan goes left to right and
// handles whichever phrase comes first.
Error without_values(Error error) {
    static constexpr std::string_view kString = "string \"";
    static constexpr std::string_view kVariant = "unknown variant `";
    std::string& text = error.message;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t s = text.find(kString, at);
        const std::size_t v = text.find(kVariant, at);
        if (s == std::string::npos && v == std::string::npos) break;
        // npos is the largest size_t, so a phrase that was not found loses this comparison.
        if (s < v) {
            // The quoted value is JSON text: it ends at the first quote that is not escaped.
            const std::size_t begin = s + kString.size();
            std::size_t end = begin;
            while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
            // A backslash as the last character makes the scan step one past the end.
            end = std::min(end, text.size());
            text.replace(begin, end - begin, "<redacted>");
            // Ten characters of "<redacted>" and the closing quote. Going on after them keeps the
            // inserted text from being scanned again.
            at = begin + 11;
        } else {
            // The name is written as it came, backticks and all, and only our own names follow it: it
            // ends at the last of the endings unknown_variant() writes.
            const std::size_t begin = v + kVariant.size();
            // Stays at the end of the text if neither ending is found, so that everything after
            // the opening backtick is replaced.
            std::size_t end = text.size();
            for (std::string_view ending : {"`, expected ", "`, there are no variants"}) {
                const std::size_t found = text.rfind(ending);
                if (found != std::string::npos && found >= begin && (end == text.size() || found > end))
                    end = found;
            }
            text.replace(begin, end - begin, "<redacted>");
            at = begin + 11;
        }
    }
    return error;
}

std::string struct_length_text(std::string_view name, std::size_t fields) {
    return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

Result<bool> Codec<bool>::read(const Node& n) {
    if (n.kind() != Node::Kind::Bool) return std::unexpected(invalid_type(n, "a boolean"));
    return n.as_bool();
}

Result<std::string> Codec<std::string>::read(const Node& n) {
    if (!n.is_string()) return std::unexpected(invalid_type(n, "a string"));
    return n.as_string();
}

// Integers are accepted as well and never count as out of range, but above 2^53 they may round:
// 9007199254740993 reads as 9007199254740992.
Result<double> Codec<double>::read(const Node& n) {
    switch (n.kind()) {
        case Node::Kind::Float:
            // Only a number beyond a double's range reads as infinite.
            if (!std::isfinite(n.as_float())) return std::unexpected(Error{"number out of range"});
            return n.as_float();
        case Node::Kind::Int:
            return static_cast<double>(n.as_int());
        case Node::Kind::UInt:
            return static_cast<double>(n.as_uint());
        default:
            return std::unexpected(invalid_type(n, "f64"));
    }
}

namespace detail {

// Expects min <= 0 <= max, as for the signed integer types: a UInt is compared with max alone, and
// max is cast to unsigned. That comparison comes before the value is cast, since 2^63 and above
// would turn negative. With -128 to 127, 200 and -129 are both invalid values.
Result<std::int64_t> read_signed(const Node& n, std::int64_t min, std::int64_t max, std::string_view name) {
    if (n.kind() == Node::Kind::Int) {
        if (n.as_int() < min || n.as_int() > max) return std::unexpected(invalid_value(n, name));
        return n.as_int();
    }
    if (n.kind() == Node::Kind::UInt) {
        if (n.as_uint() > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value(n, name));
        return static_cast<std::int64_t>(n.as_uint());
    }
    return std::unexpected(invalid_type(n, name));
}

Result<std::uint64_t> read_unsigned(const Node& n, std::uint64_t max, std::string_view name) {
    if (n.kind() == Node::Kind::UInt) {
        if (n.as_uint() > max) return std::unexpected(invalid_value(n, name));
        return n.as_uint();
    }
    if (n.kind() == Node::Kind::Int) {
        // The sign is tested first, because -1 cast to unsigned is the largest uint64 and would
        // pass when max is that large.
        if (n.as_int() < 0 || static_cast<std::uint64_t>(n.as_int()) > max)
            return std::unexpected(invalid_value(n, name));
        return static_cast<std::uint64_t>(n.as_int());
    }
    return std::unexpected(invalid_type(n, name));
}

// A string such as "A" gives the name and a null payload; {"A": 1} gives the name and a pointer to
// the 1. An object with no member or several is an error. The name and payload point into n, which
// must outlive them.
Result<std::string_view> read_variant_name(const Node& n, const Node*& payload) {
    payload = nullptr;
    if (n.is_string()) return std::string_view(n.as_string());
    if (n.is_object()) {
        const auto& members = n.as_object();
        if (members.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
        payload = &members.front().value;
        return std::string_view(members.front().key);
    }
    return std::unexpected(invalid_type(n, "string or map"));
}

}  // namespace detail

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Accepts 32 plain digits or groups of 8-4-4-4-12, the latter also in braces or after "urn:uuid:".
// A framed text needs its hyphens: 32 digits in braces fail with a group count of 1. Characters
// are checked before lengths, so hex_digit() cannot return -1 further down.
std::expected<Uuid, std::string> parse_uuid_text(std::string_view text) {
    std::string_view body = text;
    std::size_t offset = 0;
    bool framed = false;
    if (body.starts_with("urn:uuid:")) {
        body.remove_prefix(9);
        offset = 9;
        framed = true;
    } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
        body = body.substr(1, body.size() - 2);
        offset = 1;
        framed = true;
    }
    // Positions in the texts count characters of the whole input from 1, groups from 1.
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '-' && hex_digit(body[i]) < 0) {
            // Report the whole character, not one byte of it, when it is not ASCII.
            std::size_t len = 1;
            const auto lead = static_cast<unsigned char>(body[i]);
            if (lead >= 0xF0)
                len = 4;
            else if (lead >= 0xE0)
                len = 3;
            else if (lead >= 0xC0)
                len = 2;
            // Everything before the first bad character is ASCII, so the byte index is also the
            // character count. In "urn:uuid:x" the x is at 9 + 0 + 1 = 10.
            return std::unexpected(
                fmt::format("invalid character: expected an optional prefix of `urn:uuid:` followed by "
                            "[0-9a-fA-F-], found "
                            "`{}` at {}",
                            body.substr(i, len), offset + i + 1));
        }
    }
    std::string digits;
    if (!framed && body.find('-') == std::string_view::npos) {
        if (body.size() != 32)
            return std::unexpected(
                fmt::format("invalid length: expected length 32 for simple format, found {}", body.size()));
        digits = body;
    } else {
        static constexpr std::array<std::size_t, 5> lengths = {8, 4, 4, 4, 12};
        std::vector<std::string_view> groups;
        std::size_t start = 0;
        // Empty groups are kept, so a doubled hyphen shows up as a wrong count or length.
        while (true) {
            const std::size_t dash = body.find('-', start);
            groups.push_back(
                body.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
            if (dash == std::string_view::npos) break;
            start = dash + 1;
        }
        if (groups.size() != 5)
            return std::unexpected(fmt::format("invalid group count: expected 5, found {}", groups.size()));
        for (std::size_t g = 0; g < 5; ++g) {
            if (groups[g].size() != lengths[g])
                return std::unexpected(fmt::format("invalid group length in group {}: expected {}, found {}",
                                                   g + 1, lengths[g], groups[g].size()));
            digits += groups[g];
        }
    }
    Uuid::Bytes bytes{};
    // Both branches leave exactly 32 digits, two for each of the 16 bytes: "3f" gives 3 * 16 + 15
    // = 63.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(hex_digit(digits[2 * i]) << 4 | hex_digit(digits[2 * i + 1]));
    return Uuid(bytes);
}

Result<Uuid> Codec<Uuid>::read(const Node& n) {
    if (!n.is_string()) return std::unexpected(invalid_type(n, "a UUID string"));
    auto uuid = parse_uuid_text(n.as_string());
    if (!uuid) return fail("UUID parsing failed: " + uuid.error());
    return *uuid;
}

// Writes one line without spaces, with members in insertion order and non-ASCII text unescaped.
// Invalid UTF-8 becomes U+FFFD, where the library's default handler would throw.
std::string dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace foundation::json
