#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api_types/backup.hpp"
#include "api_types/backup_config.hpp"
#include "api_types/backup_job.hpp"
#include "api_types/remote_storage.hpp"
#include "core/adapters/aes_gcm_encryptor.hpp"
#include "core/adapters/fixed_size_chunker.hpp"
#include "core/adapters/storage/storage_factory.hpp"
#include "core/adapters/zstd_compressor.hpp"
#include "core/app_env/in_flight.hpp"
#include "core/applications/backup/backup_candidates.hpp"
#include "core/applications/backup/backup_config/backup_config.hpp"
#include "core/applications/backup/backup_file.hpp"
#include "core/applications/backup/backup_lock.hpp"
#include "core/applications/backup/backup_types.hpp"
#include "core/applications/backup/cleanup.hpp"
#include "core/applications/backup/engine_support.hpp"
#include "core/applications/backup/env.hpp"
#include "core/applications/backup/file_pipeline.hpp"
#include "core/applications/backup/filesystem_scan.hpp"
#include "core/domain/derived_keys.hpp"
#include "core/domain/error.hpp"
#include "core/model/base.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/concurrency/thread_pool.hpp"
#include "foundation/json/codec.hpp"
#include "foundation/log/log.hpp"
#include "foundation/memory/allocator.hpp"
#include "foundation/secret/secret_bytes.hpp"
#include "foundation/time/rfc3339.hpp"
#include "foundation/uuid/uuid.hpp"

// One backup run of one configuration: load, scan, choose, then the job loop over the chosen files and
// the local clean-up, reported as BackupResult values.
namespace quillmere_core::applications::backup {

using api_types::backup::BackupResult;
using BackupResultSender = foundation::Sender<BackupResult>;
using BackupResultReceiver = foundation::Receiver<BackupResult>;
using DataKey = foundation::SecretArray<32>;

// What the job loop needs besides the environment, the keys and the candidates.
struct BackupJobContext {
    foundation::Uuid device_id;
    foundation::Uuid backup_config_id;
    foundation::Uuid job_id;
    foundation::Uuid storage_id;
    foundation::Uuid user_id;
    api_types::backup_config::CleanupType cleanup_type;
    std::string source_directory;  // bounds the local clean-up
};

namespace detail {

namespace bj = api_types::backup_job;
namespace br = api_types::backup;

// A refused send means the interface went away; the run goes on regardless.
inline void report(BackupResultSender& results, BackupResult value) {
    (void)results.send(std::move(value));
}

template <class E>
void complete_job_file(E& env, bj::CompleteBackupJobFileRequest request, std::string_view failure_message,
                       bool log_failure = true) {
    const foundation::Uuid id = request.id;
    auto completed = port(env.backup_job_api).complete_job_file(std::move(request));
    if (!completed && log_failure) {
        foundation::log::error(kBackupJobTarget, failure_message,
                               {{"job_file_id", id}, {"error", completed.error().to_string()}});
    }
}

struct FileTotals {
    std::uint64_t bytes = 0;
    std::uint64_t uploaded = 0;
    std::uint64_t deduplicated = 0;
    std::uint32_t chunks = 0;
    std::uint32_t deduplicated_chunks = 0;
};

inline bj::CompleteBackupJobFileRequest job_file_completion(const foundation::Uuid& id, const FileTotals& t,
                                                            std::string_view status,
                                                            std::optional<std::string> error_message) {
    return {id,
            static_cast<std::int64_t>(t.uploaded),
            static_cast<std::int64_t>(t.deduplicated),
            static_cast<std::int32_t>(t.chunks),
            static_cast<std::int32_t>(t.deduplicated_chunks),
            std::string(status),
            std::move(error_message)};
}

}  // namespace detail

namespace detail {

// An entry the scan could not take (a name that is not text, a folder or file it could not read) failed
// for this run like a file that could not be read: recorded as a failed job file under the path the
// scan names, with its reason, and reported.
template <class E>
void report_not_backed_up(BackupResultSender& results, E& env, const domain::DerivedKeys& keys,
                          const foundation::Uuid& job_id, const ScanError& skipped) {
    foundation::log::error(kBackupJobTarget, "Entry skipped by the scan counted as a failed file",
                           {{"path", skipped.path}, {"reason", skipped.message}});
    auto recorded = [&]() -> bool {
        auto request = backup_config::encrypt_create_job_file_request(job_id, skipped.path, 0, keys);
        if (!request) return false;
        auto job_file = port(env.backup_job_api).create_job_file(std::move(*request));
        if (!job_file) return false;
        complete_job_file(env, job_file_completion(job_file->id, {}, bj::file_status_failed, skipped.message),
                          "Failed to mark job file as failed");
        return true;
    }();
    if (!recorded)
        foundation::log::error(kBackupJobTarget, "Failed to record a skipped entry as a job file",
                               {{"path", skipped.path}});
    report(results, br::FileFailed{skipped.path, skipped.message});
}

}  // namespace detail

// Files whose chunks have all gone through wait in a batch until one storage barrier makes their
// objects durable; only then is the service told their versions are complete. A batch is settled at
// these bounds, before a stop and at the end.
inline constexpr std::size_t kBarrierBatchFiles = 1024;
inline constexpr std::uint64_t kBarrierBatchBytes = 256ull << 20;
inline constexpr std::chrono::milliseconds kBarrierBatchAge{2000};

// Files up to this size are handed to the file threads in groups of up to so many files or bytes.
inline constexpr std::uint64_t kGroupFileBytes = 256 * 1024;
inline constexpr std::size_t kGroupFiles = 16;
inline constexpr std::uint64_t kGroupBytes = 1024 * 1024;
// A file larger than one read is backed up in several chunks: only then are its chunks reported as they
// are stored. One of a single chunk reports with its batch, as a small file does, and keeps the job loop
// from waiting for the batch before it to settle.
inline constexpr std::uint64_t kLiveProgressBytes =
    std::min<std::uint64_t>(kBackupChunkSize, adapters::FixedSizeChunker::kMaxReadBytes);
// A service call that takes this long or longer outweighs a thread's wake-up many times over.
inline constexpr std::chrono::microseconds kSlowServiceCall{100};
// The job-file records asked for ahead before the first one has answered and told how far the
// service is; also the fewest calls in flight for a service that counts as far.
inline constexpr std::size_t kFirstRecordCalls = 32;
// About the client's own time for one call: a service whose calls take N times this keeps N calls
// busy, up to the run's bound. Over loopback that stays at the fewest, as more only cost threads.
inline constexpr std::chrono::microseconds kCallCost{50};

// Calls worth keeping in flight against a far service whose round trip is `round_trip` (0: not yet
// known), within `bound`.
inline std::size_t far_calls_for(std::chrono::nanoseconds round_trip, std::size_t bound) {
    const auto covered = static_cast<std::size_t>(round_trip / kCallCost);
    return std::min(bound, std::max(kFirstRecordCalls, covered));
}

namespace detail {

// A file backed up as far as it goes before the barrier, with what it has to report: results are
// delivered in candidate order once its batch is settled.
struct BatchedFile {
    std::shared_ptr<const ClientBackupCandidate> candidate;
    foundation::Uuid job_file_id;
    FileTotals totals;
    std::uint32_t version = 0;
    std::optional<foundation::Uuid> open_version;  // to complete after the barrier
    std::vector<model::ObjectKey> keys;            // the objects the version needs, written or found
    std::optional<std::string> failure;            // the file already failed with this text
    std::vector<BackupResult> reports;
    ChunkKeyClaims::Kept claims;  // its chunk keys, held until its batch has settled
};

struct JobTotals {
    std::uint64_t files_succeeded = 0, files_failed = 0, total_bytes = 0, uploaded_bytes = 0,
                  deduplicated_bytes = 0;
};

// What a batch's barrier could not make durable, by key.
struct LostObjects {
    std::set<std::string_view> keys;  // views into the barrier's outcome
    std::string reason;

