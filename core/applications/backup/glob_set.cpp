/*
 * Translates glob patterns into RE2 expressions and matches a path against many of them at once.
 * Glob::parse runs a Parser, which reads the pattern into tokens and renders them as one
 * expression. GlobSet::build adds each expression to a shared RE2::Set and also compiles it alone,
 * in the same order, so an index means the same pattern in both. Matching asks the set first and
 * turns to the single expressions only if the set reports an error.
 */
#include "core/applications/backup/glob_set.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <variant>

#include <fmt/format.h>

namespace quillmere_core::applications::backup {
namespace {

using Error = std::unexpected<std::string>;

// A pattern is read as Unicode code points, so "?" and classes work on characters, not bytes.
struct CodePoint {
    char32_t value;
    // Bytes taken up in the pattern, 1 to 4.
    std::size_t length;
};

// Decodes the code point that starts at byte i, which must be inside s; gives nullopt for anything
// that is not valid UTF-8. For E2 82 AC the length is 3, the first byte gives 2, and the two
// shifts lead to 0x82 and then 0x20AC.
std::optional<CodePoint> decode(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) return CodePoint{b0, 1};
    // A continuation byte, 0x80 to 0xBF, cannot start a character and gets length 0, which the
    // next line refuses.
    std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (len == 0 || b0 > 0xF4 || i + len > s.size()) return std::nullopt;
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest value that needs each length, indexed by length. It refuses overlong forms: C0 AF
    // would decode to 0x2F, a slash, which belongs in one byte.
    constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return CodePoint{cp, len};
}

// Everything but ASCII letters, digits and "/" is written as a hex escape, so no character of the
// pattern can act as regex syntax: "." becomes \x{2E}.
void append_literal(std::string& out, char32_t cp) {
    if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '/') {
        out.push_back(static_cast<char>(cp));
    } else {
        out += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(cp));
    }
}

std::string show(char32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
    } else {
        s = fmt::format("U+{:04X}", static_cast<std::uint32_t>(cp));
    }
    return s;
}

// Literals stay tokens until render() because star() looks back at the last one, to see whether it
// is a slash, and may take it off again.
struct Lit {
    char32_t cp;
};
struct AnyOne {};
struct AnyRun {};
struct RecursivePrefix {};  // "**/" at the start
struct RecursiveSuffix {};  // "/**" at the end
struct RecursiveMiddle {};  // "/**/"
struct Raw {
    std::string regex;  // a class or an alternation, already translated
};
using Token = std::variant<Lit, AnyOne, AnyRun, RecursivePrefix, RecursiveSuffix, RecursiveMiddle, Raw>;

std::string render(const std::vector<Token>& tokens) {
    std::string out;
    for (const auto& t : tokens) {
        if (const auto* l = std::get_if<Lit>(&t)) {
            append_literal(out, l->cp);
        } else if (std::holds_alternative<AnyOne>(t)) {
            out += ".";
        } else if (std::holds_alternative<AnyRun>(t)) {
            out += ".*";
        } else if (std::holds_alternative<RecursivePrefix>(t)) {
            out += "(?:.*/)?";
        } else if (std::holds_alternative<RecursiveSuffix>(t)) {
            out += "/.*";
        } else if (std::holds_alternative<RecursiveMiddle>(t)) {
            out += "/(?:.*/)?";
        } else {
            out += std::get<Raw>(t).regex;
        }
    }
    return out;
}

// Good for one run: i_ is a byte offset that the methods share and only move forward, each leaving
// it just past what it has read.
class Parser {
  public:
    explicit Parser(std::string_view p) : p_(p) {}

    std::expected<std::string, std::string> run() {
        std::vector<Token> tokens;
        if (auto r = sequence(tokens, false); !r) return Error(r.error());
        return render(tokens);
    }

  private:
    bool is_slash(const Token& t) const {
        const auto* l = std::get_if<Lit>(&t);
        return l && l->cp == '/';
    }

    // Decodes at i_ without moving it; the caller adds the length. i_ must be before the end of
    // the pattern.
    std::expected<CodePoint, std::string> code_point() {
        auto cp = decode(p_, i_);
        if (!cp) return Error("invalid UTF-8 in pattern");
        return *cp;
    }

