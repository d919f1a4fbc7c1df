/*
 * Turns the updater's answers into command outcomes. Both commands return the set-up error when
 * there is no updater. Each then runs its own check, so an installation acts on the offer found at
 * that moment and not on the one reported earlier.
 */
#include "shell/commands/update_commands.hpp"

namespace shell::commands {

namespace {

std::unexpected<CommandFailure> internal(const updater::UpdaterError& error) {
    return std::unexpected<CommandFailure>(DirectFailure{"internal", error.to_string()});
}

}  // namespace

CommandOutcome<std::optional<UpdateInfo>> check_for_updates(
    const updater::UpdaterResult<updater::Updater>& updater) {
    if (!updater) return internal(updater.error());
    auto update = updater->check();
    if (!update) return internal(update.error());
    if (!*update) return std::optional<UpdateInfo>{};
    return std::optional<UpdateInfo>(
        UpdateInfo{(*update)->version, (*update)->current_version, (*update)->body});
}

CommandOutcome<void> install_update(const updater::UpdaterResult<updater::Updater>& updater,
                                    updater::Restarter& restarter) {
    if (!updater) return internal(updater.error());
    auto update = updater->check();
    if (!update) return internal(update.error());
    // No offer counts as success: nothing is downloaded and the program is not restarted.
    if (!*update) return {};
    if (auto installed = updater->download_and_install(**update); !installed)
        return internal(installed.error());
    // Reached only after a successful installation, so the path restarted holds the new version.
    if (auto restarted = restarter.restart(updater->settings().installed_executable); !restarted) {
        return internal(updater::UpdaterError{restarted.error()});
    }
    return {};
}

}  // namespace shell::commands