    explicit LostObjects(const ports::BarrierOutcome& barrier) {
        for (const auto& key : barrier.lost) keys.insert(key.as_str());
        if (barrier.error) reason = barrier.error->to_string();
    }
    bool any_of(const BatchedFile& file) const {
        return !keys.empty() && std::any_of(file.keys.begin(), file.keys.end(),
                                            [&](const auto& key) { return keys.contains(key.as_str()); });
    }
};

// A file of a settled batch after the barrier: its version completed at the service (or its failure
// known) and its job file completed. A file fails when any object it needs, whether it wrote it or
// found it, was lost. Returns whether the file succeeded.
template <class E>
bool finish_file(E& env, BatchedFile& done, const LostObjects& lost) {
    namespace bj = api_types::backup_job;
    if (!done.failure && done.open_version) {
        if (lost.any_of(done)) {
            done.failure = lost.reason;
            foundation::log::error(kBackupJobTarget, "File backup failed", {{"error", *done.failure}});
        } else if (auto completed = complete_file_version(env, *done.open_version); !completed) {
            done.failure = completed.error().to_string();
            foundation::log::error(kBackupJobTarget, "File backup failed", {{"error", *done.failure}});
        }
    }
    if (done.failure) {
        complete_job_file(
            env, job_file_completion(done.job_file_id, done.totals, bj::file_status_failed, *done.failure),
            "Failed to mark job file as failed");
        return false;
    }
    complete_job_file(
        env, job_file_completion(done.job_file_id, done.totals, bj::file_status_completed, std::nullopt),
        "Failed to mark job file as completed");
    return true;
}

// Settles a batch after its barrier: each file finished at the service, the files that succeeded
// marked in the local index together, then every file's results delivered in candidate order.
template <class E, class Permits>
void settle_files(BackupResultSender& results, E& env, std::vector<BatchedFile>& batch,
                  const ports::BarrierOutcome& barrier, const BackupJobContext& ctx, JobTotals& totals,
                  foundation::ThreadPool* calls, std::size_t at_once, Permits& permits) {
    namespace br = api_types::backup;
    std::vector<char> succeeded(batch.size(), 0);
    const LostObjects lost(barrier);
    // The files are finished at the service several at once on `calls` (when given, else one after
    // another), each in its own order of calls; what one throws fails the settling as it would on one
    // thread.
    auto finish = [&](std::size_t i) {
        succeeded[i] = permits.with([&] { return finish_file(env, batch[i], lost); });
    };
    if (calls == nullptr) {
        for (std::size_t i = 0; i < batch.size(); ++i) finish(i);
    } else {
        std::mutex thrown_mutex;
        std::exception_ptr thrown;
        calls->for_each_index(at_once, batch.size(), [&](std::size_t i) {
            try {
                finish(i);
            } catch (...) {
                std::lock_guard lock(thrown_mutex);
                if (!thrown) thrown = std::current_exception();
            }
        });
        if (thrown) std::rethrow_exception(thrown);
    }
    std::vector<ports::LocalIndexPort::BackedUpMark> marks;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (succeeded[i])
            marks.push_back({batch[i].candidate->path, static_cast<std::int32_t>(batch[i].version),
                             foundation::Uuid::new_v7()});
    }
    auto marked = port(env.local_index).mark_backed_up_many(ctx.backup_config_id, marks);
    std::size_t mark = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        BatchedFile& done = batch[i];
        for (auto& report : done.reports) detail::report(results, std::move(report));
        const ClientBackupCandidate& candidate = *done.candidate;
        if (!succeeded[i]) {
            detail::report(results, br::FileFailed{candidate.path, *done.failure});
            ++totals.files_failed;
            continue;
        }
        if (!marked || !(*marked)[mark]) {
            const std::string error =
                marked ? AppError::not_found("File not found in local index: " + candidate.path).to_string()
                       : marked.error().to_string();
            foundation::log::error(kBackupJobTarget, "Failed to mark file as backed up in local index",
                                   {{"error", error}});
        }
        ++mark;
        ++totals.files_succeeded;
        totals.total_bytes += done.totals.bytes;
        totals.uploaded_bytes += done.totals.uploaded;
        totals.deduplicated_bytes += done.totals.deduplicated;
        detail::report(results, br::FileCompleted{candidate.path, done.totals.chunks, done.totals.uploaded,
                                                  done.totals.deduplicated});
    }
}

}  // namespace detail

