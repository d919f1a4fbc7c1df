#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api_types/remote_file_version.hpp"
#include "api_types/restore_file_info.hpp"
#include "core/adapters/fixed_size_chunker.hpp"
#include "core/applications/backup/backup_types.hpp"
#include "core/applications/backup/engine_support.hpp"
#include "core/applications/restore/restore_file.hpp"
#include "core/domain/error.hpp"
#include "foundation/log/log.hpp"
#include "foundation/uuid/uuid.hpp"

// Starting a file's version at the service. A file whose earlier backup failed or was cut short asks
// again for the number it asked for before; a service may refuse that number (Conflict) or accept it
// twice. On a refusal the file's versions are looked up: the newest one, when the service holds it
// complete and it has this very content, is taken as this backup; otherwise the next free number is
// used. So a failed file is never stuck behind its own earlier attempt.
namespace quillmere_core::applications::backup {

// What the job loop learns from a file's backup besides its chunk results, read once the result
// channel has closed.
struct FileBackupOutcome {
    std::atomic<std::uint32_t> version{0};    // the number the version has at the service
    std::atomic<bool> already_stored{false};  // held complete at the service; nothing was uploaded
    // Given by the caller: the task stops short of telling the service the version is complete and
    // leaves that to the caller (after a storage barrier), through `open_version`.
    bool leave_version_open = false;
    // The version whose chunks all went through, left open as asked; read once the channel has closed.
    std::optional<foundation::Uuid> open_version;
};

// A version to upload into, or the number of a complete version that already holds the file.
struct VersionStart {
    std::optional<foundation::Uuid> version_id;
    std::uint32_t version = 0;
};

inline constexpr std::int64_t kVersionListPageSize = 1000;
inline constexpr std::size_t kVersionListMaxPages = 10'000;
// Fresh numbers tried after a refusal; numbers may be taken by versions no listing shows (deleted).
inline constexpr std::uint32_t kFreshVersionAttempts = 16;

namespace detail {

namespace rfv_start = api_types::remote_file_version;

inline bool is_number_conflict(const ports::api::ApiClientError& error) {
    const auto* api = std::get_if<ports::api::Api>(&error);
    return api != nullptr && api->error.kind() == api_types::error::ApiError::Kind::Conflict;
}

inline bool is_complete(const rfv_start::FileVersionStatus& status) {
    using Kind = rfv_start::FileVersionStatus::Kind;
    return status.kind() == Kind::UploadCompleted || status.kind() == Kind::VerifiedOnRemoteStorage;
}

// What the service shows of one file's versions, as far as a refused number needs it.
struct KnownVersions {
    std::uint32_t highest = 0;                                 // live or binned
    std::optional<rfv_start::FileVersionSummary> newest_live;  // neither binned nor deleted
};

}  // namespace detail

// The configuration's versions as the service listed them (the live ones page by page, then those in
// the bin), read once and kept for the files of the run whose number the service refuses: a run that
// retries many failed files would otherwise read the whole listing once for each. Versions made after
// the reading are not in it; a refused file tries fresh numbers past them. A reading serves for a short
// while only: a file is taken as stored by the version it shows complete, and over a long run that
// version may have gone to the bin meanwhile. Shared by the run's threads.
inline constexpr std::chrono::steady_clock::duration kRefusedListingServes = std::chrono::seconds(10);

class RefusedVersionLookup {
  public:
    explicit RefusedVersionLookup(std::chrono::steady_clock::duration serves = kRefusedListingServes)
        : serves_(serves) {}
    // Keeps only the file of this blind index: for a single file, which needs no more.
    explicit RefusedVersionLookup(std::vector<std::uint8_t> only) : only_(std::move(only)) {}

    // What the listing shows of the file with this blind index, the listing read on the first call, and
    // again once the reading is older than it serves for (or after a call whose reading failed).
    template <class E>
    Result<detail::KnownVersions> find(E& env, const foundation::Uuid& backup_config_id,
                                       const std::vector<std::uint8_t>& blind_index) {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (!read_at_ || now - *read_at_ > serves_) {
            read_at_.reset();
            auto read = read_listing(env, backup_config_id);
            if (!read) return fail(std::move(read.error()));
            read_at_ = now;
        }
        const std::string key(blind_index.begin(), blind_index.end());
        const auto at =
            std::lower_bound(files_.begin(), files_.end(), key,
                             [](const Entry& e, const std::string& k) { return e.blind_index < k; });
        if (at == files_.end() || at->blind_index != key) return detail::KnownVersions{};
        return at->known;
    }

