#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/json/codec.hpp"

// The exclusion configuration of a backup configuration and the records of its preview. The same JSON
// form travels in plain over IPC and, sealed under the metadata key, to the service.
namespace api_types::backup_config {

enum class BackupExclusionPreset {
    TemporaryAndCache,
    InstallersAndArchives,
    DeveloperDependencies,
    OsMetadata
};

QM_JSON_ENUM(BackupExclusionPreset, QM_VARIANT(TemporaryAndCache), QM_VARIANT(InstallersAndArchives),
             QM_VARIANT(DeveloperDependencies), QM_VARIANT(OsMetadata))

// The preset's name for people.
std::string_view display_name(BackupExclusionPreset preset);

enum class BackupExclusionRuleKind { FileExtension, FolderName, FileOrFolderName, PathContains };

QM_JSON_ENUM(BackupExclusionRuleKind, QM_VARIANT(FileExtension), QM_VARIANT(FolderName),
             QM_VARIANT(FileOrFolderName), QM_VARIANT(PathContains))

struct BackupExclusionRule {
    std::string id;  // opaque to us; never checked for uniqueness
    bool enabled = false;
    BackupExclusionRuleKind kind = BackupExclusionRuleKind::FileExtension;
    std::string value;  // as typed; the engine trims it

    bool operator==(const BackupExclusionRule&) const = default;
};

QM_JSON_RECORD(BackupExclusionRule, QM_FIELD(id), QM_FIELD(enabled), QM_FIELD(kind), QM_FIELD(value))

// One entry: a preset, a composed rule, or a glob text kept exactly as written.
// JSON: {"kind": "Preset" | "Custom" | "Glob", "data": payload}.
class BackupExclusionEntry : public std::variant<BackupExclusionPreset, BackupExclusionRule, std::string> {
  public:
    using variant::variant;

    enum class Kind { Preset, Custom, Glob };
    Kind kind() const { return static_cast<Kind>(index()); }

    static BackupExclusionEntry preset(BackupExclusionPreset p) { return BackupExclusionEntry(p); }
    static BackupExclusionEntry custom(BackupExclusionRule r) { return BackupExclusionEntry(std::move(r)); }
    static BackupExclusionEntry glob(std::string pattern) { return BackupExclusionEntry(std::move(pattern)); }

    bool operator==(const BackupExclusionEntry& other) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(other);
    }
};

}  // namespace api_types::backup_config

// Tag and content keys in either order; other keys ignored.
template <>
struct foundation::json::Codec<api_types::backup_config::BackupExclusionEntry> {
    static Result<api_types::backup_config::BackupExclusionEntry> read(const Node& n);
    static nlohmann::ordered_json write(const api_types::backup_config::BackupExclusionEntry& entry);
};

namespace api_types::backup_config {

struct BackupExclusionConfig {
    std::vector<BackupExclusionEntry> entries;  // the user's order decides which pattern a preview names

    std::vector<BackupExclusionPreset> presets() const;
    std::vector<BackupExclusionRule> custom_rules() const;  // enabled or not
    std::vector<std::string> globs() const;
    // "None", or the presets' names then "{n} custom rule(s)" joined with ", ".
    std::string summary_label() const;

    bool operator==(const BackupExclusionConfig&) const = default;
};

QM_JSON_RECORD(BackupExclusionConfig, QM_FIELD_DEFAULT_IF_MISSING(entries))

struct PreviewBackupExclusionsRequest {
    std::string source_directory;  // used unchanged: no "~" expansion
    BackupExclusionConfig exclusions;
    std::uint64_t sample_limit = 0;  // 0 is treated as 1 by the preview

    bool operator==(const PreviewBackupExclusionsRequest&) const = default;
};

QM_JSON_RECORD(PreviewBackupExclusionsRequest, QM_FIELD(source_directory), QM_FIELD(exclusions),
               QM_FIELD(sample_limit))

struct PreviewExcludedFile {
    std::string path;  // the excluded entry's full path, as the walk met it
    std::uint64_t size = 0;
    std::optional<std::string> matched_rule;  // the first built pattern, in entry order, that matched

    bool operator==(const PreviewExcludedFile&) const = default;
};

QM_JSON_RECORD(PreviewExcludedFile, QM_FIELD(path), QM_FIELD(size), QM_FIELD(matched_rule))

struct PreviewBackupExclusionsResponse {
    std::uint64_t included_files = 0;
    std::uint64_t excluded_files = 0;
    std::uint64_t included_bytes = 0;
    std::uint64_t excluded_bytes = 0;
    std::vector<PreviewExcludedFile> sample_excluded_files;
    std::vector<std::string> errors;

    bool operator==(const PreviewBackupExclusionsResponse&) const = default;
};

QM_JSON_RECORD(PreviewBackupExclusionsResponse, QM_FIELD(included_files), QM_FIELD(excluded_files),
               QM_FIELD(included_bytes), QM_FIELD(excluded_bytes), QM_FIELD(sample_excluded_files),
               QM_FIELD(errors))

}  // namespace api_types::backup_config