namespace detail {

// How many files and chunks a run keeps in flight: the environment's setting when it has one (0 or
// absent: the machine's core count).
template <class E>
std::size_t backup_parallelism_of(const E& env) {
    if constexpr (requires { env.backup_parallelism; }) {
        return static_cast<std::size_t>(env.backup_parallelism);
    } else {
        return 0;
    }
}

// How many service calls a run keeps in flight: the run's setting, and no more than the files it keeps
// in flight when that is set, so that one file at a time makes its calls in one known order.
template <class E>
std::size_t service_calls_of(const E& env) {
    const std::size_t bound = app_env::service_calls_in_flight_of(env);
    const std::size_t files = backup_parallelism_of(env);
    return files == 0 ? bound : std::min(bound, files);
}

// The run's service calls in flight at once, across the job loop's records, the file threads and the
// settling: within the bound, so that they fit the connections the service client keeps (a call beyond
// them opens and closes a connection of its own).
class CallPermits {
  public:
    explicit CallPermits(std::size_t count) : limit_(count) {}

    // From now on no more than `count` at once; calls already in flight end as they would.
    void set_limit(std::size_t count) {
        {
            std::lock_guard lock(mutex_);
            if (limit_ == count) return;
            limit_ = count;
        }
        freed_.notify_all();
    }

    template <class F>
    decltype(auto) with(F&& calls) {
        {
            // A lock and a condition, not std::counting_semaphore: libstdc++'s spins on sched_yield
            // before it sleeps, and with a far service's hundreds of waiters that spinning took more
            // of the machine than the calls themselves.
            std::unique_lock lock(mutex_);
            freed_.wait(lock, [&] { return in_use_ < limit_; });
            ++in_use_;
        }
        struct Back {
            CallPermits& permits;
            ~Back() {
                {
                    std::lock_guard lock(permits.mutex_);
                    --permits.in_use_;
                }
                permits.freed_.notify_one();
            }
        } back{*this};
        return std::forward<F>(calls)();
    }

  private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t limit_;
    std::size_t in_use_ = 0;
};

// The batches handed over for settling and not yet settled: at most `kMax` wait (one at its barrier,
// one at the service, one ready), so that files done wait in memory only so long.
class BatchesSettling {
  public:
    static constexpr std::size_t kMax = 3;

    // Before a batch is handed over: waits for room.
    void begin() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ < kMax; });
        ++count_;
    }
    // Once every batch handed over is settled: the first failure that kept one from being settled.
    std::optional<std::string> wait_all() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ == 0; });
        return failure_;
    }
    // Runs one step of a batch's settling; what it throws is kept for the run instead of lost with
    // the batch's results.
    template <class F>
    void run_step(F&& step) {
        try {
            step();
        } catch (...) {
            keep_failure(thrown_text());
        }
    }
    // Carried along with one batch: its end counts when the last step lets go of it, however the
    // settling ends.
    class Done {
      public:
        explicit Done(BatchesSettling& owner) : owner_(owner) {}
        Done(const Done&) = delete;
        Done& operator=(const Done&) = delete;
        ~Done() {
            {
                std::lock_guard lock(owner_.mutex_);
                --owner_.count_;
            }
            owner_.changed_.notify_all();
        }

      private:
        BatchesSettling& owner_;
    };

  private:
    void keep_failure(std::string what) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = "Settling backed-up files failed: " + std::move(what);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t count_ = 0;
    std::optional<std::string> failure_;
};

// A file handed to the file threads, and what it came to.
struct FileInFlight {
    BatchedFile done;
    FileRun run;
    bool finished = false;  // under the pipeline's mutex
    // The job loop waits for this file (the oldest handed over): only then does its end, or a chunk of
    // it stored, wake the loop, which would otherwise wake for every file and go back to sleep. Under
    // the pipeline's mutex.
    bool awaited = false;
    // A large file's chunks as they are registered, for reporting them before the file is done; under
    // the pipeline's mutex.
    std::vector<ChunkMeta> stored;
};

}  // namespace detail

