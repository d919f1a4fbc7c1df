/*
 * Puts two page commands over the shared tray state. Each stores its new value first and then has
 * the menu rebuilt from the app handle, so a failed rebuild becomes the command's failure. When
 * there is no tray, either command stops before anything is stored.
 */
#include "shell/commands/tray_commands.hpp"

#include "shell/app_handle.hpp"
#include "shell/dispatcher/commands.hpp"
#include "shell/tray/tray_menu.hpp"

namespace shell::commands {
namespace {

error::CommandError no_tray() {
    return error::CommandError::from("The tray is not available");
}

}  // namespace

error::CommandResult<void> set_tray_configs(const AppHandle& app,
                                            std::vector<models::TrayConfigItem> configs) {
    tray::TrayState* tray = app.services().tray;
    if (!tray) return std::unexpected(no_tray());
    // The rebuild below is given only the app handle, so the new list must already be in the tray
    // state for this redraw to show it.
    tray->configs->set(std::move(configs));
    return tray::rebuild_tray_menu(app);
}

error::CommandResult<void> set_tray_status(const AppHandle& app, std::string label) {
    tray::TrayState* tray = app.services().tray;
    if (!tray) return std::unexpected(no_tray());
    tray->status->set(std::move(label));
    return tray::rebuild_tray_menu(app);
}

void register_tray(dispatcher::CommandTable& table) {
    table.set_body(ipc::set_tray_configs, [](AppHandle& app, std::vector<models::TrayConfigItem> configs) {
        return set_tray_configs(app, std::move(configs));
    });
    table.set_body(ipc::set_tray_status,
                   [](AppHandle& app, std::string label) { return set_tray_status(app, std::move(label)); });
}

}  // namespace shell::commands
