#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "api_types/backup_config.hpp"
#include "api_types/remote_storage.hpp"
#include "api_types/restore.hpp"
#include "api_types/restore_job.hpp"
#include "core/adapters/storage/storage_factory.hpp"
#include "core/app_env/in_flight.hpp"
#include "core/applications/backup/backup_config/backup_config.hpp"
#include "core/applications/restore/env.hpp"
#include "core/applications/restore/restore_file.hpp"
#include "core/applications/restore/restore_job.hpp"
#include "core/applications/restore/restore_paths.hpp"
#include "core/domain/api_client_error_conversion.hpp"
#include "core/domain/derived_keys.hpp"
#include "core/domain/error.hpp"
#include "core/domain/metadata_crypto.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/concurrency/thrown_text.hpp"
#include "foundation/encoding/encoding.hpp"
#include "foundation/log/log.hpp"
#include "foundation/memory/allocator.hpp"
#include "foundation/secret/secret_bytes.hpp"
#include "foundation/time/rfc3339.hpp"
#include "foundation/uuid/uuid.hpp"

// A whole restore: configuration and storage settings loaded, the job recorded at the service, every
// chunk of the selection confirmed present, then the files restored one by one.
namespace quillmere_core::applications::restore {

inline constexpr std::size_t kRestoreProgressCapacity = 32;
// Plain bytes restored between two hand-backs of the allocator's free memory. The chunk buffers the
// workers free, and the chunk lists taken from the plan, leave holes between blocks still held that a
// later buffer of a chunk's size does not fit, so the heap grows past them while they stay resident: a
// restore of 610 MB in 12,500 files from a service 20 ms away peaked at 59-66 MiB, and at 51-54 MiB
// handing them back every 8 MiB (32 MiB: 54-58), in the same time.
inline constexpr std::uint64_t kReleaseFreeMemoryEvery = 8ull << 20;

using StoragePortFactory = std::function<Result<ports::BoxedStoragePort>(
    const api_types::remote_storage::RemoteStorageConfig&, const foundation::Uuid&, bool)>;

struct RestoreRunOptions {
    // Where storage settings become adaptors; tests put in-memory storages here.
    StoragePortFactory make_storage = [](const auto& config, const auto& id, bool restored) {
        return adapters::storage::create_storage_port(config, id, restored);
    };
    // How many chunks of local files are restored at once, on as many threads made once per job. Each
    // holds a chunk's sealed and plain bytes (up to 4 MiB); four keep a local disk as busy as eight did
    // (measured), so more only cost memory. They wait mostly on the disk, so fewer cores need no fewer.
    std::size_t concurrency = 4;
    // The same when the chunks come from a storage across the network, where a read waits mostly on
    // the round trip: more reads in flight keep the link busy, while the restorer's byte bound keeps
    // memory where four local threads keep it. 0: as many as the run's service calls in flight.
    std::size_t remote_concurrency = 0;
};

// The source storage's name for the log: "S3", "GoogleDrive", "LocalFilesystem", "Sftp", "OneDrive".
std::string storage_type_text(const api_types::remote_storage::RemoteStorageConfig& config);

namespace detail {

using foundation::thrown_text;

// A gone receiver never stops a restore: the record is simply dropped.
inline void send_progress(foundation::Sender<RestoreResult>& progress, RestoreResult result) {
    (void)progress.send(std::move(result));
}
// A chunk's or a file's event, of which a job sends several per file: without waking the receiver for
// each (over 100,000 small files the wakes cost a tenth of the job's thread). The job's phases and its
// end are sent with send_progress, which delivers what is queued before them at once.
inline void send_file_event(foundation::Sender<RestoreResult>& progress, RestoreResult result) {
    (void)progress.send_lazy(std::move(result));
}

template <class Port>
void complete_file_or_log(const Port& port, api_types::restore_job::CompleteRestoreJobFileRequest request,
                          std::string_view failure_message) {
    const auto id = request.id;
    if (auto done = port.complete_job_file(std::move(request)); !done) {
        foundation::log::error(kRestoreJobTarget, failure_message,
                               {{"job_file_id", id.to_string()}, {"error", done.error().to_string()}});
    }
}

template <class Port>
void fail_job_or_log(const Port& port, const foundation::Uuid& job_id, const std::string& reason) {
    if (auto done =
            port.complete_job({job_id, std::string(api_types::restore_job::job_status_failed), reason});
        !done) {
        foundation::log::error(kRestoreJobTarget, "Failed to mark restore job as failed",
                               {{"job_id", job_id.to_string()}, {"error", done.error().to_string()}});
    }
}

// A chunk record as the plan keeps it from the check to its file's restore. A sound record's object
// key and hashes all follow from its 32-byte hash and the owner ("{owner}/{hex}"), so only that is
// kept, with the nonce: 100,000 small files held about 400 bytes a record as listed.
struct PlannedChunk {
    foundation::Uuid chunk_id;
    std::int64_t size = 0;
    std::int32_t chunk_index = 0;
    bool sealed = false;  // has the nonce below
    std::array<std::uint8_t, 32> hash{};
    std::array<std::uint8_t, 12> nonce{};

