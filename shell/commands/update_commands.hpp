#pragma once

#include <optional>
#include <string>

#include "foundation/json/codec.hpp"
#include "shell/commands/command_failure.hpp"
#include "shell/updater/restart.hpp"
#include "shell/updater/updater.hpp"

// Checking for and installing a newer version of the program.
namespace shell::commands {

struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::optional<std::string> body;

    bool operator==(const UpdateInfo&) const = default;
};
QM_JSON_RECORD(UpdateInfo, QM_FIELD(version), QM_FIELD(current_version), QM_FIELD(body))

// `updater` is the shell's updater or the reason it could not be set up. Every updater failure is an
// "internal" failure with the updater's own text, built directly.
CommandOutcome<std::optional<UpdateInfo>> check_for_updates(
    const updater::UpdaterResult<updater::Updater>& updater);

// Checks again, and when an update is offered downloads, verifies and installs it, then restarts the
// installed program (which does not return when it works). A failed restart after a good installation
// is a failure too: the new version is in place but not running.
CommandOutcome<void> install_update(const updater::UpdaterResult<updater::Updater>& updater,
                                    updater::Restarter& restarter);

}  // namespace shell::commands
