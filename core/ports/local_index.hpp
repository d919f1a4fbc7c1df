#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.hpp"
#include "core/model/local_index.hpp"
#include "foundation/time/rfc3339.hpp"
#include "foundation/uuid/uuid.hpp"

namespace quillmere_core::ports {

using model::LocalIndexEntry;

// The device's memory of every file the last scan of each backup configuration found. Shared by
// concurrent tasks through one handle; every operation blocks, is scoped to one configuration and
// (except remove_missing) takes effect as one step.
//
// Prefix rule: a path matches `prefix` when it fits the SQL LIKE pattern prefix + "%" with no escape,
// so ASCII letters match in any case and "%" / "_" inside the prefix are wildcards.
class LocalIndexPort {
  public:
    virtual ~LocalIndexPort() = default;

    // The entry whose path equals `path` byte for byte, or nothing.
    virtual Result<std::optional<LocalIndexEntry>> get_by_path(const foundation::Uuid& backup_config_id,
                                                               std::string_view path) = 0;
    // Inserts, or overwrites the stored entry; absent remote_file_id / last_backed_up_version keep
    // the stored values, every other field (absent ones included) replaces it.
    virtual Result<void> upsert_file(const LocalIndexEntry& entry) = 0;
    // Entries matching the prefix, ordered by path in byte order.
    virtual Result<std::vector<LocalIndexEntry>> list_by_prefix(const foundation::Uuid& backup_config_id,
                                                                std::string_view prefix) = 0;
    // Records a successful backup now; NotFound "File not found in local index: {path}" without entry.
    virtual Result<void> mark_backed_up(const foundation::Uuid& backup_config_id, std::string_view path,
                                        std::int32_t version, const foundation::Uuid& remote_file_id) = 0;
    // Deletes matching entries whose path is not in `seen_paths` (all matching ones when it is empty);
    // returns how many. Not atomic: deletions before a failure stay done.
    virtual Result<std::uint64_t> remove_missing(const foundation::Uuid& backup_config_id,
                                                 std::string_view prefix,
                                                 std::span<const std::string> seen_paths) = 0;
    // Entries whose synced_at is present and strictly earlier than `before`, ordered by path.
    virtual Result<std::vector<LocalIndexEntry>> find_cleanup_candidates(
        const foundation::Uuid& backup_config_id, foundation::time::Timestamp before) = 0;

    // The entries matching the prefix that a backup takes up (never backed up, or changed since: no
    // synced time), the first `limit` of them after `after` in path byte order; "" starts at the
    // beginning. A folder of many files is read a page at a time rather than held whole.
    virtual Result<std::vector<LocalIndexEntry>> list_unsynced_after(const foundation::Uuid& backup_config_id,
                                                                     std::string_view prefix,
                                                                     std::string_view after,
                                                                     std::size_t limit) {
        auto all = list_by_prefix(backup_config_id, prefix);
        if (!all) return fail(std::move(all.error()));
        std::vector<LocalIndexEntry> page;
        for (auto& entry : *all) {
            if (page.size() >= limit) break;
            if (entry.path > after && is_unsynced(entry)) page.push_back(std::move(entry));
        }
        return page;
    }

    struct UnsyncedTotals {
        std::uint64_t files = 0;
        std::uint64_t bytes = 0;  // negative sizes count as 0
    };
    // How many entries list_unsynced_after would list from the beginning, and their bytes.
    virtual Result<UnsyncedTotals> count_unsynced(const foundation::Uuid& backup_config_id,
                                                  std::string_view prefix) {
        auto all = list_by_prefix(backup_config_id, prefix);
        if (!all) return fail(std::move(all.error()));
        UnsyncedTotals totals;
        for (const auto& entry : *all) {
            if (!is_unsynced(entry)) continue;
            ++totals.files;
            totals.bytes += entry.size < 0 ? 0 : static_cast<std::uint64_t>(entry.size);
        }
        return totals;
    }
    static bool is_unsynced(const LocalIndexEntry& entry) {
        return !entry.last_backed_up_version || !entry.synced_at;
    }

    // Several upsert_file calls taken as one step: all stored, or (on an error) none where the adaptor
    // has transactions.
    virtual Result<void> upsert_files(std::span<const LocalIndexEntry> entries) {
        for (const auto& entry : entries)
            if (auto stored = upsert_file(entry); !stored) return stored;
        return {};
    }

    // get_by_path for each path, in order, as one read where the adaptor has transactions.
    virtual Result<std::vector<std::optional<LocalIndexEntry>>> get_by_paths(
        const foundation::Uuid& backup_config_id, std::span<const std::string> paths) {
        std::vector<std::optional<LocalIndexEntry>> found;
        found.reserve(paths.size());
        for (const auto& path : paths) {
            auto entry = get_by_path(backup_config_id, path);
            if (!entry) return fail(std::move(entry.error()));
            found.push_back(std::move(*entry));
        }
        return found;
    }

    struct BackedUpMark {
        std::string_view path;
        std::int32_t version = 0;
        foundation::Uuid remote_file_id;
    };
    // Several mark_backed_up calls taken as one step, all at one time; for each mark whether its entry
    // was there (a missing one is no error here). An error marks none where the adaptor has transactions.
    virtual Result<std::vector<bool>> mark_backed_up_many(const foundation::Uuid& backup_config_id,
                                                          std::span<const BackedUpMark> marks) {
        std::vector<bool> found;
        found.reserve(marks.size());
        for (const auto& mark : marks) {
            auto marked = mark_backed_up(backup_config_id, mark.path, mark.version, mark.remote_file_id);
            if (!marked && marked.error().kind() != AppError::Kind::NotFound)
                return fail(std::move(marked.error()));
            found.push_back(marked.has_value());
        }
        return found;
    }
};

}  // namespace quillmere_core::ports