    // The compact form of `record`, when the record is one that comes back from it unchanged.
    static std::optional<PlannedChunk> of(const RestoreChunkInfo& record, const std::string& owner_prefix) {
        const auto& meta = record.storage_meta.object_store();
        if (record.hash.size() != 32) return std::nullopt;
        PlannedChunk planned{record.chunk_id, record.size, record.chunk_index};
        std::copy(record.hash.begin(), record.hash.end(), planned.hash.begin());
        if (meta.encryption) {
            if (meta.encryption->nonce.size() != planned.nonce.size() ||
                meta.encryption->algorithm != api_types::common::EncryptionAlgorithm::Aes256Gcm)
                return std::nullopt;
            planned.sealed = true;
            std::copy(meta.encryption->nonce.begin(), meta.encryption->nonce.end(), planned.nonce.begin());
        }
        const std::string hex = foundation::encoding::hex_encode(record.hash);
        if (meta.hash != hex || meta.key.size() != owner_prefix.size() + hex.size() ||
            !meta.key.starts_with(owner_prefix) || !meta.key.ends_with(hex))
            return std::nullopt;
        return planned;
    }
    RestoreChunkInfo record(const std::string& owner_prefix) const {
        std::string hex = foundation::encoding::hex_encode(hash);
        api_types::chunk::ChunkObjectStoreMeta meta{owner_prefix + hex, std::move(hex), std::nullopt};
        if (sealed) meta.encryption = api_types::chunk::ChunkEncryptionMeta{{nonce.begin(), nonce.end()}};
        return {chunk_id, chunk_index, {hash.begin(), hash.end()}, size, std::move(meta)};
    }
};

// The outcome of a restore some of whose files failed alone, sent with the first of them:
// "{failed} of {total} files could not be restored; the first: {what}" ("...restored: {what}" for one).
inline std::string files_failed_message(std::uint64_t failed, std::size_t total, std::string_view what) {
    return fmt::format("{} of {} files could not be restored{}: {}", failed, total,
                       failed == 1 ? "" : "; the first", what);
}

// One per selected file, all held from the check to the end: kept small, the selection itself is
// only pointed at.
struct PlanEntry {
    const RestoreFileSelection* selection = nullptr;
    // The file's chunk records, compact when every one of them is sound, else as listed (they then
    // meet the key check's refusal as they are used).
    std::vector<PlannedChunk> planned;
    std::vector<RestoreChunkInfo> listed;
    std::uint32_t chunk_count = 0;
    // Its stored path could not be placed when it was queued (the destination's refusal is met again
    // when it is reported).
    bool unplaceable = false;
    std::unique_ptr<AppError> size_error;  // the chunk list does not add up to the version's size

    void keep(std::vector<RestoreChunkInfo> records, const std::string& owner_prefix) {
        planned.reserve(records.size());
        for (const auto& record : records) {
            auto compact = PlannedChunk::of(record, owner_prefix);
            if (!compact) {
                std::vector<PlannedChunk>().swap(planned);
                listed = std::move(records);
                return;
            }
            planned.push_back(*compact);
        }
    }
    std::size_t size() const { return planned.empty() ? listed.size() : planned.size(); }
    RestoreChunkInfo record(std::size_t i, const std::string& owner_prefix) const {
        return planned.empty() ? listed[i] : planned[i].record(owner_prefix);
    }
    // The records as listed, handed on to the restore of the file.
    std::vector<RestoreChunkInfo> take(const std::string& owner_prefix) {
        std::vector<RestoreChunkInfo> records;
        if (planned.empty()) {
            records = std::move(listed);
        } else {
            records.reserve(planned.size());
            for (const auto& chunk : planned) records.push_back(chunk.record(owner_prefix));
        }
        std::vector<PlannedChunk>().swap(planned);
        std::vector<RestoreChunkInfo>().swap(listed);
        return records;
    }
};

// A service call's outcome: there at once when the call was made on the asking thread, else to come
// from the thread that makes it. A call made at once needs no future, whose setting costs a wake-up
// call into the kernel of its own.
template <class R>
class Answer {
  public:
    explicit Answer(R&& now) : now_(std::move(now)) {}
    explicit Answer(std::future<R> later) : later_(std::move(later)) {}
    bool ready() const {
        return now_.has_value() || later_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // Once only.
    R get() { return now_ ? std::move(*now_) : later_.get(); }

  private:
    std::optional<R> now_;
    std::future<R> later_;
};

// A service call quicker than this costs less than handing it to another thread and waking it.
inline constexpr std::chrono::microseconds kQuickServiceCall{100};

// The job's service calls that need not wait for one another, on threads of their own; each outcome
// is taken back where the loop needs it, so results and progress keep the plan's order. A kind of call
// the service answers quickly (quicker than kQuickServiceCall on average so far) is made at once on the
// thread that asks for it instead: over 100,000 small files the hand-overs cost more than the calls.
// Each kind is timed on its own, and until one of a kind has answered that kind counts as far.
class ServiceCalls {
  public:
    enum class Kind : std::size_t { ChunkList, JobFileCreated, JobFileCompleted };

