#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api_types/backup.hpp"
#include "api_types/backup_config.hpp"
#include "api_types/backup_job.hpp"
#include "api_types/remote_storage.hpp"
#include "core/adapters/aes_gcm_encryptor.hpp"
#include "core/adapters/storage/storage_factory.hpp"
#include "core/applications/backup/backup_candidates.hpp"
#include "core/applications/backup/backup_config/backup_config.hpp"
#include "core/applications/backup/backup_file.hpp"
#include "core/applications/backup/backup_lock.hpp"
#include "core/applications/backup/backup_types.hpp"
#include "core/applications/backup/cleanup.hpp"
#include "core/applications/backup/engine_support.hpp"
#include "core/applications/backup/env.hpp"
#include "core/applications/backup/filesystem_scan.hpp"
#include "core/domain/derived_keys.hpp"
#include "core/domain/error.hpp"
#include "core/model/base.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/json/codec.hpp"
#include "foundation/log/log.hpp"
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

// An entry the scan could not take (its name is not text) failed for this run like a file that could
// not be read: recorded as a failed job file under the folder that holds it, and reported.
template <class E>
void report_skipped_name(BackupResultSender& results, E& env, const domain::DerivedKeys& keys,
                         const foundation::Uuid& job_id, const ScanError& skipped) {
    foundation::log::error(kBackupJobTarget, "Entry skipped by the scan counted as a failed file",
                           {{"folder", skipped.path}});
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
                               {{"folder", skipped.path}});
    report(results, br::FileFailed{skipped.path, skipped.message});
}

}  // namespace detail

// Files whose chunks have all gone through wait in a batch until one storage barrier makes their
// objects durable; only then is the service told their versions are complete. A batch is settled at
// these bounds, before a stop and at the end.
inline constexpr std::size_t kBarrierBatchFiles = 1024;
inline constexpr std::uint64_t kBarrierBatchBytes = 256ull << 20;
inline constexpr std::chrono::milliseconds kBarrierBatchAge{2000};

namespace detail {

// A file backed up as far as it goes before the barrier, with what it has to report: results are
// delivered in candidate order once its batch is settled.
struct BatchedFile {
    const ClientBackupCandidate* candidate = nullptr;
    foundation::Uuid job_file_id;
    FileTotals totals;
    std::uint32_t version = 0;
    std::optional<foundation::Uuid> open_version;  // to complete after the barrier
    std::optional<std::string> failure;            // the file already failed with this text
    std::vector<BackupResult> reports;
};

struct JobTotals {
    std::uint64_t files_succeeded = 0, files_failed = 0, total_bytes = 0, uploaded_bytes = 0,
                  deduplicated_bytes = 0;
};

template <class E>
void settle_file(BackupResultSender& results, E& env, BatchedFile& done, const Result<void>& barrier,
                 const BackupJobContext& ctx, JobTotals& totals) {
    namespace br = api_types::backup;
    namespace bj = api_types::backup_job;
    std::optional<std::string> failure = std::move(done.failure);
    if (!failure && done.open_version) {
        if (!barrier) {
            failure = barrier.error().to_string();
            foundation::log::error(kBackupJobTarget, "File backup failed", {{"error", *failure}});
        } else if (auto completed = complete_file_version(env, *done.open_version); !completed) {
            failure = completed.error().to_string();
            foundation::log::error(kBackupJobTarget, "File backup failed", {{"error", *failure}});
        }
    }
    for (auto& report : done.reports) detail::report(results, std::move(report));
    const ClientBackupCandidate& candidate = *done.candidate;
    if (failure) {
        complete_job_file(
            env, job_file_completion(done.job_file_id, done.totals, bj::file_status_failed, *failure),
            "Failed to mark job file as failed");
        detail::report(results, br::FileFailed{candidate.path, *failure});
        ++totals.files_failed;
        return;
    }
    complete_job_file(
        env, job_file_completion(done.job_file_id, done.totals, bj::file_status_completed, std::nullopt),
        "Failed to mark job file as completed");
    auto marked = port(env.local_index)
                      .mark_backed_up(ctx.backup_config_id, candidate.path,
                                      static_cast<std::int32_t>(done.version), foundation::Uuid::new_v7());
    if (!marked) {
        foundation::log::error(kBackupJobTarget, "Failed to mark file as backed up in local index",
                               {{"error", marked.error().to_string()}});
    }
    ++totals.files_succeeded;
    totals.total_bytes += done.totals.bytes;
    totals.uploaded_bytes += done.totals.uploaded;
    totals.deduplicated_bytes += done.totals.deduplicated;
    detail::report(results, br::FileCompleted{candidate.path, done.totals.chunks, done.totals.uploaded,
                                              done.totals.deduplicated});
}

}  // namespace detail

