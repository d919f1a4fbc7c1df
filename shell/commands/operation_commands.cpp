/*
 * Bodies of the page's commands for job history, backup configurations, the bin and garbage
 * collection, and their registration in the command table. Many are a single service call whose
 * answer or error is handed on by one helper. Job details, new configurations and garbage
 * collection also need a key: they take it from the shared state and answer "Encryption not
 * unlocked." when its slot is empty. Where that check stands differs: details fetch the job first,
 * the other two check before they do any work.
 */
#include "shell/commands/operation_commands.hpp"

#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/applications/backup/backup_config/backup_config.hpp"
#include "core/applications/config/tasks.hpp"
#include "core/applications/gc/application.hpp"
#include "foundation/log/log.hpp"
#include "shell/app_handle.hpp"
#include "shell/dispatcher/commands.hpp"

namespace shell::commands {

namespace {

namespace log = foundation::log;
namespace bj = api_types::backup_job;
namespace rj = api_types::restore_job;
namespace rfv = api_types::remote_file_version;
namespace sealing = quillmere_core::applications::backup::backup_config;

// Sent to the page as it stands, and compared literally by the tests.
constexpr std::string_view kNotUnlocked = "Encryption not unlocked.";

// One service call whose answer goes to the page as it came; a failure keeps the service's kind.
template <class T>
error::CommandResult<T> passed(quillmere_core::ports::api::ApiResult<T> answer) {
    if (!answer) return std::unexpected(error::CommandError::from(std::move(answer.error())));
    // A void answer holds no value to move out, so the other branch must be dropped at compile
    // time for such calls.
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*answer);
    }
}

// The same unwrapping for results of the core's own functions; the overload of CommandError::from
// follows from the error's type.
template <class T>
error::CommandResult<T> converted(quillmere_core::Result<T> outcome) {
    if (!outcome) return std::unexpected(error::CommandError::from(std::move(outcome.error())));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*outcome);
    }
}

// Dereferences without a check: the environment must be in the state before a command runs.
const quillmere_core::app_env::AppEnv& env_of(const state::AppState& state) {
    return *state.env;
}

// A job fetched, then its file names opened with the metadata key, which is copied out only once the
// job is here; the first name that does not open fails the whole answer.
template <class Response, class Fetched, class Open>
error::CommandResult<Response> opened_job(state::AppState& state, Fetched fetched, Open open) {
    // The service's refusal is looked at before the keys, so an unknown job answers "not_found"
    // even while locked; the missing keys are reported only for a job that exists.
    if (!fetched) return std::unexpected(error::CommandError::from(std::move(fetched.error())));
    const auto keys = state.derived_keys->get();
    if (!keys) return std::unexpected(error::CommandError::from(kNotUnlocked));
    // The job is moved into open, which gives back a new one with readable names or an error;
    // fetched->job must not be used after this.
    auto job = open(std::move(fetched->job), keys->metadata_key.bytes());
    if (!job) return std::unexpected(error::CommandError::from(std::move(job.error())));
    return Response{std::move(*job)};
}

}  // namespace

// ---- job history ----

error::CommandResult<bj::ListBackupJobsResponse> list_backup_jobs(state::AppState& state,
                                                                  bj::ListBackupJobsRequest request) {
    // No key is asked for here or in the plain history calls below, so they also work while
    // locked.
    return passed(env_of(state).backup_job_api.list_jobs(std::move(request)));
}

error::CommandResult<rj::ListRestoreJobsResponse> list_restore_jobs(state::AppState& state,
                                                                    rj::ListRestoreJobsRequest request) {
    return passed(env_of(state).restore_job_api.list_jobs(std::move(request)));
}

error::CommandResult<bj::GetLatestBackupJobResponse> get_latest_backup_job(state::AppState& state) {
    return passed(env_of(state).backup_job_api.get_latest_job());
}

error::CommandResult<rj::GetLatestRestoreJobResponse> get_latest_restore_job(state::AppState& state) {
    return passed(env_of(state).restore_job_api.get_latest_job());
}

error::CommandResult<bj::GetResumableBackupJobResponse> get_resumable_job_for_config(
    state::AppState& state, bj::GetResumableBackupJobRequest request) {
    return passed(env_of(state).backup_job_api.get_resumable_job(std::move(request)));
}

error::CommandResult<bj::AbandonStaleJobsResponse> abandon_stale_backup_jobs(state::AppState& state) {
    // Kept in a local so that the count can be logged before the answer is returned. A count of 0
    // is logged too; a failure is passed on without a line from here.
    auto answer = passed(env_of(state).backup_job_api.abandon_stale_jobs());
    if (answer)
        log::info(kOperationsTarget, fmt::format("Abandoned {} stale backup job(s)", answer->count),
                  {{"count", answer->count}});
    return answer;
}