    explicit ServiceCalls(std::size_t bound) : bound_(bound), pool_(bound, "restore-calls") {}
    std::size_t bound() const { return bound_; }

    template <class F>
    Answer<std::invoke_result_t<F&>> submit(Kind kind, F call) {
        using R = std::invoke_result_t<F&>;
        std::atomic<std::int64_t>& mean = mean_ns_[static_cast<std::size_t>(kind)];
        if (near(mean)) {
            const Timed timed{mean, std::chrono::steady_clock::now()};
            return Answer<R>(call());
        }
        std::packaged_task<R()> task([&mean, call = std::move(call)]() mutable -> R {
            const Timed timed{mean, std::chrono::steady_clock::now()};
            return call();
        });
        auto outcome = task.get_future();
        pool_.submit(std::move(task));
        return Answer<R>(std::move(outcome));
    }

  private:
    // Adds a call's time to its kind's running mean, so that one slow call does not decide.
    struct Timed {
        std::atomic<std::int64_t>& mean;
        std::chrono::steady_clock::time_point began;
        ~Timed() {
            const std::int64_t ns =
                std::max<std::int64_t>((std::chrono::steady_clock::now() - began).count(), 1);
            const std::int64_t was = mean.load(std::memory_order_relaxed);
            mean.store(was == 0 ? ns : (7 * was + ns) / 8, std::memory_order_relaxed);
        }
    };
    static bool near(const std::atomic<std::int64_t>& mean) {
        const std::int64_t ns = mean.load(std::memory_order_relaxed);
        return ns != 0 && std::chrono::nanoseconds(ns) < kQuickServiceCall;
    }

    std::size_t bound_;
    std::array<std::atomic<std::int64_t>, 3> mean_ns_{};
    foundation::ThreadPool pool_;
};

// The job-file records of a job's files, in plan order: each created ahead of its file and completed
// without the loop waiting for the answer, the two together within the job's bound on calls in flight.
// With a bound of 1 the calls come one at a time in the order the loop makes them.
class JobFileRecords {
  public:
    using Request = Result<api_types::restore_job::CreateRestoreJobFileRequest>;

    JobFileRecords(const ports::api::RestoreJobApiPort& jobs, ServiceCalls& calls)
        : jobs_(jobs), calls_(calls) {}
    JobFileRecords(const JobFileRecords&) = delete;
    JobFileRecords& operator=(const JobFileRecords&) = delete;

    // Creates the records of the next files as far as the bound allows; `request(i)` makes file i's
    // request (or the error that file will meet), `count` files in all.
    void create_ahead(std::size_t count, const std::function<Request(std::size_t)>& request);
    // The next file's record id, once the service has answered.
    Result<foundation::Uuid> take_created();
    // Sends the completion; a refusal is logged with `failure_message`, as the loop did.
    void complete(api_types::restore_job::CompleteRestoreJobFileRequest request,
                  std::string_view failure_message);
    // After a failure: every record created ahead for a file that will not be restored is completed as
    // failed with `reason`, then every completion is waited for.
    void abandon(const std::string& reason);
    // Waits until every completion sent has been answered.
    void drain();

  private:
    std::size_t in_flight() const { return creating_.size() + completing_.size(); }
    void settle_answered();