    // Reads up to the end, or in an alternative up to its "," or "}" (left unread).
    std::expected<void, std::string> sequence(std::vector<Token>& tokens, bool in_alt) {
        while (i_ < p_.size()) {
            const char c = p_[i_];
            if (in_alt && (c == ',' || c == '}')) return {};
            if (c == '*') {
                star(tokens, in_alt);
            } else if (c == '?') {
                tokens.emplace_back(AnyOne{});
                ++i_;
            } else if (c == '[') {
                auto cls = char_class();
                if (!cls) return Error(cls.error());
                tokens.emplace_back(Raw{std::move(*cls)});
            } else if (c == '{') {
                // This also limits the recursion through alternation() to one level, however long
                // the pattern is.
                if (in_alt) return Error("nested alternate groups are not allowed");
                auto alt = alternation();
                if (!alt) return Error(alt.error());
                tokens.emplace_back(Raw{std::move(*alt)});
            } else if (c == '\\') {
                if (i_ + 1 == p_.size()) return Error("dangling '\\'");
                ++i_;
                auto cp = code_point();
                if (!cp) return Error(cp.error());
                tokens.emplace_back(Lit{cp->value});
                i_ += cp->length;
            } else {
                auto cp = code_point();
                if (!cp) return Error(cp.error());
                tokens.emplace_back(Lit{cp->value});
                i_ += cp->length;
            }
        }
        if (in_alt) return Error("unclosed alternate group; missing '}'");
        return {};
    }

    // "**" is special only as a whole path component outside braces; anywhere else it is a "*".
    void star(std::vector<Token>& tokens, bool in_alt) {
        if (in_alt || i_ + 1 >= p_.size() || p_[i_ + 1] != '*') {
            tokens.emplace_back(AnyRun{});
            ++i_;
            return;
        }
        const std::size_t after = i_ + 2;
        const bool at_end = after == p_.size();
        const bool slash_next = !at_end && p_[after] == '/';
        const bool at_start = tokens.empty();
        const bool after_recursive = !at_start && (std::holds_alternative<RecursivePrefix>(tokens.back()) ||
                                                   std::holds_alternative<RecursiveMiddle>(tokens.back()));
        const bool after_slash = !at_start && is_slash(tokens.back());
        if ((at_start || after_recursive) && slash_next) {
            if (at_start) tokens.emplace_back(RecursivePrefix{});  // "**/**/" is "**/"
            i_ = after + 1;
        } else if (after_slash && at_end) {
            tokens.pop_back();
            tokens.emplace_back(RecursiveSuffix{});
            i_ = after;
        } else if (after_slash && slash_next) {
            tokens.pop_back();
            tokens.emplace_back(RecursiveMiddle{});
            i_ = after + 1;
        } else {
            // Reached by "a**b" and by a lone "**", among others; both asterisks are used up and
            // give a single ".*".
            tokens.emplace_back(AnyRun{});
            i_ = after;
        }
    }

    // Reads one member and moves past it; i_ must be before the end. A backslash makes the next
    // character literal, so [\]] holds just "]". As the last byte it stands for itself, and the
    // caller then finds the class unclosed.
    std::expected<char32_t, std::string> class_member() {
        if (p_[i_] == '\\' && i_ + 1 < p_.size()) ++i_;
        auto cp = code_point();
        if (!cp) return Error(cp.error());
        i_ += cp->length;
        return cp->value;
    }

    std::expected<std::string, std::string> char_class() {
        static const std::string unclosed = "unclosed character class; missing ']'";
        ++i_;  // "["
        std::string out = "[";
        if (i_ < p_.size() && (p_[i_] == '!' || p_[i_] == '^')) {
            out += "^";
            ++i_;
        }
        // Still true after a negation sign, so "[!]a]" means any character except "]" and "a".
        bool first = true;
        for (;;) {
            if (i_ >= p_.size()) return Error(unclosed);
            if (p_[i_] == ']' && !first) {
                ++i_;
                break;
            }
            first = false;
            auto lo = class_member();
            if (!lo) return Error(lo.error());
            char32_t hi = *lo;
            // A "-" makes a range only if something other than "]" follows: "[a-c]" becomes
            // [\x{61}-\x{63}], while "[a-]" holds "a" and "-". The bound check also ensures that
            // class_member() has a byte to read.
            if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
                ++i_;
                auto h = class_member();
                if (!h) return Error(h.error());
                hi = *h;
                if (hi < *lo) return Error(fmt::format("invalid range; '{}' > '{}'", show(*lo), show(hi)));
            }
            out += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(*lo));
            if (hi != *lo) out += fmt::format("-\\x{{{:X}}}", static_cast<std::uint32_t>(hi));
        }
        out += "]";
        return out;
    }

    std::expected<std::string, std::string> alternation() {
        ++i_;  // "{"
        // The group keeps "|" from splitting the whole expression: "x{a,b}y" becomes x(?:a|b)y. An
        // empty alternative is allowed, so "{,x}" also matches nothing at all.
        std::string out = "(?:";
        for (bool first = true;; first = false) {
            std::vector<Token> alt;
            if (auto r = sequence(alt, true); !r) return Error(r.error());
            if (!first) out += "|";
            out += render(alt);
            if (p_[i_++] == '}') break;  // sequence() stopped on "," or "}"
        }
        out += ")";
        return out;
    }

    std::string_view p_;
    std::size_t i_ = 0;
};

