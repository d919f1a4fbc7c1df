#pragma once

#include <string>
#include <vector>

#include "shell/dispatcher/command_table.hpp"
#include "shell/error/command_error.hpp"
#include "shell/models/tray.hpp"

namespace shell {
class AppHandle;
}  // namespace shell

// How the interface keeps the tray current: this device's configurations and a status line. Each is
// stored first and stays stored even when the menu cannot be redrawn, so the next redraw shows it.
namespace shell::commands {

error::CommandResult<void> set_tray_configs(const AppHandle& app,
                                            std::vector<models::TrayConfigItem> configs);
error::CommandResult<void> set_tray_status(const AppHandle& app, std::string label);

void register_tray(dispatcher::CommandTable& table);

}  // namespace shell::commands
