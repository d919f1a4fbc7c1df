#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// Stand-in for the exclusion records of api_types/exclusions.hpp (api_types::backup_config) until
// they land; the shape mirrors them one to one. Remove this file then and point the aliases in
// exclusions.hpp and preview_exclusions.hpp at api_types::backup_config.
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

// A preset, a composed rule, or a glob text kept exactly as written ("kind"/"data" in JSON).
class BackupExclusionEntry : public std::variant<BackupExclusionPreset, BackupExclusionRule, std::string> {
  public:
    using variant::variant;

    static BackupExclusionEntry preset(BackupExclusionPreset p) { return BackupExclusionEntry(p); }
    static BackupExclusionEntry custom(BackupExclusionRule r) { return BackupExclusionEntry(std::move(r)); }
    static BackupExclusionEntry glob(std::string pattern) { return BackupExclusionEntry(std::move(pattern)); }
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