// Backs the candidates up under the job, several files at once (each file's service calls in their
// one-file order), and delivers their results in candidate order; then counts every entry the scan
// could not take as a failed file; completes the job, reports Completed, runs the local clean-up
// and reports CleanupCompleted. One storage adaptor serves the whole job. The job-file records are asked
// for ahead, several at once in candidate order, and a file is handed over only once its record and
// every earlier one exist, so that a stop leaves no file begun after it; a record already made for a
// later file is completed as failed with the stop's reason.
// Returns an error only for the failures that stop the job: reading the next candidate, sealing a job
// file's path, recording the job file, building the storage adaptor; the files before the stop are
// finished and settled first.
template <env::BackupEnv E>
Result<void> run_backup_job(BackupResultSender& results, E& env, const DataKey& data_key,
                            const domain::DerivedKeys& keys, CandidateSource& candidates,
                            const api_types::remote_storage::RemoteStorageConfig& storage_config,
                            const BackupJobContext& ctx, const std::vector<ScanError>& not_backed_up = {},
                            const std::function<void()>& before_last_result = {}) {
    namespace br = api_types::backup;
    namespace bj = api_types::backup_job;
    using detail::port;

    detail::JobTotals totals;  // the settling threads' until every batch is settled
    ports::BoxedStoragePort storage;
    ports::BoxedStoragePort shared_storage;  // `storage` as the file threads use it
    std::vector<detail::BatchedFile> batch;
    std::uint64_t batch_bytes = 0;
    auto batch_started = std::chrono::steady_clock::now();
    // Batches are settled in order off the job loop, in two steps on a thread each: the barrier (a
    // filesystem sync can take tens of milliseconds), then the batch's service calls and results. The
    // loop goes on handing files over meanwhile, and one batch's calls overlap the next one's barrier.
    detail::BatchesSettling settling;
    auto settle_env = env.clone_env();
    const std::size_t calls_in_flight = detail::service_calls_of(env);
    // As many as a far service's round trip keeps busy, from what the record calls have shown so far.
    detail::CallPermits permits(far_calls_for({}, calls_in_flight));
    // Whether the service is far: its calls are then made several at once, and otherwise one after
    // another on the thread that needs them, where a hand-over would cost more than the call. The
    // job-file records' calls tell (a running mean, so that one slow call does not decide); until they
    // have, the service counts as far.
    std::atomic<std::int64_t> record_call_ns{0};
    // The quickest record call: the round trip itself, without the waiting that calls in flight add
    // (sizing by the mean would grow the calls with the queue they make).
    std::atomic<std::int64_t> quickest_record_call_ns{0};
    // How many calls to keep in flight when far, from the quickest record call so far.
    auto far_calls = [&] {
        return far_calls_for(
            std::chrono::nanoseconds(quickest_record_call_ns.load(std::memory_order_relaxed)),
            calls_in_flight);
    };
    auto note_record_call = [&](std::chrono::nanoseconds took) {
        const std::int64_t ns = std::max<std::int64_t>(took.count(), 1);
        const std::int64_t mean = record_call_ns.load(std::memory_order_relaxed);
        record_call_ns.store(mean == 0 ? ns : (7 * mean + ns) / 8, std::memory_order_relaxed);
        std::int64_t quickest = quickest_record_call_ns.load(std::memory_order_relaxed);
        while ((quickest == 0 || ns < quickest) &&
               !quickest_record_call_ns.compare_exchange_weak(quickest, ns, std::memory_order_relaxed)) {
        }
        permits.set_limit(far_calls());
    };
    auto far = [&] {
        const std::int64_t mean = record_call_ns.load(std::memory_order_relaxed);
        return mean == 0 || std::chrono::nanoseconds(mean) >= kSlowServiceCall;
    };
    // The job-file records asked for ahead and a settled batch's files at the service share one pool:
    // both only make calls, which the permits bound, so threads beyond the bound would only wait there.
    auto call_env = env.clone_env();
    foundation::ThreadPool calls(calls_in_flight, "qm-backup-calls");
    foundation::ThreadPool settler(1, "qm-backup-settle");
    foundation::ThreadPool barriers(1, "qm-backup-sync");  // hands its batches to `settler`
    auto settle = [&] {
        if (batch.empty()) return;
        settling.begin();
        barriers.submit([&, files = std::move(batch),
                         done = std::make_shared<detail::BatchesSettling::Done>(settling)]() mutable {
            settling.run_step([&] {
                // The barrier covers exactly the objects of this batch's versions: objects that files of
                // later batches wrote meanwhile are theirs to settle.
                std::vector<ports::ObjectKey> keys;
                bool needs_barrier = false;
                for (const auto& f : files) {
                    if (!f.open_version) continue;
                    needs_barrier = true;
                    keys.insert(keys.end(), f.keys.begin(), f.keys.end());
                }
                ports::BarrierOutcome barrier = needs_barrier && shared_storage
                                                    ? shared_storage->flush_objects(keys)
                                                    : ports::BarrierOutcome{};
                if (barrier.error) {
                    foundation::log::error(kBackupJobTarget, "Storage barrier failed",
                                           {{"error", barrier.error->to_string()}});
                }
                settler.submit([&, files = std::move(files), barrier = std::move(barrier),
                                at_once = far() ? far_calls() : 0, done = std::move(done)]() mutable {
                    settling.run_step([&] {
                        detail::settle_files(results, settle_env, files, barrier, ctx, totals,
                                             at_once != 0 ? &calls : nullptr, at_once, permits);
                    });
                });
            });
        });
        batch.clear();
        batch_bytes = 0;
    };

    const BackupFileIds ids{ctx.backup_config_id, ctx.device_id, ctx.storage_id, ctx.user_id};
    // Made with the storage, once the first record's call tells how far the service is: as many file
    // threads as calls in flight against a far one, and against a near one as many as the cores, or as
    // many reads as keep the disk busy when that is more (the compressions still follow the cores).
    std::optional<BackupPipeline> pipeline;
    std::deque<std::shared_ptr<detail::FileInFlight>> in_flight;
    // Small files go to the file threads in groups, backed up one after another by one thread: a
    // hand-over wakes a thread, which costs about as much as backing up a small file.
    std::vector<std::shared_ptr<detail::FileInFlight>> group;
    std::uint64_t group_bytes = 0;
    // Against a service far away a group would keep its files' calls from overlapping: each file then
    // goes on its own.
    auto group_files = [&] { return far() ? std::size_t{1} : kGroupFiles; };
    auto hand_over_group = [&] {
        if (group.empty()) return;
        pipeline->files().submit([file_env = env.clone_env(), &store = *shared_storage, ids, &data_key,
                                  &pipeline = *pipeline, &permits, files = std::move(group)]() mutable {
            for (auto& slot : files) {
                // A file whose backup throws fails with what it threw; the files after it still run.
                try {
                    const bool small = slot->done.candidate->size <= kGroupFileBytes;
                    // A file of several chunks passes them on as they are registered, so that its
                    // progress can be reported while it is backed up.
                    std::function<void(const ChunkMeta&)> on_chunk;
                    if (slot->done.candidate->size > kLiveProgressBytes)
                        on_chunk = [&pipeline, &slot](const ChunkMeta& meta) {
                            bool awaited = false;
                            {
                                std::lock_guard lock(pipeline.mutex);
                                slot->stored.push_back(meta);
                                awaited = slot->awaited;
                            }
                            if (awaited) pipeline.file_finished.notify_one();
                        };
                    auto back_up = [&] {
                        return back_up_file_in_pipeline(file_env, store, *slot->done.candidate, ids, data_key,
                                                        pipeline, on_chunk);
                    };
                    // A large file makes few calls for its time: it does not hold a call's place.
                    slot->run = small ? permits.with(back_up) : back_up();
                } catch (...) {
                    slot->run.failure = detail::thrown_text();
                }
                bool awaited = false;
                {
                    std::lock_guard lock(pipeline.mutex);
                    slot->finished = true;
                    awaited = slot->awaited;
                }
                if (awaited) pipeline.file_finished.notify_one();
            }
        });
        group.clear();
        group_bytes = 0;
    };
    // Takes the oldest file handed over once it is done, in candidate order.
    auto collect_front = [&] {
        hand_over_group();  // the oldest file may be in it
        auto slot = std::move(in_flight.front());
        in_flight.pop_front();
        {
            std::lock_guard lock(pipeline->mutex);
            slot->awaited = true;  // from now on what the file does wakes the loop
        }
        detail::BatchedFile& done = slot->done;
        const ClientBackupCandidate& candidate = *done.candidate;
        detail::FileTotals& file = done.totals;
        auto chunk_result = [&](const ChunkMeta& meta) {
            file.bytes += meta.original_size;
            file.chunks += 1;
            file.uploaded += meta.uploaded_size;
            if (meta.deduplicated) {
                file.deduplicated += meta.original_size;
                file.deduplicated_chunks += 1;
            }
            return br::ChunkUploaded{candidate.path,     meta.chunk_index,  meta.original_size,
                                     meta.uploaded_size, meta.deduplicated, file.bytes,
                                     candidate.size};
        };
        auto finished = [&] {
            std::lock_guard lock(pipeline->mutex);
            return slot->finished;
        };
        // A file of several chunks still under way reports its chunks as they are stored, once every
        // earlier file's results are out: the open batch is settled first, when it is old enough (a file
        // done by then reports with its batch). Its end still comes with its batch, after the barrier, so
        // that no file reads as backed up before its objects are durable.
        std::size_t reported = 0;  // chunks reported as they were stored
        bool live = false;
        if (candidate.size > kLiveProgressBytes && !finished()) {
            if (!batch.empty()) {
                std::unique_lock lock(pipeline->mutex);
                pipeline->file_finished.wait_until(lock, batch_started + kBarrierBatchAge,
                                                   [&] { return slot->finished; });
            }
            if (!finished()) {
                settle();
                batch_started = std::chrono::steady_clock::now();
                // A batch that could not be settled has no results: the run fails, and nothing may
                // follow the gap.
                live = !settling.wait_all();
            }
        }
        if (live) {
            for (auto& report : done.reports) detail::report(results, std::move(report));
            done.reports.clear();
            for (bool over = false; !over;) {
                std::vector<ChunkMeta> fresh;
                {
                    std::unique_lock lock(pipeline->mutex);
                    pipeline->file_finished.wait(
                        lock, [&] { return slot->finished || slot->stored.size() > reported; });
                    fresh.assign(slot->stored.begin() + static_cast<std::ptrdiff_t>(reported),
                                 slot->stored.end());
                    reported = slot->stored.size();
                    over = slot->finished;
                }
                for (const ChunkMeta& meta : fresh) detail::report(results, chunk_result(meta));
            }
        } else {
            std::unique_lock lock(pipeline->mutex);
            pipeline->file_finished.wait(lock, [&] { return slot->finished; });
        }
        for (std::size_t i = reported; i < slot->run.chunks.size(); ++i)
            done.reports.emplace_back(chunk_result(slot->run.chunks[i]));
        std::vector<ChunkMeta>().swap(slot->stored);
        done.claims = std::move(slot->run.claims);
        if (slot->run.failure) {
            done.failure = std::move(slot->run.failure);
            foundation::log::error(kBackupJobTarget, "File backup failed", {{"error", *done.failure}});
        } else {
            done.version = slot->run.version;
            done.open_version = slot->run.open_version;
            done.keys = std::move(slot->run.keys);
        }
        batch_bytes += file.uploaded;
        batch.push_back(std::move(done));
        if (batch.size() >= kBarrierBatchFiles || batch_bytes >= kBarrierBatchBytes ||
            std::chrono::steady_clock::now() - batch_started >= kBarrierBatchAge) {
            settle();
            batch_started = std::chrono::steady_clock::now();
        }
    };
    // Before a stop: the files already handed over finish and are settled. Returns why a batch could
    // not be settled, if one could not.
    auto finish_in_flight = [&] {
        while (!in_flight.empty()) collect_front();
        settle();
        return settling.wait_all();
    };

    // Job-file records are asked for ahead of the hand-over, in candidate order, so that their calls
    // overlap; a file is handed over once its own record exists and every earlier one was made.
    struct Ahead {
        std::shared_ptr<const ClientBackupCandidate> candidate;  // none: reading the next candidate failed
        std::optional<AppError> stop;                            // the candidate cannot be recorded
        std::future<ports::api::ApiResult<bj::CreateBackupJobFileResponse>> record;
    };
    std::deque<Ahead> ahead;
    bool all_pulled = false;
    auto record_ahead = [&] {
        // Until a record call has answered, only the first round (`kFirstRecordCalls`): against a near
        // service the run then goes on one call at a time, and connections opened for the whole bound
        // would cost more than its files.
        const std::size_t limit = !far() ? 1 : far_calls();
        while (!all_pulled && ahead.size() < limit) {
            auto pulled = candidates.next();
            if (!pulled) {
                ahead.push_back({nullptr, std::move(pulled.error()), {}});
                all_pulled = true;
                break;
            }
            if (!*pulled) {
                all_pulled = true;
                break;
            }
            Ahead next{std::make_shared<const ClientBackupCandidate>(std::move(**pulled)), std::nullopt, {}};
            auto request = backup_config::encrypt_create_job_file_request(ctx.job_id, next.candidate->path,
                                                                          next.candidate->size, keys);
            if (!request) {
                next.stop = std::move(request.error());
                ahead.push_back(std::move(next));
                all_pulled = true;
                break;
            }
            std::packaged_task<ports::api::ApiResult<bj::CreateBackupJobFileResponse>()> call(
                [&, request = std::move(*request)]() mutable {
                    return permits.with([&] {
                        const auto began = std::chrono::steady_clock::now();
                        auto made = port(call_env.backup_job_api).create_job_file(std::move(request));
                        note_record_call(std::chrono::steady_clock::now() - began);
                        return made;
                    });
                });
            next.record = call.get_future();
            if (far())
                calls.submit(std::move(call));
            else
                call();
            ahead.push_back(std::move(next));
        }
    };
    // After a stop: the records already made for later files are completed as failed with the stop's
    // reason rather than left pending; those files are never begun.
    auto release_ahead = [&](const std::string& reason) {
        std::vector<foundation::Uuid> made;
        for (auto& later : ahead) {
            if (!later.record.valid()) continue;
            if (auto record = later.record.get()) made.push_back(record->id);
        }
        ahead.clear();
        calls.for_each_index(made.size(), [&](std::size_t i) {
            detail::complete_job_file(
                call_env, detail::job_file_completion(made[i], {}, bj::file_status_failed, reason),
                "Failed to mark job file as failed");
        });
    };
    auto stop = [&](std::optional<BackupResult> started, AppError error) -> Result<void> {
        finish_in_flight();
        if (started) detail::report(results, std::move(*started));
        release_ahead(error.to_string());
        return fail(std::move(error));
    };

    for (;;) {
        record_ahead();
        if (ahead.empty()) break;
        Ahead next = std::move(ahead.front());
        ahead.pop_front();
        if (!next.candidate) return stop(std::nullopt, std::move(*next.stop));
        const ClientBackupCandidate& candidate = *next.candidate;
        detail::BatchedFile done;
        done.candidate = next.candidate;
        done.reports.emplace_back(br::FileStarted{candidate.path, candidate.size, candidate.version});
        if (next.stop) return stop(std::move(done.reports.front()), std::move(*next.stop));
        // Files ready for the file threads do not wait for this record's call.
        if (next.record.wait_for(std::chrono::seconds(0)) != std::future_status::ready) hand_over_group();
        auto job_file = next.record.get();
        if (!job_file)
            return stop(std::move(done.reports.front()), from_api_client_error(std::move(job_file.error())));
        done.job_file_id = job_file->id;

        if (!storage) {
            auto built = detail::chunk_storage_for(env, storage_config, ctx.storage_id);
            if (!built) {
                const std::string text = built.error().to_string();
                foundation::log::error(kBackupJobTarget,
                                       "Storage adaptor creation failed — marking job file as failed",
                                       {{"error", text}});
                detail::complete_job_file(
                    env, detail::job_file_completion(done.job_file_id, {}, bj::file_status_failed, text), "",
                    false);
                return stop(std::move(done.reports.front()), std::move(built.error()));
            }
            storage = std::move(*built);
            storage->defer_durability();
            pipeline.emplace(detail::backup_parallelism_of(env), far() ? far_calls() : 0);
            shared_storage =
                storage->concurrent()
                    ? detail::borrow(*storage)
                    : ports::BoxedStoragePort(std::make_unique<ports::SerializedStorage>(*storage));
        }

        while (in_flight.size() >= pipeline->parallelism() * kGroupFiles) collect_front();
        auto slot = std::make_shared<detail::FileInFlight>();
        slot->done = std::move(done);
        in_flight.push_back(slot);
        const bool small = candidate.size <= kGroupFileBytes;
        if (!small) hand_over_group();  // a large file goes alone, after the group before it
        group.push_back(std::move(slot));
        group_bytes += candidate.size;
        if (!small || group.size() >= group_files() || group_bytes >= kGroupBytes) hand_over_group();
    }
    // The files of a batch that could not be settled have no results: the run cannot be reported done.
    if (auto unsettled = finish_in_flight()) return fail(AppError::internal(std::move(*unsettled)));

    for (const ScanError& skipped : not_backed_up) {
        detail::report_not_backed_up(results, env, keys, ctx.job_id, skipped);
        ++totals.files_failed;
    }

    bj::CompleteBackupJobRequest completion{ctx.job_id, std::string(bj::job_status_completed), std::nullopt};
    if (totals.files_failed > 0) {
        completion.status = bj::job_status_completed_with_errors;
        completion.error_message = bj::files_failed_message(totals.files_failed);
    }
    if (auto completed = port(env.backup_job_api).complete_job(std::move(completion)); !completed) {
        foundation::log::error(kBackupJobTarget, "Failed to mark backup job as completed",
                               {{"job_id", ctx.job_id}, {"error", completed.error().to_string()}});
    }
    detail::report(results, br::Completed{totals.files_succeeded, totals.total_bytes, totals.uploaded_bytes,
                                          totals.deduplicated_bytes});

    const auto [files_deleted, bytes_freed] = run_local_cleanup(env, keys, ctx.backup_config_id, ctx.job_id,
                                                                ctx.cleanup_type, ctx.source_directory);
    if (before_last_result) before_last_result();
    detail::report(results, br::CleanupCompleted{files_deleted, bytes_freed});
    return {};
}

