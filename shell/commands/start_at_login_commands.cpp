/*
 * Turns start at login on or off, or asks for its state, with one call to the given service. A
 * failure keeps the service's own text behind a prefix naming the step, as in "Failed to enable
 * start at login: disk full".
 */
#include "shell/commands/start_at_login_commands.hpp"

#include <fmt/format.h>

namespace shell::commands {

CommandOutcome<void> enable_start_at_login(platform::StartAtLogin& service) {
    if (auto done = service.enable(); !done) {
        return text_failure(fmt::format("Failed to enable start at login: {}", done.error()));
    }
    return {};
}

CommandOutcome<void> disable_start_at_login(platform::StartAtLogin& service) {
    if (auto done = service.disable(); !done) {
        return text_failure(fmt::format("Failed to disable start at login: {}", done.error()));
    }
    return {};
}

CommandOutcome<bool> is_start_at_login_enabled(platform::StartAtLogin& service) {
    auto enabled = service.is_enabled();
    if (!enabled) return text_failure(fmt::format("Failed to check start at login: {}", enabled.error()));
    return *enabled;
}

}  // namespace shell::commands
