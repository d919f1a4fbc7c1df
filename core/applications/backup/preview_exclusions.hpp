#pragma once

#include "api_types/exclusions.hpp"
#include "core/domain/error.hpp"

// What a set of exclusion rules would leave out of a folder, before the rules are saved. Nothing is
// stored and the service is not contacted.
namespace quillmere_core::applications::backup {

using api_types::backup_config::PreviewBackupExclusionsRequest;
using api_types::backup_config::PreviewBackupExclusionsResponse;
using api_types::backup_config::PreviewExcludedFile;

// Walks the whole folder as named (no "~" expansion), without following links and without pruning:
// every entry that is not a folder counts on its own relative path, with its own size (0 when it
// cannot be read). The first max(sample_limit, 1) excluded entries are listed by that relative path
// ("/" between its parts) with the first pattern that matches them. Walk errors are collected, the walker's
// text alone; a missing folder is one error and all counters 0. Fails only when the exclusions do not
// compile.
Result<PreviewBackupExclusionsResponse> preview_backup_exclusions(
    const PreviewBackupExclusionsRequest& request);

}  // namespace quillmere_core::applications::backup
