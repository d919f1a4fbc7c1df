#pragma once

#include <string>

#include "shell/dispatcher/command_table.hpp"
#include "shell/error/command_error.hpp"

// What the interface asks about this computer: its host name, platform and machine identifier.
namespace shell::commands {

inline constexpr std::string_view platform_text = "linux";

error::CommandResult<std::string> host_name();
// The machine identifier; a failure to read it becomes the command's error text.
error::CommandResult<std::string> machine_id();

void register_system_info(dispatcher::CommandTable& table);

}  // namespace shell::commands