// The same over candidates already in hand.
template <env::BackupEnv E>
Result<void> run_backup_job(BackupResultSender& results, E& env, const DataKey& data_key,
                            const domain::DerivedKeys& keys, std::vector<ClientBackupCandidate> candidates,
                            const api_types::remote_storage::RemoteStorageConfig& storage_config,
                            const BackupJobContext& ctx, const std::vector<ScanError>& not_backed_up = {},
                            const std::function<void()>& before_last_result = {}) {
    ListedCandidates listed(std::move(candidates));
    return run_backup_job(results, env, data_key, keys, listed, storage_config, ctx, not_backed_up,
                          before_last_result);
}

// Loads and opens the configuration and its storage, scans the source folder, chooses the candidates,
// creates the job and hands it to the job loop. A failure after the job exists completes it as "failed".
template <env::BackupEnv E>
Result<void> run_backup(BackupResultSender& results, E& env, const DataKey& data_key,
                        const domain::DerivedKeys& keys, const foundation::Uuid& device_id,
                        const foundation::Uuid& backup_config_id,
                        const std::function<void()>& before_last_result = {}) {
    namespace br = api_types::backup;
    namespace bj = api_types::backup_job;
    using detail::port;

    auto fetched = port(env.backup_config_api).get_by_id(backup_config_id);
    if (!fetched) return fail(from_api_client_error(std::move(fetched.error())));
    auto config = backup_config::decrypt_backup_config(std::move(fetched->config), keys.metadata_key.bytes());
    if (!config) return fail(std::move(config.error()));

    auto storage_record =
        port(env.remote_storage_api)
            .get_by_id(api_types::remote_storage::GetRemoteStorageRequest{config->storage_id});
    if (!storage_record) return fail(from_api_client_error(std::move(storage_record.error())));
    auto storage_config = quillmere_core::adapters::storage::open_storage_settings(
        storage_record->storage.config, data_key.bytes());
    if (!storage_config) return fail(std::move(storage_config.error()));

    detail::report(results, br::ConfigLoaded{backup_config_id, config->storage_id});

    // The path is scanned exactly as stored: no "~" expansion here.
    ScanOptions options{config->exclusion_config.entries, true, {}};
    if (const auto* local = std::get_if<api_types::remote_storage::LocalFilesystemConfig>(&*storage_config))
        options.never_back_up.emplace_back(local->root_path);
    auto scan = sync_filesystem_to_index(port(env.local_index), keys, backup_config_id,
                                         std::filesystem::path(config->source_directory), options);
    if (!scan) return fail(std::move(scan.error()));
    detail::report(results, br::IndexUpdated{scan->new_files + scan->modified, scan->errors.size()});

    auto chosen = count_backup_candidates(port(env.local_index), backup_config_id, config->source_directory);
    if (!chosen) return fail(std::move(chosen.error()));
    detail::report(results, br::CandidatesFound{chosen->files, chosen->bytes});

    // Entries the scan could not take still make a job, so that the run ends with errors rather than as
    // a success.
    if (chosen->files == 0 && scan->not_backed_up.empty()) {
        if (before_last_result) before_last_result();
        detail::report(results, br::Completed{0, 0, 0, 0});
        return {};
    }

    auto job = port(env.backup_job_api)
                   .create_job(bj::CreateBackupJobRequest{backup_config_id, foundation::time::now()});
    if (!job) return fail(from_api_client_error(std::move(job.error())));
    const foundation::Uuid job_id = job->id;
    foundation::log::info(kBackupJobTarget, "Created new backup job", {{"job_id", job_id}});

    const BackupJobContext ctx{device_id,
                               backup_config_id,
                               job_id,
                               config->storage_id,
                               config->user_id,
                               config->cleanup_type,
                               config->source_directory};
    IndexCandidates candidates(port(env.local_index), backup_config_id, config->source_directory);
    // What the job loop throws fails the job like any failure, so that it does not stay open.
    auto ran = [&]() -> Result<void> {
        try {
            return run_backup_job(results, env, data_key, keys, candidates, *storage_config, ctx,
                                  scan->not_backed_up, before_last_result);
        } catch (...) {
            return fail(AppError::internal(detail::thrown_text()));
        }
    }();
    if (ran) return {};

    const std::string text = ran.error().to_string();
    foundation::log::error(kBackupJobTarget, "Backup job failed — marking as failed in DB",
                           {{"job_id", job_id}, {"error", text}});
    auto marked =
        port(env.backup_job_api)
            .complete_job(bj::CompleteBackupJobRequest{job_id, std::string(bj::job_status_failed), text});
    if (!marked) {
        foundation::log::error(kBackupJobTarget, "Failed to mark backup job as failed in DB",
                               {{"job_id", job_id}, {"error", marked.error().to_string()}});
    }
    return fail(std::move(ran.error()));
}

