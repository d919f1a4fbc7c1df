/*
 * Turns exclusion entries into one set of glob patterns and tests relative paths against it.
 * compile_exclusions expands each entry with entry_to_globs, parses the patterns in that order and
 * builds the set from them. A pattern's position in the list is therefore its index in the set,
 * which matched_rule relies on to turn a hit back into text. Patterns separate folders with "/",
 * and normalize_relative_path brings a path into that form, relative to the source folder.
 */
#include "core/applications/backup/exclusions.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "foundation/text/utf8.hpp"

namespace quillmere_core::applications::backup {
namespace {

// These are the code points with Unicode's White_Space property. The zero-width space U+200B is
// not among them, so it stays part of a value.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the code point starting at byte i of valid UTF-8; sets `len`.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    // The lead byte alone gives the length: 0xC3 means two bytes, 0xE3 three. A stray continuation
    // byte such as 0x80 would also count as two, which is why the input has to be valid.
    len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text uses up one byte and counts as a non-space, so the
    // callers' loops still move forward and never read past the end.
    if (i + len > s.size()) {
        len = 1;
        return 0xFFFD;
    }
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. For C2 A0 that gives 2, then 2 * 64 + 0x20 = 0xA0, the no-break space.
    char32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    return cp;
}

// Both passes run forwards, since code points vary in length; the end moves only past a non-space.
// " a b " gives begin 1 and end 4, so the inner space stays. Blank text gives an empty view. The
// result points into the argument and must not outlive it.
std::string_view trim_unicode(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = 0;
        if (!is_unicode_space(code_point_at(s, begin, len))) break;
        begin += len;
    }
    std::size_t end = begin;  // one past the last non-space code point
    for (std::size_t i = begin; i < s.size();) {
        std::size_t len = 0;
        const bool space = is_unicode_space(code_point_at(s, i, len));
        i += len;
        if (!space) end = i;
    }
    return s.substr(begin, end - begin);
}

std::string rule_pattern(const BackupExclusionRule& rule) {
    std::string_view value = trim_unicode(rule.value);
    switch (rule.kind) {
        case BackupExclusionRuleKind::FileExtension:
            while (!value.empty() && value.front() == '.') value.remove_prefix(1);
            return fmt::format("**/*.{}", value);
        case BackupExclusionRuleKind::FolderName:
            return fmt::format("**/{}/**", value);
        // Matches the file or folder itself but nothing below it.
        case BackupExclusionRuleKind::FileOrFolderName:
            return fmt::format("**/{}", value);
        // The pattern asks for a "/" after the text, so a file whose own name contains it does not
        // match, while a folder does through the retry in is_match.
        case BackupExclusionRuleKind::PathContains:
            return fmt::format("**/*{}*/**", value);
    }
    return {};
}

// Path components as the walk joins them: repeated "/" and inner "." are not components.
std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    // The root slash is a component of its own, so "/src" and "src" differ.
    if (!p.empty() && p.front() == '/') out.push_back("/");
    std::size_t i = 0;
    while (i < p.size()) {
        const std::size_t j = std::min(p.find('/', i), p.size());
        const std::string_view c = p.substr(i, j - i);
        // A leading "." is kept, so "./src" gives "." and "src". ".." is kept too and not
        // resolved.
        if (!c.empty() && !(c == "." && !out.empty())) out.push_back(c);
        i = j + 1;
    }
    return out;
}

}  // namespace

