#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/exclusions.hpp"
#include "core/applications/backup/glob_set.hpp"
#include "core/domain/error.hpp"

// The exclusion compiler shared by the filesystem scan and the exclusion preview: presets, user rules
// and raw globs all become patterns of one glob set, matched against paths relative to the source
// folder.
namespace quillmere_core::applications::backup {

using api_types::backup_config::BackupExclusionEntry;
using api_types::backup_config::BackupExclusionPreset;
using api_types::backup_config::BackupExclusionRule;
using api_types::backup_config::BackupExclusionRuleKind;

struct CompiledExclusions {
    GlobSet glob_set;
    std::vector<std::string> patterns;  // patterns[i] is index i of glob_set

    // A directory also matches when its path with "/" appended does, so "**/build/**" excludes the
    // folder build itself.
    bool is_match(std::string_view relative_path, bool is_dir) const;
    // The lowest-index pattern that matches the path as given (no directory retry).
    std::optional<std::string> matched_rule(std::string_view relative_path) const;
};

// The patterns of a preset, in their fixed order.
const std::vector<std::string>& preset_patterns(BackupExclusionPreset preset);

std::vector<std::string> entry_to_globs(const BackupExclusionEntry& entry);

// Internal "Invalid exclusion glob pattern `{}`: {}" for a pattern that does not parse; Internal
// "Failed to build exclusion glob set: {}" when the set cannot be built.
Result<CompiledExclusions> compile_exclusions(const std::vector<BackupExclusionEntry>& entries);

// The entry's path below `root` (whole components), or the whole path when it is not below it; invalid
// UTF-8 replaced by U+FFFD and every "\" turned into "/".
std::string normalize_relative_path(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace quillmere_core::applications::backup
