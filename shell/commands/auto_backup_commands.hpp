#pragma once

#include <cstdint>

#include "shell/app_handle.hpp"
#include "shell/dispatcher/command_table.hpp"
#include "shell/error/command_error.hpp"
#include "shell/models/results.hpp"
#include "shell/scheduler/app_platform.hpp"
#include "shell/state/app_state.hpp"

// The auto-backup switch: the saved choice and the scheduler that acts on it. The two are not locked
// together, so overlapping calls may leave them disagreeing until the next call.
namespace shell::commands {

// Checks the interval, saves "on, every `interval_minutes`" and then starts the scheduler; a start that
// fails leaves the choice saved.
error::CommandResult<void> enable_auto_backup(state::AppState& app, const AppHandle& handle,
                                              const scheduler::SchedulerPlatform& platform,
                                              std::uint64_t interval_minutes);
// Stops the scheduler, then saves "off" with the default interval.
error::CommandResult<void> disable_auto_backup(state::AppState& app, const AppHandle& handle);
// The saved choice, or the default when nothing readable is saved; `enabled` only while a scheduler runs.
models::AutoBackupSettings get_auto_backup_settings(const state::AppState& app, const AppHandle& handle);
// After a password unlock: starts the schedule saved on, with the key just unlocked; a failure is only
// logged. Without a device id yet, the start is made again once the device is identified.
void start_saved_auto_backup(state::AppState& app, const AppHandle& handle, state::DataKey data_key);

void register_auto_backup(dispatcher::CommandTable& table);

}  // namespace shell::commands