// The tables are built once and live until the program ends, so the returned reference stays
// valid; the empty table at the end serves a value outside the enum.
const std::vector<std::string>& preset_patterns(BackupExclusionPreset preset) {
    static const std::vector<std::string> temporary = {"**/*.tmp",     "**/*.temp", "**/*.cache",
                                                       "**/.cache/**", "**/tmp/**", "**/temp/**"};
    static const std::vector<std::string> installers = {
        "**/*.dmg", "**/*.pkg", "**/*.msi",    "**/*.exe", "**/*.deb", "**/*.rpm", "**/*.AppImage",
        "**/*.zip", "**/*.tar", "**/*.tar.gz", "**/*.tgz", "**/*.7z",  "**/*.rar", "**/*.iso"};
    static const std::vector<std::string> developer = {"**/node_modules/**", "**/target/**", "**/dist/**",
                                                       "**/build/**",        "**/.venv/**",  "**/venv/**",
                                                       "**/.gradle/**"};
    // A top-level .DS_Store matches the first two patterns, and matched_rule names the first.
    static const std::vector<std::string> os_metadata = {".DS_Store", "**/.DS_Store", "**/Thumbs.db",
                                                         "**/desktop.ini"};
    switch (preset) {
        case BackupExclusionPreset::TemporaryAndCache:
            return temporary;
        case BackupExclusionPreset::InstallersAndArchives:
            return installers;
        case BackupExclusionPreset::DeveloperDependencies:
            return developer;
        case BackupExclusionPreset::OsMetadata:
            return os_metadata;
    }
    static const std::vector<std::string> none;
    return none;
}

std::vector<std::string> entry_to_globs(const BackupExclusionEntry& entry) {
    if (const auto* p = std::get_if<BackupExclusionPreset>(&entry)) return preset_patterns(*p);
    if (const auto* g = std::get_if<std::string>(&entry)) return {*g};
    const auto& rule = std::get<BackupExclusionRule>(entry);
    if (!rule.enabled || trim_unicode(rule.value).empty()) return {};
    return {rule_pattern(rule)};
}

// The first pattern that does not parse fails the whole compile, so no partial set is returned.
// Duplicates are kept, as removing one would shift the indices after it.
Result<CompiledExclusions> compile_exclusions(const std::vector<BackupExclusionEntry>& entries) {
    CompiledExclusions out;
    for (const auto& entry : entries)
        for (auto& pattern : entry_to_globs(entry)) out.patterns.push_back(std::move(pattern));
    // Without patterns the set stays as constructed, empty, and excludes nothing.
    if (out.patterns.empty()) return out;

    std::vector<Glob> globs;
    globs.reserve(out.patterns.size());
    for (const auto& pattern : out.patterns) {
        auto glob = Glob::parse(pattern);
        if (!glob)
            return fail(AppError::internal(
                fmt::format("Invalid exclusion glob pattern `{}`: {}", pattern, glob.error())));
        globs.push_back(std::move(*glob));
    }
    auto set = GlobSet::build(globs);
    if (!set)
        return fail(AppError::internal(fmt::format("Failed to build exclusion glob set: {}", set.error())));
    out.glob_set = std::move(*set);
    return out;
}

// The path is copied only for a directory that did not match as it stands.
bool CompiledExclusions::is_match(std::string_view relative_path, bool is_dir) const {
    if (glob_set.is_match(relative_path)) return true;
    if (!is_dir) return false;
    std::string with_slash;
    with_slash.reserve(relative_path.size() + 1);
    with_slash.append(relative_path).push_back('/');
    return glob_set.is_match(with_slash);
}

// The first hit is the lowest index only as long as the set lists its hits in ascending order.
std::optional<std::string> CompiledExclusions::matched_rule(std::string_view relative_path) const {
    const auto hits = glob_set.matches(relative_path);
    if (hits.empty()) return std::nullopt;
    return patterns[hits.front()];
}

std::string normalize_relative_path(const std::filesystem::path& root, const std::filesystem::path& path) {
    const std::string& p = path.native();
    const auto root_parts = components(root.native());
    const auto path_parts = components(p);
    std::string relative;
    // The size check must come first, since std::equal reads as many path components as the root
    // has.
    if (root_parts.size() <= path_parts.size() &&
        std::equal(root_parts.begin(), root_parts.end(), path_parts.begin())) {
        for (std::size_t i = root_parts.size(); i < path_parts.size(); ++i) {
            if (!relative.empty()) relative.push_back('/');
            relative.append(path_parts[i]);
        }
    } else {
        relative = p;
    }
    // The root was compared on the raw bytes; converting earlier could change its text and make a
    // path below it look foreign.
    std::string text = foundation::text::utf8_lossy(relative);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

}  // namespace quillmere_core::applications::backup