// Backs the candidates up one after another under the job, then counts every entry the scan skipped
// for its name as a failed file; completes the job, reports Completed, runs the local clean-up and
// reports CleanupCompleted. One storage adaptor serves the whole job. Returns an error only for the
// three failures that stop the job: sealing a job file's path, recording the job file, building the
// storage adaptor; the files before the stop are settled first.
template <env::BackupEnv E>
Result<void> run_backup_job(BackupResultSender& results, E& env, const DataKey& data_key,
                            const domain::DerivedKeys& keys, std::vector<ClientBackupCandidate> candidates,
                            const api_types::remote_storage::RemoteStorageConfig& storage_config,
                            const BackupJobContext& ctx, const std::vector<ScanError>& skipped_names = {}) {
    namespace br = api_types::backup;
    namespace bj = api_types::backup_job;
    using detail::port;

    detail::JobTotals totals;
    ports::BoxedStoragePort storage;
    std::vector<detail::BatchedFile> batch;
    std::uint64_t batch_bytes = 0;
    auto batch_started = std::chrono::steady_clock::now();
    auto settle = [&] {
        if (batch.empty()) return;
        const bool needs_barrier =
            std::any_of(batch.begin(), batch.end(), [](const auto& f) { return f.open_version.has_value(); });
        Result<void> barrier = needs_barrier && storage ? storage->flush() : Result<void>{};
        if (!barrier) {
            foundation::log::error(kBackupJobTarget, "Storage barrier failed",
                                   {{"error", barrier.error().to_string()}});
        }
        for (auto& done : batch) detail::settle_file(results, env, done, barrier, ctx, totals);
        batch.clear();
        batch_bytes = 0;
    };

    for (const ClientBackupCandidate& candidate : candidates) {
        detail::BatchedFile done;
        done.candidate = &candidate;
        done.reports.emplace_back(br::FileStarted{candidate.path, candidate.size, candidate.version});

        auto job_file_request =
            backup_config::encrypt_create_job_file_request(ctx.job_id, candidate.path, candidate.size, keys);
        if (!job_file_request) {
            settle();
            detail::report(results, std::move(done.reports.front()));
            return fail(std::move(job_file_request.error()));
        }
        auto job_file = port(env.backup_job_api).create_job_file(std::move(*job_file_request));
        if (!job_file) {
            settle();
            detail::report(results, std::move(done.reports.front()));
            return fail(from_api_client_error(std::move(job_file.error())));
        }
        done.job_file_id = job_file->id;

        if (!storage) {
            auto built = detail::chunk_storage_for(env, storage_config, ctx.storage_id);
            if (!built) {
                const std::string text = built.error().to_string();
                foundation::log::error(kBackupJobTarget,
                                       "Storage adaptor creation failed — marking job file as failed",
                                       {{"error", text}});
                settle();
                detail::report(results, std::move(done.reports.front()));
                detail::complete_job_file(
                    env, detail::job_file_completion(done.job_file_id, {}, bj::file_status_failed, text), "",
                    false);
                return fail(std::move(built.error()));
            }
            storage = std::move(*built);
            storage->defer_durability();
        }

        auto outcome = std::make_shared<FileBackupOutcome>();
        outcome->leave_version_open = true;
        auto chunk_results =
            backup_file(env.clone_env(), detail::borrow(*storage), candidate, ctx.backup_config_id,
                        ctx.device_id, ctx.storage_id, ctx.user_id, data_key, outcome);
        detail::FileTotals& file = done.totals;
        while (auto item = chunk_results.recv()) {
            if (!item->has_value()) {
                done.failure = item->error().to_string();
                break;
            }
            const ChunkMeta& meta = **item;
            file.bytes += meta.original_size;
            file.chunks += 1;
            file.uploaded += meta.uploaded_size;
            if (meta.deduplicated) {
                file.deduplicated += meta.original_size;
                file.deduplicated_chunks += 1;
            }
            done.reports.emplace_back(br::ChunkUploaded{candidate.path, meta.chunk_index, meta.original_size,
                                                        meta.uploaded_size, meta.deduplicated, file.bytes,
                                                        candidate.size});
        }
        // Whatever the file's task still sends is discarded, but the task may still be writing or
        // registering a chunk: nothing may go on (nor the run end and let a collection in) before it has.
        chunk_results.close_and_wait();
        if (done.failure) {
            foundation::log::error(kBackupJobTarget, "File backup failed", {{"error", *done.failure}});
        } else {
            done.version = outcome->version.load();
            done.open_version = outcome->open_version;
        }
        batch_bytes += file.uploaded;
        batch.push_back(std::move(done));
        if (batch.size() >= kBarrierBatchFiles || batch_bytes >= kBarrierBatchBytes ||
            std::chrono::steady_clock::now() - batch_started >= kBarrierBatchAge) {
            settle();
            batch_started = std::chrono::steady_clock::now();
        }
    }
    settle();

    for (const ScanError& skipped : skipped_names) {
        detail::report_skipped_name(results, env, keys, ctx.job_id, skipped);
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
    detail::report(results, br::CleanupCompleted{files_deleted, bytes_freed});
    return {};
}

// Loads and opens the configuration and its storage, scans the source folder, chooses the candidates,
// creates the job and hands it to the job loop. A failure after the job exists completes it as "failed".
template <env::BackupEnv E>
Result<void> run_backup(BackupResultSender& results, E& env, const DataKey& data_key,
                        const domain::DerivedKeys& keys, const foundation::Uuid& device_id,
                        const foundation::Uuid& backup_config_id) {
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
    ScanOptions options{config->exclusion_config.entries, true};
    auto scan = sync_filesystem_to_index(port(env.local_index), keys, backup_config_id,
                                         std::filesystem::path(config->source_directory), options);
    if (!scan) return fail(std::move(scan.error()));
    detail::report(results, br::IndexUpdated{scan->new_files + scan->modified, scan->errors.size()});

    auto candidates =
        find_backup_candidates(port(env.local_index), backup_config_id, config->source_directory);
    if (!candidates) return fail(std::move(candidates.error()));
    std::uint64_t candidate_bytes = 0;
    for (const auto& c : *candidates) candidate_bytes += c.size;
    detail::report(results, br::CandidatesFound{candidates->size(), candidate_bytes});

    // Skipped names still make a job, so that the run ends with errors rather than as a success.
    if (candidates->empty() && scan->skipped_names.empty()) {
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
    auto ran = run_backup_job(results, env, data_key, keys, std::move(*candidates), *storage_config, ctx,
                              scan->skipped_names);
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
    {
        // Garbage collection of this process waits for the run, and the run for a collection.
        auto lock = lock_for_backup();
        foundation::log::Span span(kBackupJobTarget, "run_backup",
                                   {{"device_id", device_id}, {"config_id", backup_config_id}});
        outcome = run_backup(results, env, data_key, keys, device_id, backup_config_id);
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
