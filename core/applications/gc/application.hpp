#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "api_types/gc.hpp"
#include "api_types/remote_storage.hpp"
#include "core/adapters/storage/storage_factory.hpp"
#include "core/applications/backup/backup_lock.hpp"
#include "core/applications/backup/engine_support.hpp"
#include "core/domain/api_client_error_conversion.hpp"
#include "core/domain/error.hpp"
#include "core/ports/storage.hpp"
#include "foundation/log/log.hpp"
#include "foundation/secret/secret_bytes.hpp"
#include "foundation/uuid/uuid.hpp"

// The client's half of garbage collection: the service names the chunks no version uses any more, the
// client deletes their objects storage by storage and confirms each storage's deletions. Also the GC
// history and the bin retention setting, which only pass the service's records through.
namespace quillmere_core::applications::gc {

inline constexpr std::string_view kGcTarget = "quillmere_core::applications::gc::application";

struct GcResult {
    foundation::Uuid gc_run_id;
    std::uint64_t versions_deleted = 0;
    std::uint64_t chunks_deleted = 0;
    std::int64_t storage_freed_bytes = 0;

    bool operator==(const GcResult&) const = default;
};

// The service holds the chunks a collection hands out for an hour (its lease): no backup of any
// computer takes them up until the collection has confirmed them or the lease has ended. The run stops
// deleting well inside it, counted from before it asks for the collection, so that no deletion lands
// once the service may have let a chunk go again; what it has not reached stays orphaned and goes in a
// later run.
inline constexpr std::chrono::minutes kGcDeletionWindow{30};

using GcClock = std::function<std::chrono::nanoseconds()>;

// Time since boot, the computer's sleep included: a collection whose computer slept through its lease
// must find its window over when it wakes.
inline std::chrono::nanoseconds boot_time() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

struct GcOptions {
    std::chrono::nanoseconds deletion_window = kGcDeletionWindow;
    GcClock clock = boot_time;
};

namespace detail {

namespace gc = api_types::gc;
namespace rs = api_types::remote_storage;
using backup::detail::port;

// Only the owner's object of one chunk may go: "{user_id}/{64 lower-case hex}" with the hex the
// metadata's own hash. Anything else the service names is left alone.
inline bool is_chunk_key_of(const api_types::chunk::ChunkObjectStoreMeta& meta,
                            const foundation::Uuid& owner) {
    const auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    return meta.hash.size() == 64 && std::all_of(meta.hash.begin(), meta.hash.end(), lower_hex) &&
           meta.key == fmt::format("{}/{}", owner.to_string(), meta.hash);
}

// One chunk's object is gone, whether this call deleted it or it was already missing.
inline bool delete_object(ports::StoragePort& storage, const gc::OrphanedChunkInfo& chunk,
                          const foundation::Uuid& owner) {
    const auto& meta = chunk.storage_meta.object_store();
    if (!is_chunk_key_of(meta, owner)) {
        foundation::log::warn(kGcTarget, "Refusing to delete an object whose key is not the chunk's",
                              {{"chunk_id", chunk.chunk_id}});
        return false;
    }
    const ports::ObjectKey key(meta.key);
    auto deleted = storage.delete_(key);
    if (deleted) {
        foundation::log::info(kGcTarget, "Deleted orphaned chunk from storage",
                              {{"chunk_id", chunk.chunk_id}});
        return true;
    }
    // Some stores refuse to delete what is not there; an object that is not there is deleted.
    if (auto present = storage.exists(key); present && !*present) {
        foundation::log::info(kGcTarget, "Orphaned chunk already absent from storage",
                              {{"chunk_id", chunk.chunk_id}});
        return true;
    }
    foundation::log::warn(kGcTarget, "Failed to delete orphaned chunk from storage, will retry next GC",
                          {{"chunk_id", chunk.chunk_id}, {"error", deleted.error().to_string()}});
    return false;
}

// The storage's settings opened with the data key and its adaptor built, as every engine builds it.
template <class E>
Result<ports::BoxedStoragePort> open_storage(E& env, const foundation::SecretArray<32>& data_key,
                                             const rs::RemoteStorageEntity& entity) {
    auto settings = quillmere_core::adapters::storage::open_storage_settings(entity.config, data_key.bytes());
    if (!settings) return fail(std::move(settings.error()));
    return backup::detail::chunk_storage_for(env, *settings, entity.id);
}

}  // namespace detail

// One collection. Holds this process's garbage-collection side of the backup lock throughout, so no
// backup of this process runs beside it; backups of other computers are kept off the chunks by the
// service's hold on them. Storages are visited in the order the service first names them; each
// storage's deletions are confirmed before the next storage is opened, so a later failure never leaves
// deleted objects unconfirmed. A deletion that fails is logged and retried by the next run, as is every
// chunk not reached within the deletion window.
template <class E>
Result<GcResult> run_gc(E& env, const foundation::SecretArray<32>& data_key, const GcOptions& options = {}) {
    namespace gc = api_types::gc;
    using backup::detail::port;
    auto exclusive = backup::lock_for_gc();

    foundation::log::info(kGcTarget, "Starting GC: calling server collect");
    const auto deletions_end = options.clock() + options.deletion_window;
    bool window_over = false;
    auto may_delete = [&] {
        window_over = window_over || options.clock() >= deletions_end;
        return !window_over;
    };
    std::size_t not_reached = 0;
    auto collected = port(env.gc_api).collect();
    if (!collected) return fail(from_api_client_error(std::move(collected.error())));
    const std::size_t orphaned = collected->orphaned_chunks.size();
    foundation::log::info(kGcTarget, "GC collect complete",
                          {{"gc_run_id", collected->gc_run_id},
                           {"versions_deleted", collected->versions_deleted},
                           {"orphaned_chunks", orphaned}});
    GcResult result{collected->gc_run_id, collected->versions_deleted, 0, 0};
    if (orphaned == 0) return result;

    std::vector<foundation::Uuid> storage_order;
    std::map<foundation::Uuid, std::vector<gc::OrphanedChunkInfo>> groups;
    for (auto& chunk : collected->orphaned_chunks) {
        auto [it, fresh] = groups.try_emplace(chunk.storage_id);
        if (fresh) storage_order.push_back(chunk.storage_id);
        it->second.push_back(std::move(chunk));
    }

    for (const foundation::Uuid& storage_id : storage_order) {
        if (!may_delete()) {
            not_reached += groups.at(storage_id).size();
            continue;
        }
        auto record = port(env.remote_storage_api).get_by_id({storage_id});
        if (!record) return fail(from_api_client_error(std::move(record.error())));
        std::vector<foundation::Uuid> deleted;
        {
            auto storage = detail::open_storage(env, data_key, record->storage);
            if (!storage) return fail(std::move(storage.error()));
            for (const auto& chunk : groups.at(storage_id)) {
                if (!may_delete()) {
                    ++not_reached;
                } else if (detail::delete_object(**storage, chunk, record->storage.user_id)) {
                    deleted.push_back(chunk.chunk_id);
                }
            }
        }
        if (deleted.empty()) continue;
        foundation::log::info(kGcTarget, "Confirming chunk deletions with server",
                              {{"storage_id", storage_id}, {"count", deleted.size()}});
        auto confirmed = port(env.gc_api)
                             .confirm_chunk_deletions(
                                 gc::ConfirmChunkDeletionsRequest{result.gc_run_id, std::move(deleted)});
        if (!confirmed) return fail(from_api_client_error(std::move(confirmed.error())));
        result.chunks_deleted += confirmed->chunks_deleted;
        result.storage_freed_bytes += confirmed->storage_freed_bytes;
    }

    if (not_reached != 0)
        foundation::log::warn(kGcTarget, "GC deletion window ended; the rest is left for the next GC",
                              {{"not_reached", not_reached}});
    const std::uint64_t failed = orphaned > result.chunks_deleted ? orphaned - result.chunks_deleted : 0;
    if (failed != 0)
        foundation::log::error(kGcTarget, "Some orphaned chunks could not be deleted from storage",
                               {{"failed", failed}});
    foundation::log::info(kGcTarget, "GC complete",
                          {{"gc_run_id", result.gc_run_id},
                           {"versions_deleted", result.versions_deleted},
                           {"chunks_deleted", result.chunks_deleted},
                           {"storage_freed_bytes", result.storage_freed_bytes}});
    return result;
}

// ---- history and retention: the service's records, passed through ----

template <class E>
Result<api_types::gc::ListGcRunsResponse> list_gc_runs(const E& env, std::optional<std::int32_t> limit) {
    return converted(backup::detail::port(env.gc_api).list_runs({limit}));
}

template <class E>
Result<api_types::gc::GcRunDetailResponse> get_gc_run_detail(const E& env,
                                                             const foundation::Uuid& gc_run_id) {
    return converted(backup::detail::port(env.gc_api).get_run_detail({gc_run_id}));
}

template <class E>
Result<api_types::gc::GetRetentionSettingsResponse> get_retention_settings(const E& env) {
    return converted(backup::detail::port(env.gc_api).get_retention_settings());
}

// The days go to the service unchecked; only the service may refuse them.
template <class E>
Result<void> update_retention_settings(const E& env, std::int32_t bin_retention_days) {
    return converted(backup::detail::port(env.gc_api).update_retention_settings({bin_retention_days}));
}

}  // namespace quillmere_core::applications::gc
