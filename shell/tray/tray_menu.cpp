/*
 * Builds the tray menu as a list of entries and puts it on the icon. The builder works on its
 * arguments alone, while the rebuild gathers them from the tray's state and the start-at-login
 * service first. Both the first menu and later ones therefore have the same layout.
 */
#include "shell/tray/tray_menu.hpp"

#include "shell/app_handle.hpp"

namespace shell::tray {
namespace {

TrayMenuItem entry(std::string_view id, std::string text, bool enabled = true) {
    return TrayMenuItem{TrayMenuItem::Kind::Normal, std::string(id), std::move(text), enabled, false};
}

TrayMenuItem separator() {
    return TrayMenuItem{TrayMenuItem::Kind::Separator, {}, {}, true, false};
}

}  // namespace

// The six fixed entries come last, so their index depends on what precedes them. A status and one
// configuration add 2 + 2 entries: ten in all, with the check entry at index 7 instead of 3.
TrayMenu build_tray_menu(const std::vector<models::TrayConfigItem>& configs,
                         const std::optional<std::string>& status, bool start_at_login) {
    TrayMenu menu;
    // Tests for presence, not for text: an empty status still gets its line and separator.
    if (status) {
        menu.push_back(entry(kStatusId, *status, false));
        menu.push_back(separator());
    }
    // The UUID text becomes the entry's id, which the action handler parses back when the entry is
    // chosen. Order and duplicates are kept.
    for (const models::TrayConfigItem& config : configs)
        menu.push_back(entry(config.id.to_string(), config.name));
    if (!configs.empty()) menu.push_back(separator());
    menu.push_back(entry(kBackupNowId, "Backup Now"));
    menu.push_back(entry(kOpenId, "Open QuillMere"));
    menu.push_back(separator());
    menu.push_back(TrayMenuItem{TrayMenuItem::Kind::Check, std::string(kToggleStartAtLoginId),
                                "Start at Login", true, start_at_login});
    menu.push_back(separator());
    menu.push_back(entry(kQuitId, "Quit"));
    return menu;
}

error::CommandResult<void> rebuild_tray_menu(const AppHandle& app) {
    TrayState* tray = app.services().tray;
    if (!tray) return std::unexpected(error::CommandError::from("The tray is not available"));
    // One slot at a time, each released before the next is read.
    const std::vector<models::TrayConfigItem> configs =
        tray->configs->get().value_or(std::vector<models::TrayConfigItem>{});
    const std::optional<std::string> status = tray->status->get();
    bool start_at_login = false;
    if (platform::StartAtLogin* service = app.services().start_at_login) {
        start_at_login = service->is_enabled().value_or(false);
    }
    // Built before the icon's slot is entered, so the service is not queried while that slot is in
    // use.
    const TrayMenu menu = build_tray_menu(configs, status, start_at_login);

    std::expected<void, std::string> shown = tray->icon->with_value(
        [&](const std::shared_ptr<TrayIcon>* icon) -> std::expected<void, std::string> {
            // An empty slot and a null pointer both count as success, as there is nothing to draw
            // on yet.
            if (!icon || !*icon) return {};
            return (*icon)->set_menu(menu);
        });
    if (!shown) return std::unexpected(error::CommandError::from(std::move(shown.error())));
    return {};
}

}  // namespace shell::tray
