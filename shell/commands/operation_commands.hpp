#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api_types/backup.hpp"
#include "api_types/backup_config.hpp"
#include "api_types/backup_job.hpp"
#include "api_types/restore.hpp"
#include "api_types/restore_job.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/uuid/uuid.hpp"
#include "shell/dispatcher/command_table.hpp"
#include "shell/error/command_error.hpp"
#include "shell/models/account_requests.hpp"
#include "shell/models/results.hpp"
#include "shell/state/app_state.hpp"

namespace shell {
class AppHandle;
}  // namespace shell

// The commands of the long-running work and its records: starting backups and restores and forwarding
// their progress, the job history, creating a backup configuration, the bin and garbage collection.
namespace shell::commands {

inline constexpr std::string_view kOperationsTarget = "shell::commands";
inline constexpr std::string_view kBackupProgressEvent = "backup-progress";
inline constexpr std::string_view kRestoreProgressEvent = "restore-progress";

// Emits one event to the page; the error's text when it could not be delivered.
using EmitEvent =
    std::function<std::expected<void, std::string>(std::string_view event, const nlohmann::ordered_json&)>;

// The application's own emitter; a throwing emitter counts as a failed emit, so it never ends a task.
EmitEvent emitter_of(const AppHandle& handle);
// The same, with the run's configuration id beside each record ("config_id"), so that the page can tell
// the records of runs going on at once apart.
EmitEvent emitter_of(const AppHandle& handle, foundation::Uuid config_id);

// Emit every record in channel order until the channel is closed and drained, or until the first
// failed emit, which is logged and ends the forwarder (the run goes on; its later records are dropped).
void forward_backup_progress(const EmitEvent& emit,
                             foundation::Receiver<api_types::backup::BackupResult> results);
void forward_restore_progress(const EmitEvent& emit,
                              foundation::Receiver<api_types::restore::RestoreResult> results);

// ---- starting runs: null once the run and its forwarder are going ----

// Needs, in this order, the data key, the derived keys and the device id; the configuration is not
// looked up here (the run reports an unknown one).
error::CommandResult<void> start_backup_command(state::AppState& state, AppHandle& handle,
                                                models::StartBackupRequest request);
// Needs the data key only. The selections, target and behaviour go to the engine as given.
error::CommandResult<void> start_restore_command(state::AppState& state, AppHandle& handle,
                                                 models::StartRestoreRequest request);

// ---- job history ----

error::CommandResult<api_types::backup_job::ListBackupJobsResponse> list_backup_jobs(
    state::AppState& state, api_types::backup_job::ListBackupJobsRequest request);
error::CommandResult<api_types::restore_job::ListRestoreJobsResponse> list_restore_jobs(
    state::AppState& state, api_types::restore_job::ListRestoreJobsRequest request);
error::CommandResult<api_types::backup_job::GetLatestBackupJobResponse> get_latest_backup_job(
    state::AppState& state);
error::CommandResult<api_types::restore_job::GetLatestRestoreJobResponse> get_latest_restore_job(
    state::AppState& state);
error::CommandResult<api_types::backup_job::GetResumableBackupJobResponse> get_resumable_job_for_config(
    state::AppState& state, api_types::backup_job::GetResumableBackupJobRequest request);
error::CommandResult<api_types::backup_job::AbandonStaleJobsResponse> abandon_stale_backup_jobs(
    state::AppState& state);
// The job is fetched first; only then are the derived keys needed, to open every file name.
error::CommandResult<api_types::backup_job::DecryptedBackupJobDetailResponse> get_backup_job_detail(
    state::AppState& state, api_types::backup_job::GetBackupJobDetailRequest request);
error::CommandResult<api_types::restore_job::DecryptedRestoreJobDetailResponse> get_restore_job_detail(
    state::AppState& state, api_types::restore_job::GetRestoreJobDetailRequest request);

// ---- configuration, bin, garbage collection ----

error::CommandResult<api_types::backup_config::CreateBackupConfigResponse> create_backup_config(
    state::AppState& state, api_types::backup_config::CreateBackupConfigUiRequest request);

error::CommandResult<void> move_version_to_bin(state::AppState& state, foundation::Uuid version_id);
error::CommandResult<void> restore_version_from_bin(state::AppState& state, foundation::Uuid version_id);
error::CommandResult<void> move_all_versions_to_bin(state::AppState& state, foundation::Uuid backup_config_id,
                                                    std::vector<std::uint8_t> name_blind_index);

error::CommandResult<models::GcSummary> run_garbage_collection(state::AppState& state);

void register_operation_commands(dispatcher::CommandTable& table);

}  // namespace shell::commands
