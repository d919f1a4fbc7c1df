#pragma once

#include "shell/dispatcher/command_table.hpp"

// The commands that reach the desktop through the application handle's services: start at login,
// updates, the folder dialog, standard folders, the opener (files, folders, restored files) and the
// cloud drives' browser sign-ins.
namespace shell::commands {

void register_desktop_commands(dispatcher::CommandTable& table);

}  // namespace shell::commands