namespace detail {

template <class E>
void run_backup_task(E& env, const DataKey& data_key, const domain::DerivedKeys& keys,
                     const foundation::Uuid& device_id, const foundation::Uuid& backup_config_id,
                     BackupResultSender& results) {
    Result<void> outcome;
    if (auto claim = ConfigRunClaim::take(backup_config_id); !claim) {
        outcome = fail(AppError::validation(std::string(kBackupAlreadyRunningMessage)));
    } else {
        // Garbage collection of this process waits for the run, and the run for a collection.
        auto lock = lock_for_backup();
        foundation::log::Span span(kBackupJobTarget, "run_backup",
                                   {{"device_id", device_id}, {"config_id", backup_config_id}});
        // Whoever sees the run's last result may start the configuration again at once: its claim goes
        // first, not after the run's threads are wound down. A throw still ends the run with `Failed`:
        // a channel that just closed would leave its reader guessing.
        try {
            outcome =
                run_backup(results, env, data_key, keys, device_id, backup_config_id, [&] { claim.reset(); });
        } catch (...) {
            outcome = fail(AppError::internal(thrown_text()));
        }
    }
    if (outcome) return;

    const AppError& error = outcome.error();
    foundation::log::error(kBackupJobTarget, "Backup failed",
                           {{"config_id", backup_config_id}, {"error", error.to_string()}});
    if (error.kind() == AppError::Kind::AuthTokenExpired && error.storage_id()) {
        namespace rs = api_types::remote_storage;
        auto marked = port(env.remote_storage_api)
                          .update_status(rs::UpdateRemoteStorageStatusRequest{
                              *error.storage_id(), rs::RemoteStorageStatus::AuthTokenExpired});
        if (!marked) {
            foundation::log::error(
                kBackupJobTarget, "Failed to mark storage as AuthTokenExpired",
                {{"storage_id", *error.storage_id()}, {"error", marked.error().to_string()}});
        }
    }
    if (!results.send(api_types::backup::Failed{error.to_string(), std::nullopt})) {
        foundation::log::error(kBackupJobTarget,
                               "Backup result channel closed — UI may not receive failure notification",
                               {{"config_id", backup_config_id}});
    }
}

}  // namespace detail

