#include "core/applications/backup/filesystem_scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/domain/metadata_crypto.hpp"
#include "foundation/concurrency/thread_pool.hpp"
#include "foundation/fs/walk.hpp"
#include "foundation/fs/warm_ahead.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"
#include "foundation/time/rfc3339.hpp"

namespace quillmere_core::applications::backup {
namespace {

namespace log = foundation::log;
using foundation::text::is_valid_utf8;
using foundation::text::utf8_lossy;

constexpr std::string_view kTarget = kFilesystemScanTarget;
// Each write of a batch rewrites every index page it touches, and the index by blind index is touched
// at random: a few large batches rewrite far fewer pages than many small ones. Their paths and
// entries take a few MiB while the scan runs, before any chunk is read.
constexpr std::size_t kScanWriteBatch = 8192;
// Threads reading the tree's metadata ahead of the walk: enough to keep a disk's queue busy.
constexpr std::size_t kScanWarmers = 4;

ScanError not_utf8(const std::filesystem::path& path) {
    const std::string shown = utf8_lossy(path.native());
    log::warn(kTarget, "Skipping entry whose name is not valid UTF-8", {{"path", shown}});
    return ScanError{shown, "Name is not valid UTF-8; entry skipped"};
}

// Folders whose names are not UTF-8 are not entered, so the folder holding a skipped entry has a
// valid name (the source folder's own is text already).
ScanError skipped_name(const std::filesystem::path& path, bool is_dir) {
    return ScanError{utf8_lossy(path.parent_path().native()),
                     is_dir
                         ? "A folder in this folder has a name that is not valid UTF-8; it and everything "
                           "in it were not backed up"
                         : "A file in this folder has a name that is not valid UTF-8; it was not backed up"};
}

// Whether an error below the source left some of the user's data out: not so for a file that vanished
// during the walk, a broken link or a loop, whose data is nowhere or already walked.
bool left_data_out(const std::error_code& code) {
    return code && code != std::errc::no_such_file_or_directory && code != std::errc::not_a_directory &&
           code != std::errc::too_many_symbolic_link_levels;
}

ScanError not_read(const std::filesystem::path& path, bool is_dir, const std::error_code& code) {
    const std::string why = code.message();
    return ScanError{
        utf8_lossy(path.native()),
        is_dir ? fmt::format("This folder could not be read, so nothing in it was backed up: {}", why)
               : fmt::format("This file could not be read, so it was not backed up: {}", why)};
}

struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FolderId&) const = default;
};

AppError unreadable_source(const foundation::fs::WalkError& error) {
    return AppError::from_io(error.code,
                             fmt::format("Cannot read source folder: {}", utf8_lossy(error.text)));
}

}  // namespace