error::CommandResult<bj::DecryptedBackupJobDetailResponse> get_backup_job_detail(
    state::AppState& state, bj::GetBackupJobDetailRequest request) {
    // The service call is an argument, so it has finished before opened_job looks at the keys. The
    // response type is spelled out because it cannot be deduced from the arguments; the lambda
    // supplies the decryption for this kind of job.
    return opened_job<bj::DecryptedBackupJobDetailResponse>(
        state, env_of(state).backup_job_api.get_job_detail(std::move(request)),
        [](bj::BackupJobDetail job, sealing::MetadataKey key) {
            return sealing::decrypt_backup_job_detail(std::move(job), key);
        });
}

error::CommandResult<rj::DecryptedRestoreJobDetailResponse> get_restore_job_detail(
    state::AppState& state, rj::GetRestoreJobDetailRequest request) {
    // Same path as for backup jobs, with the restore job's own decryption.
    return opened_job<rj::DecryptedRestoreJobDetailResponse>(
        state, env_of(state).restore_job_api.get_job_detail(std::move(request)),
        [](rj::RestoreJobDetail job, sealing::MetadataKey key) {
            return sealing::decrypt_restore_job_detail(std::move(job), key);
        });
}

// ---- configuration ----

error::CommandResult<api_types::backup_config::CreateBackupConfigResponse> create_backup_config(
    state::AppState& state, api_types::backup_config::CreateBackupConfigUiRequest request) {
    // Checked before the core is called, so a locked application creates nothing at the service.
    // Here the whole set of derived keys is passed on, not just the metadata key.
    const auto keys = state.derived_keys->get();
    if (!keys) return std::unexpected(error::CommandError::from(kNotUnlocked));
    return converted(quillmere_core::applications::config::tasks::create_backup_config(env_of(state), *keys,
                                                                                       std::move(request)));
}

// ---- bin ----

error::CommandResult<void> move_version_to_bin(state::AppState& state, foundation::Uuid version_id) {
    return passed(
        env_of(state).remote_file_version_api.move_to_bin(rfv::MoveVersionToBinRequest{version_id}));
}

error::CommandResult<void> restore_version_from_bin(state::AppState& state, foundation::Uuid version_id) {
    return passed(env_of(state).remote_file_version_api.restore_from_bin(
        rfv::RestoreVersionFromBinRequest{version_id}));
}

// The blind index goes to the service as given; its length is not checked here, so {1, 2, 3} is
// sent as three bytes.
error::CommandResult<void> move_all_versions_to_bin(state::AppState& state, foundation::Uuid backup_config_id,
                                                    std::vector<std::uint8_t> name_blind_index) {
    return passed(env_of(state).remote_file_version_api.move_all_to_bin(
        rfv::MoveAllVersionsToBinRequest{backup_config_id, std::move(name_blind_index)}));
}

// ---- garbage collection ----

error::CommandResult<models::GcSummary> run_garbage_collection(state::AppState& state) {
    // A named local, so it lasts until the function returns, including the early returns below.
    log::Span span(kOperationsTarget, "run_garbage_collection");
    // Collection needs the data key itself; the derived keys play no part.
    const auto data_key = state.data_key->get();
    if (!data_key) return std::unexpected(error::CommandError::from(kNotUnlocked));
    // The run works on a clone, not on the environment held by the state.
    auto env = state.env->clone_env();
    auto collected = quillmere_core::applications::gc::run_gc(env, *data_key);
    if (!collected) return std::unexpected(error::CommandError::from(std::move(collected.error())));
    // Filled by position: the order must follow the fields of GcSummary, or the counts end up
    // under the wrong names.
    return models::GcSummary{collected->gc_run_id, collected->versions_deleted, collected->chunks_deleted,
                             collected->storage_freed_bytes};
}

// Ties each ipc command to the function that carries it out. The function's parameters are what
// the table has to supply, so a changed signature has to fit the command's declaration; a new
// command needs its own line here.
void register_operation_commands(dispatcher::CommandTable& table) {
    namespace c = ipc;
    table.set_body(c::start_backup_command, &start_backup_command);
    table.set_body(c::start_restore_command, &start_restore_command);

    table.set_body(c::list_backup_jobs, &list_backup_jobs);
    table.set_body(c::list_restore_jobs, &list_restore_jobs);
    table.set_body(c::get_latest_backup_job, &get_latest_backup_job);
    table.set_body(c::get_latest_restore_job, &get_latest_restore_job);
    table.set_body(c::get_resumable_job_for_config, &get_resumable_job_for_config);
    table.set_body(c::abandon_stale_backup_jobs, &abandon_stale_backup_jobs);
    table.set_body(c::get_backup_job_detail, &get_backup_job_detail);
    table.set_body(c::get_restore_job_detail, &get_restore_job_detail);

    table.set_body(c::create_backup_config, &create_backup_config);

    table.set_body(c::move_version_to_bin, &move_version_to_bin);
    table.set_body(c::restore_version_from_bin, &restore_version_from_bin);
    table.set_body(c::move_all_versions_to_bin, &move_all_versions_to_bin);

    table.set_body(c::run_garbage_collection, &run_garbage_collection);
}

}  // namespace shell::commands
