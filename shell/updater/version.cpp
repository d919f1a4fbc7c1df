/*
 * Reads version texts in the form of Semantic Versioning and puts them in order. Version::parse
 * works from the back, taking off build metadata, then the pre-release, until three numbers
 * remain. compare relies on what parse has refused, such as numeric identifiers that do not fit 64
 * bits.
 */
#include "shell/updater/version.hpp"

#include <algorithm>
#include <charconv>

namespace shell::updater {

namespace {

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number(std::string_view text) {
    // "0" is a number, "01" is not. A value above the 64-bit range, such as 18446744073709551616,
    // is refused by from_chars below.
    if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Empty parts are kept, so "1..2" gives three parts and the callers' checks refuse the middle one.
// The views point into the caller's text.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

bool identifier_ok(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    // Build metadata goes first because it may contain a dash: in "1.0.0+a-b" no pre-release
    // follows. It is checked but not stored, so it has no effect on the order.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto part : split(text.substr(plus + 1), '.')) {
            if (!identifier_ok(part)) return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    Version version;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto part : split(text.substr(dash + 1), '.')) {
            // An identifier of digits alone must be a proper number, so "rc.01" is refused, while
            // "01a" passes as a word.
            if (!identifier_ok(part) || (all_digits(part) && !number(part))) return std::nullopt;
            version.pre_release.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

int compare(const Version& a, const Version& b) {
    for (auto [x, y] :
         {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
        if (x != y) return x < y ? -1 : 1;
    }
    // A release ranks above its own pre-releases: 1.3.0-rc.1 comes before 1.3.0.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        if (a.pre_release.empty() == b.pre_release.empty()) return 0;
        return a.pre_release.empty() ? 1 : -1;
    }
    const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < common; ++i) {
        const std::string& x = a.pre_release[i];
        const std::string& y = b.pre_release[i];
        const bool x_num = all_digits(x), y_num = all_digits(y);
        // Compared as numbers, rc.9 comes before rc.10; as text the order would be reversed.
        if (x_num && y_num) {
            const auto xn = number(x).value_or(0), yn = number(y).value_or(0);
            if (xn != yn) return xn < yn ? -1 : 1;
        } else if (x_num != y_num) {
            // A numeric identifier ranks below a word, so 1.0.0-1 comes before 1.0.0-rc.
            return x_num ? -1 : 1;
        } else if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    // With all shared identifiers equal the longer list is the newer one: "rc" comes before
    // "rc.1".
    if (a.pre_release.size() == b.pre_release.size()) return 0;
    return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

}  // namespace shell::updater
