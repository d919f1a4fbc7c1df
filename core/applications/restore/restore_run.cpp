/*
 * Keeps a job's file records moving through two queues under one bound on calls. Records are
 * created ahead in plan order and taken from the front, one per file; each file's completion then
 * joins the second queue, which is emptied as answers arrive, or by waiting at the end or after a
 * failure.
 */
#include "core/applications/restore/restore_run.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <string_view>

namespace quillmere_core::applications::restore {

std::string storage_type_text(const api_types::remote_storage::RemoteStorageConfig& config) {
    // The order must match the alternatives of the config variant, as index() picks the name; an
    // added alternative without a name here would read past the array.
    static constexpr std::string_view names[] = {"S3", "GoogleDrive", "LocalFilesystem", "Sftp", "OneDrive"};
    return std::string(names[config.index()]);
}

}  // namespace quillmere_core::applications::restore

#include "core/app_env/app_env.hpp"

namespace quillmere_core::applications::restore {

// The program's environment; instantiated here so the engine is compiled against it once.
template foundation::Receiver<RestoreResult> start_restore<app_env::AppEnv>(
    app_env::AppEnv, std::span<const std::uint8_t, 32>, foundation::Uuid, std::vector<RestoreFileSelection>,
    RestoreTarget, OverwriteBehavior, RestoreRunOptions);

}  // namespace quillmere_core::applications::restore

namespace quillmere_core::applications::restore::detail {

namespace rj = api_types::restore_job;

void JobFileRecords::settle_answered() {
    // Stops at the first unanswered completion, so answered ones behind it still count as in
    // flight.
    while (!completing_.empty() && completing_.front().ready()) {
        completing_.front().get();
        completing_.pop_front();
    }
}

void JobFileRecords::create_ahead(std::size_t count, const std::function<Request(std::size_t)>& request) {
    // A bound of 0 would return before asking for anything, and take_created would then find an
    // empty queue.
    const std::size_t bound = std::max<std::size_t>(1, calls_.bound());
    while (asked_ < count) {
        settle_answered();
        // With a bound of 2, one record ahead and one open completion return at once, as the next
        // file has its record; two open completions and no record wait for the older one.
        if (in_flight() >= bound) {
            // Records ahead are not worth waiting for; an answer to a completion is.
            if (completing_.empty() || !creating_.empty()) return;
            completing_.front().get();
            completing_.pop_front();
        }
        auto made = request(asked_++);
        if (!made) {
            // The error takes the file's place in the queue, so take_created hands it to that very
            // file and the later ones stay aligned.
            creating_.emplace_back(Result<foundation::Uuid>(std::unexpected(std::move(made.error()))));
            continue;
        }
        creating_.push_back(calls_.submit(
            ServiceCalls::Kind::JobFileCreated, [&jobs = jobs_, request = std::move(*made)]() mutable {
                auto created = jobs.create_job_file(std::move(request));
                if (!created)
                    return Result<foundation::Uuid>(
                        std::unexpected(to_app_error(std::move(created.error()))));
                return Result<foundation::Uuid>(created->id);
            }));
    }
}

Result<foundation::Uuid> JobFileRecords::take_created() {
    if (creating_.empty()) return fail(AppError::internal("no job file record was asked for"));
    auto created = creating_.front().get();
    creating_.pop_front();
    return created;
}

// The message is kept as a view until the call runs, possibly on another thread, so it must
// outlive that call; the callers pass literals.
void JobFileRecords::complete(rj::CompleteRestoreJobFileRequest request, std::string_view failure_message) {
    completing_.push_back(
        calls_.submit(ServiceCalls::Kind::JobFileCompleted,
                      [&jobs = jobs_, request = std::move(request), failure_message]() mutable {
                          complete_file_or_log(jobs, std::move(request), failure_message);
                          return std::monostate{};
                      }));
}

void JobFileRecords::abandon(const std::string& reason) {
    std::size_t completed = 0;
    while (!creating_.empty()) {
        // A creation that failed left no record id, so there is nothing to complete for it.
        if (auto id = take_created()) {
            complete({*id, 0, 0, std::string(rj::file_status_failed), std::nullopt, reason},
                     "Failed to mark restore job file as failed");
            ++completed;
        }
    }
    if (completed != 0) {
        foundation::log::info(kRestoreJobTarget, "Job files recorded ahead of a failure completed as failed",
                              {{"job_files", completed}});
    }
    // Waiting here lets the caller fail the job after its files' completions have been answered.
    drain();
}

void JobFileRecords::drain() {
    while (!completing_.empty()) {
        completing_.front().get();
        completing_.pop_front();
    }
}

}  // namespace quillmere_core::applications::restore::detail
