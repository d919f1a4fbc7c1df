#pragma once

#include "shell/commands/command_failure.hpp"
#include "shell/platform/start_at_login.hpp"

// The start-at-login switch: thin callers of the platform's service.
namespace shell::commands {

CommandOutcome<void> enable_start_at_login(platform::StartAtLogin& service);
CommandOutcome<void> disable_start_at_login(platform::StartAtLogin& service);
CommandOutcome<bool> is_start_at_login_enabled(platform::StartAtLogin& service);

}  // namespace shell::commands