Result<FilesystemScanResult> sync_filesystem_to_index(ports::LocalIndexPort& index,
                                                      const domain::DerivedKeys& keys,
                                                      const foundation::Uuid& backup_config_id,
                                                      const std::filesystem::path& source_directory,
                                                      const ScanOptions& options) {
    const std::string source_text = utf8_lossy(source_directory.native());
    log::Span span(
        kTarget, "sync_filesystem_to_index",
        {{"source_directory", source_text}, {"config_id", backup_config_id}, {"source", source_directory}});

    auto compiled = compile_exclusions(options.exclusions);
    if (!compiled) return fail(std::move(compiled.error()));
    const CompiledExclusions& exclusions = *compiled;

    std::vector<FolderId> never_back_up;
    for (const auto& folder : options.never_back_up)
        if (auto found = foundation::fs::read_metadata(folder, true); found)
            never_back_up.push_back({found->dev, found->ino});
    auto never_backed_up_id = [&](FolderId id) {
        return std::ranges::find(never_back_up, id) != never_back_up.end();
    };
    auto never_backed_up = [&](const foundation::fs::Metadata& m) {
        return m.type == foundation::fs::FileType::Directory && never_backed_up_id({m.dev, m.ino});
    };
    auto excluded = [&](const std::filesystem::path& path, bool is_dir) {
        return !exclusions.glob_set.empty() &&
               exclusions.is_match(normalize_relative_path(source_directory, path), is_dir);
    };
    if (auto root = foundation::fs::read_metadata(source_directory, true); root && never_backed_up(*root)) {
        return fail(AppError::validation(
            fmt::format("The source folder {} is the storage folder of this backup", source_text)));
    }

    FilesystemScanResult result;
    std::vector<std::string> seen;
    // What could not be read is not gone: its index entries stay as they were, so that its files keep
    // their versions and are not taken for new ones once they can be read again.
    std::vector<std::string> unread_folders;
    auto left_out = [&](const std::filesystem::path& path, bool is_dir, const std::error_code& code) {
        log::warn(kTarget, "Entry could not be read; not backed up",
                  {{"path", utf8_lossy(path.native())}, {"error", code.message()}});
        result.not_backed_up.push_back(not_read(path, is_dir, code));
        if (is_dir) {
            unread_folders.push_back(path.native() + "/");
        } else {
            seen.push_back(path.native());
        }
    };
    // New and changed entries are stored together, a batch at a time, rather than one write each; their
    // paths are sealed together first, on as many threads as there are cores.
    std::vector<model::LocalIndexEntry> pending;
    std::optional<foundation::ThreadPool> sealers;
    auto store_pending = [&]() -> Result<void> {
        if (pending.empty()) return {};
        if (!sealers) sealers.emplace(foundation::ThreadPool::default_parallelism(), "qm-scan-seal");
        std::vector<std::optional<AppError>> refused(pending.size());
        sealers->for_each_index(pending.size(), [&](std::size_t i) {
            model::LocalIndexEntry& row = pending[i];
            auto sealed = domain::metadata_crypto::encrypt_file_path(row.path, keys.metadata_key.bytes(),
                                                                     keys.index_key.bytes());
            if (!sealed) {
                refused[i] = std::move(sealed.error());
                return;
            }
            row.encrypted_name = std::move(sealed->ciphertext);
            row.encrypted_name_nonce = std::move(sealed->nonce);
            row.blind_index = std::move(sealed->blind_index);
        });
        for (auto& error : refused)
            if (error) return fail(std::move(*error));
        auto stored = index.upsert_files(pending);
        pending.clear();
        return stored;
    };
    // Files seen are looked up in the index a batch at a time, in one read each.
    using Stats = std::vector<std::pair<std::int64_t, foundation::time::Timestamp>>;  // size, mtime
    std::vector<std::string> lookup_paths;
    Stats lookup_stats;
    auto resolve_lookups = [&](std::vector<std::string>& paths, const Stats& stats) -> Result<void> {
        auto found = index.get_by_paths(backup_config_id, paths);
        if (!found) return fail(std::move(found.error()));
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const auto& existing = (*found)[i];
            const auto [size, mtime] = stats[i];
            if (existing && existing->size == size && existing->mtime == mtime) {
                ++result.unchanged;
                continue;
            }
            model::LocalIndexEntry row;
            row.backup_config_id = backup_config_id;
            row.path = std::move(paths[i]);
            row.size = size;
            row.mtime = mtime;
            // The path is sealed with its batch. Left absent, the stored remote file id and version
            // survive; the synced time is cleared, so a changed file becomes a candidate again.
            pending.push_back(std::move(row));
            ++(existing ? result.modified : result.new_files);
        }
        return store_pending();
    };
    // A batch is looked up, sealed and written on a thread of its own while the walk collects the
    // next one: the walk mostly waits on the disk for metadata, the writing works the index. One batch
    // at a time, in the walk's order, so that the index sees the writes it saw before. Only that
    // thread touches `pending` and the counts of new, modified and unchanged files.
    std::optional<foundation::ThreadPool> indexer;
    std::future<Result<void>> in_flight;
    struct WaitForBatch {
        std::future<Result<void>>& batch;
        ~WaitForBatch() {
            if (batch.valid()) batch.wait();  // the batch refers to this scan's state
        }
    } wait_for_batch{in_flight};
    auto batch_done = [&]() -> Result<void> { return in_flight.valid() ? in_flight.get() : Result<void>{}; };
    auto hand_over_batch = [&]() -> Result<void> {
        if (auto done = batch_done(); !done) return done;
        if (lookup_paths.empty()) return {};
        if (!indexer) indexer.emplace(1, "qm-scan-index");
        std::packaged_task<Result<void>()> batch(
            [&, paths = std::move(lookup_paths), stats = std::move(lookup_stats)]() mutable {
                return resolve_lookups(paths, stats);
            });
        lookup_paths.clear();
        lookup_stats.clear();
        in_flight = batch.get_future();
        indexer->submit(std::move(batch));
        return {};
    };
    // Folders the walk would leave out are left out by the warmers too; a link is never followed there.
    const foundation::fs::WarmAhead warm(
        source_directory, kScanWarmers, [&](const std::filesystem::path& folder, const struct stat& st) {
            return never_backed_up_id({st.st_dev, st.st_ino}) || excluded(folder, true);
        });
    foundation::fs::Walker walker(source_directory, {.follow_links = options.follow_links});

    while (auto item = walker.next()) {
        if (!item->has_value()) {
            const auto& error = item->error();
            if (error.depth == 0) return fail(unreadable_source(error));
            result.errors.push_back(ScanError{error.path ? utf8_lossy(error.path->native()) : "unknown",
                                              std::string(kWalkErrorPrefix) + utf8_lossy(error.text)});
            if (error.path && !error.is_loop && left_data_out(error.code))
                left_out(*error.path, error.is_folder, error.code);
            continue;
        }
        const foundation::fs::WalkEntry& entry = **item;
        const bool is_dir = entry.type == foundation::fs::FileType::Directory;

        if (entry.depth == 0) {
            if (!is_dir) {
                return fail(AppError::internal(
                    fmt::format("Cannot read source folder: {} is not a folder", source_text)));
            }
            continue;
        }
        if (excluded(entry.path, is_dir)) {
            if (is_dir) {
                ++result.excluded_dirs;
                walker.prune();
            } else {
                ++result.excluded_files;
            }
            continue;
        }

        auto metadata = foundation::fs::read_metadata(entry.path, options.follow_links);
        if (!metadata) {
            result.errors.push_back(
                ScanError{utf8_lossy(entry.path.native()),
                          fmt::format("Error reading metadata: {}", metadata.error().message())});
            if (left_data_out(metadata.error())) left_out(entry.path, is_dir, metadata.error());
            continue;
        }
        if (is_dir && never_backed_up(*metadata)) {
            log::info(kTarget, "Storage folder of this backup left out",
                      {{"path", utf8_lossy(entry.path.native())}});
            walker.prune();
            continue;
        }
        const bool regular = metadata->type == foundation::fs::FileType::Regular;
        if ((is_dir || regular) && !is_valid_utf8(entry.path.native())) {
            if (is_dir) walker.prune();
            result.errors.push_back(not_utf8(entry.path));
            result.not_backed_up.push_back(skipped_name(entry.path, is_dir));
            continue;
        }
        if (!regular) continue;

        const std::string& path = entry.path.native();
        const auto size = static_cast<std::int64_t>(metadata->size);
        foundation::time::Timestamp mtime;
        if (metadata->mtime) {
            mtime = *metadata->mtime;
        } else {
            log::warn(kTarget, "File has no modified time, falling back to current time", {{"path", path}});
            mtime = foundation::time::now();
        }
        seen.push_back(path);
        lookup_paths.push_back(path);
        lookup_stats.emplace_back(size, mtime);
        if (lookup_paths.size() >= kScanWriteBatch)
            if (auto handed = hand_over_batch(); !handed) return fail(std::move(handed.error()));
    }
    if (auto handed = hand_over_batch(); !handed) return fail(std::move(handed.error()));
    if (auto resolved = batch_done(); !resolved) return fail(std::move(resolved.error()));
    for (const auto& folder : unread_folders) {
        auto kept = index.list_by_prefix(backup_config_id, folder);
        if (!kept) return fail(std::move(kept.error()));
        for (auto& entry : *kept) seen.push_back(std::move(entry.path));
    }

    auto removed = index.remove_missing(backup_config_id, source_text, seen);
    if (!removed) return fail(std::move(removed.error()));
    result.removed = *removed;
    if (result.removed > 0)
        log::info(kTarget, "Removed missing files from index", {{"removed", result.removed}});

    log::info(kTarget, "Filesystem scan completed",
              {{"new", result.new_files},
               {"modified", result.modified},
               {"unchanged", result.unchanged},
               {"removed", result.removed},
               {"excluded_files", result.excluded_files},
               {"excluded_dirs", result.excluded_dirs},
               {"errors", result.errors.size()}});
    return result;
}

}  // namespace quillmere_core::applications::backup
