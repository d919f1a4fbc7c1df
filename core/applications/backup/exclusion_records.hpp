#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Stand-in for the exclusion records of the backup-configuration wire family until they land in
// api_types; field names and variants mirror those records one to one. Remove this file then and
// point the aliases in exclusions.hpp at api_types.
namespace quillmere_core::applications::backup::records {

enum class BackupExclusionPreset {
    TemporaryAndCache,
    InstallersAndArchives,
    DeveloperDependencies,
    OsMetadata
};

enum class BackupExclusionRuleKind { FileExtension, FolderName, FileOrFolderName, PathContains };

struct BackupExclusionRule {
    std::string id;
    bool enabled = false;
    BackupExclusionRuleKind kind = BackupExclusionRuleKind::FileExtension;
    std::string value;

    bool operator==(const BackupExclusionRule&) const = default;
};

// "kind"/"data": Preset, Custom, Glob.
struct Preset {
    BackupExclusionPreset preset;
    bool operator==(const Preset&) const = default;
};
struct Custom {
    BackupExclusionRule rule;
    bool operator==(const Custom&) const = default;
};
struct Glob {
    std::string pattern;
    bool operator==(const Glob&) const = default;
};

struct BackupExclusionEntry : std::variant<Preset, Custom, Glob> {
    using std::variant<Preset, Custom, Glob>::variant;
};

struct BackupExclusionConfig {
    std::vector<BackupExclusionEntry> entries;
};

struct PreviewBackupExclusionsRequest {
    std::string source_directory;
    BackupExclusionConfig exclusions;
    std::uint64_t sample_limit = 0;
};

struct PreviewExcludedFile {
    std::string path;
    std::uint64_t size = 0;
    std::optional<std::string> matched_rule;

    bool operator==(const PreviewExcludedFile&) const = default;
};

struct PreviewBackupExclusionsResponse {
    std::uint64_t included_files = 0;
    std::uint64_t excluded_files = 0;
    std::uint64_t included_bytes = 0;
    std::uint64_t excluded_bytes = 0;
    std::vector<PreviewExcludedFile> sample_excluded_files;
    std::vector<std::string> errors;
};

}  // namespace quillmere_core::applications::backup::records