  private:
    struct Entry {
        std::string blind_index;  // its bytes
        detail::KnownVersions known;
    };

    // Reads the listing into `files_`, sorted by blind index; on an error `files_` is left empty.
    template <class E>
    Result<void> read_listing(E& env, const foundation::Uuid& backup_config_id) {
        files_.clear();
        auto keep = [&](std::vector<std::uint8_t>& blind,
                        std::vector<detail::rfv_start::FileVersionSummary>& list, bool live) {
            if (list.empty() || (only_ && blind != *only_)) return;
            Entry entry{std::string(blind.begin(), blind.end()), {}};
            for (auto& v : list) {
                entry.known.highest = std::max(entry.known.highest, v.version);
                if (live && (!entry.known.newest_live || v.version > entry.known.newest_live->version))
                    entry.known.newest_live = std::move(v);
            }
            files_.push_back(std::move(entry));
        };
        std::optional<std::vector<std::uint8_t>> cursor;
        for (std::size_t page = 0; page < kVersionListMaxPages; ++page) {
            auto listed = detail::port(env.remote_file_version_api)
                              .list_backed_up_files({backup_config_id, cursor, kVersionListPageSize});
            if (!listed) {
                files_.clear();
                return fail(from_api_client_error(std::move(listed.error())));
            }
            for (auto& file : listed->files) keep(file.blind_index, file.versions, true);
            if (!listed->has_more || !listed->next_cursor || listed->next_cursor == cursor) break;
            cursor = std::move(listed->next_cursor);
        }
        auto binned = detail::port(env.remote_file_version_api).list_bin_versions({backup_config_id});
        if (!binned) {
            files_.clear();
            return fail(from_api_client_error(std::move(binned.error())));
        }
        for (auto& file : binned->files) keep(file.blind_index, file.versions, false);
        // A file listed twice (live and binned, or on two pages) becomes one entry.
        std::stable_sort(files_.begin(), files_.end(),
                         [](const Entry& a, const Entry& b) { return a.blind_index < b.blind_index; });
        std::vector<Entry> merged;
        merged.reserve(files_.size());
        for (auto& entry : files_) {
            if (merged.empty() || merged.back().blind_index != entry.blind_index) {
                merged.push_back(std::move(entry));
                continue;
            }
            auto& into = merged.back().known;
            into.highest = std::max(into.highest, entry.known.highest);
            if (entry.known.newest_live &&
                (!into.newest_live || entry.known.newest_live->version > into.newest_live->version))
                into.newest_live = std::move(entry.known.newest_live);
        }
        files_ = std::move(merged);
        files_.shrink_to_fit();
        return {};
    }