// A run's outcome: `Completed` or `Failed`. A channel that closes without one is read as this failure.
inline bool is_outcome(const api_types::backup::BackupResult& result) {
    return std::holds_alternative<api_types::backup::Completed>(result) ||
           std::holds_alternative<api_types::backup::Failed>(result);
}
inline constexpr std::string_view kBackupEndedWithoutOutcome = "The backup ended without an outcome";

// Starts one backup run as a detached task and returns at once the receiver of its results (capacity
// 32). The channel closes after the run's last result. The task owns its copies of the keys and wipes
// them when it ends.
template <env::BackupEnv E>
BackupResultReceiver start_backup(E env, DataKey data_key, domain::DerivedKeys keys,
                                  foundation::Uuid device_id, foundation::Uuid backup_config_id) {
    auto [sender, receiver] = foundation::make_channel<BackupResult>(kBackupResultCapacity);
    BackupResultSender fallback = sender;
    auto started = foundation::spawn_detached(
        "qm-backup", [env = std::move(env), data_key = std::move(data_key), keys = std::move(keys), device_id,
                      backup_config_id, tx = std::move(sender)]() mutable {
            BackupResultSender results = std::move(tx);
            detail::run_backup_task(env, data_key, keys, device_id, backup_config_id, results);
            // What the run held goes back before it reports its end: it may be hours until the next.
            adapters::ZstdCompressor::release_idle_contexts();
            foundation::memory::release_free_memory();
        });
    if (!started) {
        const AppError error = AppError::from_io(started.error());
        foundation::log::error(kBackupJobTarget, "Backup failed",
                               {{"config_id", backup_config_id}, {"error", error.to_string()}});
        fallback.send(api_types::backup::Failed{error.to_string(), std::nullopt});
    }
    return std::move(receiver);
}

}  // namespace quillmere_core::applications::backup