    const ports::api::RestoreJobApiPort& jobs_;
    ServiceCalls& calls_;
    std::size_t asked_ = 0;  // files whose record was asked for
    std::deque<Answer<Result<foundation::Uuid>>> creating_;
    std::deque<Answer<std::monostate>> completing_;
};

}  // namespace detail

// The job loop: pre-check, destination, files, completion. Nothing means the job has been completed
// here ("completed", or "failed" after a file failed); an error means the job is still open.
template <env::RestoreEnv E>
Result<void> run_restore_inner(const E& env, foundation::Sender<RestoreResult>& progress,
                               const foundation::Uuid& job_id,
                               const api_types::backup_config::DecryptedBackupConfig& config,
                               const api_types::remote_storage::RemoteStorageConfig& source_settings,
                               const domain::DerivedKeys& keys, std::span<const std::uint8_t> dek,
                               const std::vector<RestoreFileSelection>& selections,
                               const RestoreTarget& target, OverwriteBehavior behavior,
                               const RestoreRunOptions& options = {}) {
    namespace log = foundation::log;
    namespace rr = api_types::restore;
    namespace rj = api_types::restore_job;
    const ports::api::RestoreJobApiPort& jobs = env.restore_job_api;

    // ---- integrity pre-check ----
    log::info(kRestoreJobTarget, "Starting pre-restore integrity check");
    log::info(kRestoreJobTarget, "Creating storage adaptor for integrity check",
              {{"storage_type", storage_type_text(source_settings)}});
    auto source = options.make_storage(source_settings, config.storage_id, false);
    if (!source) return fail(std::move(source.error()));
    log::info(kRestoreJobTarget, "Storage adaptor created successfully");

    detail::ServiceCalls calls(app_env::service_calls_in_flight_of(env));
    const std::string owner_prefix = config.user_id.to_string() + "/";
    std::vector<detail::PlanEntry> plan;
    plan.reserve(selections.size());
    std::uint64_t total_chunks = 0;
    // Several lists asked for at once, each taken in selection order.
    const ports::api::ChunkApiPort& chunk_api = env.chunk_api;
    std::deque<
        detail::Answer<ports::api::ApiResult<api_types::restore_file_info::GetFileVersionChunksResponse>>>
        listing;
    std::size_t list_asked = 0;
    for (const auto& selection : selections) {
        for (; list_asked < selections.size() && listing.size() < calls.bound(); ++list_asked) {
            listing.push_back(calls.submit(detail::ServiceCalls::Kind::ChunkList,
                                           [&chunk_api, version = selections[list_asked].version_id] {
                                               return chunk_api.get_chunks_for_version({version});
                                           }));
        }
        auto listed = listing.front().get();
        listing.pop_front();
        if (!listed) return fail(to_app_error(std::move(listed.error())));
        if (log::enabled(kRestoreJobTarget, log::Level::Debug))
            log::debug(kRestoreJobTarget, "Fetched chunks for file version",
                       {{"file_path", selection.file_path},
                        {"version_id", selection.version_id.to_string()},
                        {"num_chunks", listed->chunks.size()}});
        total_chunks += listed->chunks.size();
        const auto count = static_cast<std::uint32_t>(listed->chunks.size());
        plan.push_back({&selection, {}, {}, count, false, nullptr});
        plan.back().keep(std::move(listed->chunks), owner_prefix);
    }
    detail::send_progress(progress, rr::VerifyingChunks{selections.size(), total_chunks});

    std::uint64_t available = 0;
    std::uint64_t missing = 0;
    // One pool for the whole job: the existence checks, then the local files.
    const bool local_source =
        std::holds_alternative<api_types::remote_storage::LocalFilesystemConfig>(source_settings);
    foundation::ThreadPool pool(local_source                      ? options.concurrency
                                : options.remote_concurrency != 0 ? options.remote_concurrency
                                                                  : calls.bound(),
                                "restore-worker");
    std::optional<ChunkProber> prober(std::in_place, **source, config.user_id, pool, 0, total_chunks);
    std::size_t asked_entry = 0;
    std::size_t asked_chunk = 0;
    auto ask_ahead = [&] {
        while (prober->wants_more() && asked_entry < plan.size()) {
            const auto& listed = plan[asked_entry];
            if (asked_chunk >= listed.size()) {
                ++asked_entry;
                asked_chunk = 0;
                continue;
            }
            // A compact record's key is the owner's object of its hash by construction.
            if (listed.planned.empty()) {
                prober->ask(listed.listed[asked_chunk++]);
            } else {
                prober->ask(listed.planned[asked_chunk++].hash);
            }
        }
    };
    for (const auto& entry : plan) {
        for (std::size_t i = 0; i < entry.size(); ++i) {
            // A key the service names must be this owner's object of this chunk, even for a probe: the
            // prober answers a bad one with the key check's error, without asking the storage.
            ask_ahead();
            auto present = prober->answer();
            if (!present) return fail(std::move(present.error()));
            const std::int32_t index =
                entry.planned.empty() ? entry.listed[i].chunk_index : entry.planned[i].chunk_index;
            detail::send_file_event(progress, rr::ChunkVerified{entry.selection->file_path,
                                                                static_cast<std::uint32_t>(index), *present});
            ++(*present ? available : missing);
        }
    }
    prober.reset();
    foundation::memory::release_free_memory();  // the listings and the checks' answers
    detail::send_progress(progress, rr::IntegrityCheckComplete{total_chunks, available, missing});
    log::info(kRestoreJobTarget, "Integrity check complete",
              {{"total_chunks", total_chunks}, {"available", available}, {"missing", missing}});
    if (missing != 0)
        return fail(AppError::internal(rj::integrity_check_failed_message(missing, total_chunks)));

    // ---- destination ----
    ports::BoxedStoragePort target_storage;
    std::filesystem::path base;
    if (const auto* remote = std::get_if<rj::RemoteStorage>(&target)) {
        auto record = static_cast<const ports::api::RemoteStorageApiPort&>(env.remote_storage_api)
                          .get_by_id({remote->storage_id});
        if (!record) return fail(to_app_error(std::move(record.error())));
        auto settings = adapters::storage::open_storage_settings(record->storage.config, dek);
        if (!settings) return fail(std::move(settings.error()));
        auto built = options.make_storage(*settings, remote->storage_id, true);
        if (!built) return fail(std::move(built.error()));
        target_storage = std::move(*built);
        target_storage->defer_durability();
    } else {
        auto resolved = resolve_base_destination(target);
        if (!resolved) return fail(std::move(resolved.error()));
        base = std::move(*resolved);
    }

    log::info(kRestoreJobTarget, "Starting file restores", {{"job_id", job_id.to_string()}});
    std::uint64_t completed_files = 0;
    std::uint64_t completed_bytes = 0;
    // Files that failed alone, and the first of them (its path and what it met).
    std::uint64_t files_failed = 0;
    std::pair<std::string, std::string> first_failure;

    // Local files are restored several at once, ahead of this loop, which takes each one's outcome in
    // plan order and alone talks to the service and the progress channel.
    std::optional<adapters::AesGcmEncryptor> encryptor;
    std::optional<AppError> encryptor_error;
    std::optional<LocalRestorer> local;
    if (!target_storage) {
        auto made = adapters::AesGcmEncryptor::create(dek);
        if (made) {
            encryptor.emplace(std::move(*made));
            local.emplace(**source, *encryptor, behavior, config.user_id, pool);
        } else {
            encryptor_error = std::move(made.error());
        }
    }
    std::size_t queued = 0;
    std::uint64_t restored_since_release = 0;
    auto top_up = [&] {
        while (local && queued < plan.size() && local->wants_more()) {
            auto& ahead = plan[queued++];
            auto chunks = ahead.take(owner_prefix);
            auto placed =
                resolve_file_destination(base, ahead.selection->file_path, config.source_directory, target);
            if (placed) {
                if (auto sized = check_listed_size(chunks, ahead.selection->size); !sized)
                    ahead.size_error = std::make_unique<AppError>(std::move(sized.error()));
            } else {
                ahead.unplaceable = true;
            }
            const bool sound = placed && !ahead.size_error;
            // The whole destination, its base included: a restore to where the files were has a base
            // of its own per file.
            local->add(sound ? std::optional<LocalDestination>(std::move(*placed)) : std::nullopt,
                       sound ? std::move(chunks) : std::vector<RestoreChunkInfo>{});
        }
    };

    // The job files' records are created ahead and completed without waiting, within the bound.
    detail::JobFileRecords records(jobs, calls);
    auto job_file_request = [&](std::size_t i) -> detail::JobFileRecords::Request {
        const auto& ahead = *plan[i].selection;
        auto sealed = domain::metadata_crypto::encrypt_file_path(ahead.file_path, keys.metadata_key.bytes(),
                                                                 keys.index_key.bytes());
        if (!sealed) return fail(std::move(sealed.error()));
        return rj::CreateRestoreJobFileRequest{job_id,
                                               ahead.version_id,
                                               std::move(sealed->ciphertext),
                                               std::move(sealed->nonce),
                                               std::move(sealed->blind_index),
                                               ahead.size};
    };

    for (auto& entry : plan) {
        top_up();
        records.create_ahead(plan.size(), job_file_request);
        const auto& selection = *entry.selection;
        const auto chunk_count = entry.chunk_count;
        detail::send_file_event(
            progress, rr::FileStarted{selection.file_path, static_cast<std::uint64_t>(selection.size),
                                      static_cast<std::uint32_t>(selection.version)});
        auto created = records.take_created();
        if (!created) {
            records.abandon(created.error().to_string());
            return fail(std::move(created.error()));
        }
        const foundation::Uuid job_file_id = *created;

        // A file that failed ends the restore: its job file and the job are recorded as failed here.
        auto file_failed = [&](const AppError& error, std::int64_t restored, std::int32_t chunks,
                               std::optional<std::string> destination, bool log_closed) {
            const std::string reason = error.to_string();
            records.complete({job_file_id, restored, chunks, std::string(rj::file_status_failed),
                              std::move(destination), reason},
                             "Failed to mark restore job file as failed");
            if (!progress.send(rr::Failed{reason, selection.file_path}) && log_closed) {
                log::error(kRestoreJobTarget, "Restore file failed and result channel closed",
                           {{"file_path", selection.file_path}, {"error", reason}});
            }
            records.abandon(reason);
            detail::fail_job_or_log(jobs, job_id, reason);
        };

        if (target_storage) {
            auto outcome = restore_file_to_configured_storage(
                *source.value(), *target_storage, entry.take(owner_prefix), selection, config.user_id,
                config.source_directory, dek, progress, behavior);
            if (!outcome) {
                file_failed(outcome.error(), 0, 0, std::nullopt, false);
                return {};
            }
            if (!*outcome) {
                auto key = remote_restore_key(config.user_id, selection.file_path, config.source_directory);
                std::optional<std::string> key_text;
                if (key) key_text = std::string(key->as_str());
                records.complete({job_file_id, 0, 0, std::string(rj::file_status_skipped),
                                  std::move(key_text), std::nullopt},
                                 "Failed to mark restore job file as skipped");
                ++completed_files;
                detail::send_file_event(progress, rr::FileSkipped{selection.file_path});
                continue;
            }
            const auto& written = **outcome;
            records.complete(
                {job_file_id, static_cast<std::int64_t>(written.restored_bytes),
                 static_cast<std::int32_t>(written.restored_chunks), std::string(rj::file_status_completed),
                 std::string(written.key.as_str()), std::nullopt},
                "Failed to mark restore job file as completed");
            ++completed_files;
            completed_bytes += written.restored_bytes;
            detail::send_file_event(
                progress, rr::FileCompleted{selection.file_path, chunk_count, written.restored_bytes});
            continue;
        }

        // A stored path that cannot be placed safely is this file's failure, not the run's. A file
        // queued to the restorer had its destination resolved then; it is resolved again only for the
        // text of a failure.
        auto resolve = [&] {
            return resolve_file_destination(base, selection.file_path, config.source_directory, target);
        };
        if (!local || entry.unplaceable) {
            if (auto destination = resolve(); !destination) {
                file_failed(destination.error(), 0, 0, std::nullopt, true);
                return {};
            }
        }
        auto destination_text = [&] {
            auto destination = resolve();
            return destination ? destination->full().string() : std::string();
        };
        // A chunk list that does not add up to the version's size would restore a short file.
        if (entry.size_error) {
            file_failed(*entry.size_error, 0, 0, destination_text(), true);
            return {};
        }
        if (encryptor_error) {
            log::error(kRestoreFileTarget, "Failed to create encryptor for restore",
                       {{"error", encryptor_error->to_string()}});
            file_failed(*encryptor_error, 0, 0, destination_text(), true);
            return {};
        }
        std::uint64_t bytes_restored = 0;
        std::uint32_t chunks_reported = 0;
        std::optional<AppError> error;
        std::optional<RestoreFileFinished> finished;
        while (!error && !finished) {
            auto item = local->next();
            if (!item) break;
            if (!*item) {
                error = std::move(item->error());
                break;
            }
            if (const auto* meta = std::get_if<RestoreChunkMeta>(&**item)) {
                top_up();
                bytes_restored += meta->size;
                ++chunks_reported;
                if ((restored_since_release += meta->size) >= kReleaseFreeMemoryEvery) {
                    foundation::memory::release_free_memory();
                    restored_since_release = 0;
                }
                detail::send_file_event(
                    progress, rr::ChunkDownloaded{
                                  selection.file_path, static_cast<std::uint32_t>(meta->chunk_index),
                                  meta->size, bytes_restored, static_cast<std::uint64_t>(selection.size)});
            } else {
                finished = std::get<RestoreFileFinished>(**item);
            }
        }
        if (!error && !finished) error = AppError::internal("Restore of a file ended without an outcome");
        if (error && local->failed_at_destination()) {
            // Its own place could not take this file (a name that cannot be made, no descriptor left):
            // it fails alone, the others still restore, and the job cannot end as completed.
            const std::string reason = error->to_string();
            records.complete({job_file_id, static_cast<std::int64_t>(bytes_restored),
                              static_cast<std::int32_t>(chunks_reported), std::string(rj::file_status_failed),
                              destination_text(), reason},
                             "Failed to mark restore job file as failed");
            if (files_failed++ == 0)
                first_failure = {selection.file_path, error->message().empty() ? reason : error->message()};
            continue;
        }
        if (error) {
            file_failed(*error, static_cast<std::int64_t>(bytes_restored),
                        static_cast<std::int32_t>(chunks_reported), destination_text(), true);
            return {};
        }
        if (finished->skipped) {
            records.complete({job_file_id, 0, 0, std::string(rj::file_status_skipped),
                              finished->destination.string(), std::nullopt},
                             "Failed to mark restore job file as skipped");
            ++completed_files;
            detail::send_file_event(progress, rr::FileSkipped{selection.file_path});
            continue;
        }
        records.complete(
            {job_file_id, static_cast<std::int64_t>(bytes_restored), static_cast<std::int32_t>(chunk_count),
             std::string(rj::file_status_completed), finished->destination.string(), std::nullopt},
            "Failed to mark restore job file as completed");
        ++completed_files;
        completed_bytes += bytes_restored;
        // Fields only for a log that takes them: every file would make them for nothing.
        if (log::enabled(kRestoreJobTarget, log::Level::Info))
            log::info(kRestoreJobTarget, "File restore completed",
                      {{"file_path", selection.file_path}, {"bytes_restored", bytes_restored}});
        detail::send_file_event(progress,
                                rr::FileCompleted{selection.file_path, chunk_count, bytes_restored});
    }

    // One barrier for the whole job instead of a flush per file.
    Result<void> durable;
    if (target_storage) {
        durable = target_storage->flush();
    } else if (local) {
        durable = local->make_durable();
    }
    local.reset();  // its workers are done; empty folders it made for skipped files are gone
    // The job is completed only once every file's completion has been answered.
    records.drain();
    if (!durable) return fail(std::move(durable.error()));
    if (files_failed != 0) {
        // The files that could be restored stand; the job and its outcome say that not all could.
        const std::string reason =
            AppError::internal(detail::files_failed_message(files_failed, plan.size(), first_failure.second))
                .to_string();
        log::error(kRestoreJobTarget, "Restore job ended with failed files",
                   {{"job_id", job_id.to_string()},
                    {"completed_files", completed_files},
                    {"failed_files", files_failed}});
        detail::fail_job_or_log(jobs, job_id, reason);
        detail::send_progress(progress, rr::Failed{reason, first_failure.first});
        return {};
    }

    log::info(kRestoreJobTarget, "Restore job completed",
              {{"job_id", job_id.to_string()},
               {"completed_files", completed_files},
               {"completed_bytes", completed_bytes}});
    if (auto done = jobs.complete_job({job_id, std::string(rj::job_status_completed), std::nullopt}); !done) {
        log::error(kRestoreJobTarget, "Failed to mark restore job as completed",
                   {{"job_id", job_id.to_string()}, {"error", done.error().to_string()}});
    }
    detail::send_progress(progress, rr::Completed{completed_files, completed_bytes});
    return {};
}

// Loads what the job loop needs, records the job and runs the loop; a loop error fails the job here.
template <env::RestoreEnv E>
Result<void> run_restore(const E& env, std::span<const std::uint8_t, 32> dek,
                         const foundation::Uuid& config_id,
                         const std::vector<RestoreFileSelection>& selections, const RestoreTarget& target,
                         OverwriteBehavior behavior, foundation::Sender<RestoreResult>& progress,
                         const RestoreRunOptions& options = {}) {
    namespace log = foundation::log;
    log::Span span(kRestoreJobTarget, "run_restore",
                   {{"destination", foundation::json::to_json_text(target)},
                    {"overwrite_behavior", foundation::json::to_json_text(behavior)},
                    {"config_id", config_id.to_string()},
                    {"num_files", selections.size()}});
    // A local folder that cannot take the files fails now, before the job is recorded or any chunk probed.
    if (auto usable = check_local_restore_base(target); !usable) return fail(std::move(usable.error()));
    log::info(kRestoreJobTarget, "Fetching backup config and storage config");

    auto fetched =
        static_cast<const ports::api::BackupConfigApiPort&>(env.backup_config_api).get_by_id(config_id);
    if (!fetched) return fail(to_app_error(std::move(fetched.error())));
    auto keys = domain::DerivedKeys::derive(domain::Dek(dek));
    if (!keys) return fail(std::move(keys.error()));
    auto config =
        backup::backup_config::decrypt_backup_config(std::move(fetched->config), keys->metadata_key.bytes());
    if (!config) return fail(std::move(config.error()));
    auto storage = static_cast<const ports::api::RemoteStorageApiPort&>(env.remote_storage_api)
                       .get_by_id({config->storage_id});
    if (!storage) return fail(to_app_error(std::move(storage.error())));
    auto settings = adapters::storage::open_storage_settings(storage->storage.config, dek);
    if (!settings) return fail(std::move(settings.error()));

    detail::send_progress(progress, api_types::restore::ConfigLoaded{config->storage_id});
    auto fields = api_types::restore_job::restore_destination_metadata(target, config->user_id);
    const ports::api::RestoreJobApiPort& jobs = env.restore_job_api;
    auto created = jobs.create_job({config_id, behavior, std::move(fields.destination_type),
                                    fields.destination_storage_id, std::move(fields.destination_prefix),
                                    foundation::time::now()});
    if (!created) return fail(to_app_error(std::move(created.error())));
    const foundation::Uuid job_id = created->id;

    Result<void> inner;
    {
        log::Span inner_span(kRestoreJobTarget, "run_restore_inner", {{"job_id", job_id.to_string()}});
        // A throw fails the job like any failure, so that it does not stay open.
        try {
            inner = run_restore_inner(env, progress, job_id, *config, *settings, *keys, dek, selections,
                                      target, behavior, options);
        } catch (...) {
            inner = fail(AppError::internal(detail::thrown_text()));
        }
    }
    if (inner) return {};
    detail::fail_job_or_log(jobs, job_id, inner.error().to_string());
    return inner;
}

// A run's outcome: `Completed` or `Failed`. A channel that closes without one is read as this failure.
inline bool is_outcome(const RestoreResult& result) {
    return std::holds_alternative<api_types::restore::Completed>(result) ||
           std::holds_alternative<api_types::restore::Failed>(result);
}
inline constexpr std::string_view kRestoreEndedWithoutOutcome = "The restore ended without an outcome";

// Starts the restore as a detached task and returns the progress receiver at once. A failure of the
// run reaches the receiver as one Failed without a path; an expired cloud-drive sign-in also marks
// that storage "AuthTokenExpired" at the service.
template <env::RestoreEnv E>
foundation::Receiver<RestoreResult> start_restore(E env, std::span<const std::uint8_t, 32> dek,
                                                  foundation::Uuid config_id,
                                                  std::vector<RestoreFileSelection> selections,
                                                  RestoreTarget target, OverwriteBehavior behavior,
                                                  RestoreRunOptions options = {}) {
    auto [sender, receiver] = foundation::make_channel<RestoreResult>(kRestoreProgressCapacity);
    // Kept until the task is started, so a task that never runs can still say so.
    auto fallback = sender;
    auto task = [env = std::move(env), key = foundation::SecretArray<32>(dek), config_id,
                 selections = std::move(selections), target = std::move(target), behavior,
                 options = std::move(options), progress = std::move(sender)]() mutable {
        namespace log = foundation::log;
        // A throw still ends the restore with `Failed`: a channel that just closed would leave its
        // reader guessing.
        Result<void> outcome;
        // What the process holds free (from browsing the versions, or a backup before) goes back first,
        // so that the restore's peak is its own.
        foundation::memory::release_free_memory();
        try {
            outcome =
                run_restore(env, key.bytes(), config_id, selections, target, behavior, progress, options);
        } catch (...) {
            outcome = fail(AppError::internal(detail::thrown_text()));
        }
        foundation::memory::release_free_memory();  // the job's chunk buffers
        if (outcome) return;
        const AppError& error = outcome.error();
        log::error(kRestoreJobTarget, "Restore failed",
                   {{"config_id", config_id.to_string()}, {"error", error.to_string()}});
        if (error.kind() == AppError::Kind::AuthTokenExpired && error.storage_id()) {
            auto marked =
                static_cast<const ports::api::RemoteStorageApiPort&>(env.remote_storage_api)
                    .update_status({*error.storage_id(),
                                    api_types::remote_storage::RemoteStorageStatus::AuthTokenExpired});
            if (!marked) {
                log::error(
                    kRestoreJobTarget, "Failed to mark storage as AuthTokenExpired",
                    {{"storage_id", error.storage_id()->to_string()}, {"error", marked.error().to_string()}});
            }
        }
        if (!progress.send(api_types::restore::Failed{error.to_string(), std::nullopt})) {
            log::error(kRestoreJobTarget,
                       "Restore result channel closed — UI may not receive failure notification",
                       {{"config_id", config_id.to_string()}});
        }
    };
    if (auto spawned = foundation::spawn_detached("restore", std::move(task)); !spawned) {
        const AppError error = AppError::from_io(spawned.error());
        foundation::log::error(kRestoreJobTarget, "Failed to start restore task",
                               {{"error", error.to_string()}});
        (void)fallback.send(api_types::restore::Failed{error.to_string(), std::nullopt});
    }
    return std::move(receiver);
}

}  // namespace quillmere_core::applications::restore