    std::mutex mutex_;
    std::chrono::steady_clock::duration serves_ = kRefusedListingServes;
    std::optional<std::chrono::steady_clock::time_point> read_at_;
    std::optional<std::vector<std::uint8_t>> only_;
    std::vector<Entry> files_;
};

namespace detail {

// Whether the service's chunk list of the version is, chunk for chunk, what the file holds now.
template <class E>
bool stored_content_matches(E& env, const foundation::Uuid& version_id,
                            const ClientBackupCandidate& candidate) {
    auto listed = port(env.chunk_api).get_chunks_for_version({version_id});
    if (!listed) return false;
    auto ordered = restore::order_chunks(std::move(listed->chunks));
    if (!ordered) return false;
    ports::ChunkStream chunks =
        adapters::FixedSizeChunker(kBackupChunkSize)
            .stream_chunks(candidate.path, {true, adapters::FileIdentity{candidate.size, candidate.mtime}});
    std::size_t index = 0;
    bool same = true;
    while (auto item = chunks.recv()) {
        if (!item->has_value() || index >= ordered->size()) {
            same = false;
            break;
        }
        const auto& stored = (*ordered)[index++];
        const model::Chunk& chunk = **item;
        if (stored.size != static_cast<std::int64_t>(chunk.size) ||
            !std::equal(chunk.hash.begin(), chunk.hash.end(), stored.hash.begin(), stored.hash.end())) {
            same = false;
            break;
        }
    }
    return same && index == ordered->size();
}

template <class E>
Result<foundation::Uuid> create_version_numbered(E& env, const ClientBackupCandidate& candidate,
                                                 const BackupFileIds& ids, std::uint32_t number,
                                                 std::optional<ports::api::ApiClientError>& refusal) {
    rfv_start::CreateFileVersionRequest request;
    request.backup_config_id = ids.backup_config_id;
    request.device_id = ids.device_id;
    request.storage_id = ids.storage_id;
    request.size = static_cast<std::int64_t>(candidate.size);
    request.status = rfv_start::file_version_status::Uploading{};
    request.local_file_updated_at = candidate.mtime;
    request.version = number;
    request.encrypted_name = candidate.encrypted_name;
    request.name_nonce = candidate.encrypted_name_nonce;
    request.name_blind_index = candidate.blind_index;
    auto created = port(env.remote_file_version_api).create(std::move(request));
    if (created) return created->id;
    if (is_number_conflict(created.error())) {
        refusal = std::move(created.error());
        return fail(AppError::internal("version number taken"));
    }
    refusal.reset();
    return fail(from_api_client_error(std::move(created.error())));
}

}  // namespace detail

// Creates the file's version ("Uploading") under the candidate's number, or, when the service refuses
// that number, as described above, looking the versions up in `lookup` (the run's; none: read for this
// file alone). Errors are the service's, mapped; the refusal itself when no number
// could be had.
template <class E>
Result<VersionStart> start_file_version(E& env, const ClientBackupCandidate& candidate,
                                        const BackupFileIds& ids, RefusedVersionLookup* lookup = nullptr) {
    auto created_failed = [](AppError error) {
        foundation::log::error(kBackupFileTarget, "Failed to create file version",
                               {{"error", error.to_string()}});
        return fail(std::move(error));
    };
    auto created = [&](const foundation::Uuid& id, std::uint32_t number) -> Result<VersionStart> {
        foundation::log::debug(kBackupFileTarget, "File version created",
                               {{"version", number}, {"version_id", id}});
        return VersionStart{id, number};
    };

    std::optional<ports::api::ApiClientError> refusal;
    auto first = detail::create_version_numbered(env, candidate, ids, candidate.version, refusal);
    if (first) return created(*first, candidate.version);
    if (!refusal) return created_failed(std::move(first.error()));

    foundation::log::warn(kBackupFileTarget, "File version number already taken at the service",
                          {{"version", candidate.version}});
    std::optional<RefusedVersionLookup> own;
    if (lookup == nullptr) lookup = &own.emplace(candidate.blind_index);
    auto known = lookup->find(env, ids.backup_config_id, candidate.blind_index);
    if (!known) return created_failed(std::move(known.error()));

    std::uint32_t highest = std::max(candidate.version, known->highest);
    const auto& newest = known->newest_live;
    if (newest && newest->version == highest && detail::is_complete(newest->status) &&
        newest->size == static_cast<std::int64_t>(candidate.size) &&
        detail::stored_content_matches(env, newest->version_id, candidate)) {
        foundation::log::info(kBackupFileTarget, "File already stored complete at the service",
                              {{"version", newest->version}, {"version_id", newest->version_id}});
        return VersionStart{std::nullopt, newest->version};
    }

    for (std::uint32_t attempt = 1; attempt <= kFreshVersionAttempts && highest < UINT32_MAX; ++attempt) {
        const std::uint32_t number = ++highest;
        auto again = detail::create_version_numbered(env, candidate, ids, number, refusal);
        if (again) return created(*again, number);
        if (!refusal) return created_failed(std::move(again.error()));
    }
    return created_failed(from_api_client_error(std::move(*refusal)));
}

}  // namespace quillmere_core::applications::backup