// Shared by the set and the single expressions, which must agree for the fallback to give the same
// answer. Errors are returned as text by build(), so RE2's own logging is off.
RE2::Options matcher_options() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingUTF8);
    o.set_case_sensitive(true);
    o.set_dot_nl(true);  // names may hold line breaks
    o.set_never_capture(true);
    o.set_log_errors(false);
    o.set_max_mem(64 << 20);
    return o;
}

}  // namespace

std::expected<Glob, std::string> Glob::parse(std::string_view pattern) {
    auto regex = Parser(pattern).run();
    if (!regex) return Error(regex.error());
    return Glob(std::string(pattern), std::move(*regex));
}

struct GlobSet::Impl {
    RE2::Set set{matcher_options(), RE2::ANCHOR_BOTH};
    // One by one, for the rare path on which the set's automaton runs out of memory.
    std::vector<std::unique_ptr<RE2>> each;

    // Tries each expression in turn; FullMatch anchors both ends as the set does, and the rising k
    // gives ascending indexes.
    std::vector<std::size_t> slow_matches(std::string_view path) const {
        std::vector<std::size_t> out;
        for (std::size_t k = 0; k < each.size(); ++k)
            if (RE2::FullMatch(re2::StringPiece(path.data(), path.size()), *each[k])) out.push_back(k);
        return out;
    }
};

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete Impl.
GlobSet::GlobSet() = default;
GlobSet::~GlobSet() = default;
GlobSet::GlobSet(GlobSet&&) noexcept = default;
GlobSet& GlobSet::operator=(GlobSet&&) noexcept = default;

std::expected<GlobSet, std::string> GlobSet::build(const std::vector<Glob>& globs) {
    GlobSet out;
    // No Impl is made for an empty list; the null impl_ is what makes both match methods answer
    // "nothing".
    if (globs.empty()) return out;
    auto impl = std::make_unique<Impl>();
    for (const auto& g : globs) {
        std::string error;
        // Add numbers the expressions from 0 in the order of the calls and returns a negative
        // value on failure. As any failure ends build(), no number is skipped and each equals the
        // position in globs.
        if (impl->set.Add(g.regex(), &error) < 0)
            return Error(fmt::format("pattern `{}` was refused: {}", g.pattern(), error));
        auto one = std::make_unique<RE2>(g.regex(), matcher_options());
        if (!one->ok()) return Error(fmt::format("pattern `{}` was refused: {}", g.pattern(), one->error()));
        impl->each.push_back(std::move(one));
    }
    // RE2 requires this after the last Add and before the first Match.
    if (!impl->set.Compile()) return Error("out of memory while compiling the set");
    out.size_ = globs.size();
    out.impl_ = std::move(impl);
    return out;
}

bool GlobSet::is_match(std::string_view path) const {
    if (!impl_) return false;
    // Match returns false both for "no match" and for a failure such as running out of memory;
    // info tells them apart. Without it, a path could be reported as not matching when it was
    // never fully tested.
    RE2::Set::ErrorInfo info{};
    if (impl_->set.Match(re2::StringPiece(path.data(), path.size()), nullptr, &info)) return true;
    if (info.kind == RE2::Set::kNoError) return false;
    return !impl_->slow_matches(path).empty();
}

std::vector<std::size_t> GlobSet::matches(std::string_view path) const {
    if (!impl_) return {};
    std::vector<int> hits;
    RE2::Set::ErrorInfo info{};
    if (!impl_->set.Match(re2::StringPiece(path.data(), path.size()), &hits, &info)) {
        if (info.kind == RE2::Set::kNoError) return {};
        return impl_->slow_matches(path);
    }
    std::vector<std::size_t> out(hits.begin(), hits.end());
    // RE2 does not promise any order for the hits, and the header promises ascending indexes.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace quillmere_core::applications::backup
