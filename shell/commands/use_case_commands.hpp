#pragma once

#include "shell/dispatcher/command_table.hpp"

// The commands that only run a use case of the core: browsing backed-up files and the bin, the exclusion
// preview, backup configurations, devices, garbage-collection history, retention, the dashboard and
// policies; and, through register_auto_backup, the auto-backup switch. Each copies what it needs out of
// the shared state, runs the use case and converts its failure into the command's error.
namespace shell::commands {

void register_use_case_commands(dispatcher::CommandTable& table);

}  // namespace shell::commands
