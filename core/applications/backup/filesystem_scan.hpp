#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/applications/backup/exclusions.hpp"
#include "core/domain/derived_keys.hpp"
#include "core/domain/error.hpp"
#include "core/ports/local_index.hpp"
#include "foundation/uuid/uuid.hpp"

// Brings the local index of one backup configuration in line with its source folder.
namespace quillmere_core::applications::backup {

inline constexpr std::string_view kFilesystemScanTarget =
    "quillmere_core::applications::backup::filesystem_scan";

// Put before the walker's own text in ScanError::message.
inline constexpr std::string_view kWalkErrorPrefix = "Walk error: ";

struct ScanOptions {
    std::vector<BackupExclusionEntry> exclusions;
    bool follow_links = false;
    // Folders never backed up, wherever the walk meets them (by device and inode, so also through a
    // link): the configuration's own local storage folder, whose chunk files would otherwise be
    // backed up into itself. A source folder that is one of them fails the scan.
    std::vector<std::filesystem::path> never_back_up = {};
};

struct ScanError {
    std::string path;  // "unknown" when the error names none
    std::string message;

    bool operator==(const ScanError&) const = default;
};

struct FilesystemScanResult {
    std::vector<ScanError> errors;  // in the order met
    std::uint64_t new_files = 0;    // `new`
    std::uint64_t modified = 0;
    std::uint64_t unchanged = 0;
    std::uint64_t removed = 0;
    std::uint64_t excluded_files = 0;
    std::uint64_t excluded_dirs = 0;  // pruned: nothing below them is read or counted
    // The user's data the scan could not take, each also among `errors`, with why in words: a file or
    // folder whose name is not valid UTF-8 (named by the folder that holds it, which can be named
    // exactly), a folder that could not be read (nothing in it was seen) and a file whose metadata
    // could not be read. The run reports each as a file that failed. Vanished files, broken links
    // and loops are only errors: they hold nothing that was left behind.
    std::vector<ScanError> not_backed_up;
};

// Walks `source_directory`, leaving out and not entering what the exclusions match, and for each
// regular file adds (sealed path, no synced time), updates (size or modification time changed, to the
// nanosecond) or leaves alone its index entry; then deletes the configuration's entries under the
// folder that were not seen. Unchanged files cost one lookup and no write.
//
// Fails, before anything is written, when the exclusions do not compile or when the source folder is
// missing, unreadable or not a folder: a folder that cannot be seen must not empty the index. Fails
// at the first index or sealing failure; entries stored by then stay and none is removed. Errors below
// the folder are collected and the walk goes on; the entries of what could not be read (a folder and
// everything below it, a file) stay in the index as they were. Names that are not valid UTF-8 are
// skipped, logged and reported as errors and in `not_backed_up`; they are never stored in a lossy form.
Result<FilesystemScanResult> sync_filesystem_to_index(ports::LocalIndexPort& index,
                                                      const domain::DerivedKeys& keys,
                                                      const foundation::Uuid& backup_config_id,
                                                      const std::filesystem::path& source_directory,
                                                      const ScanOptions& options);

}  // namespace quillmere_core::applications::backup
