/*
 * Writes the tray's icon file, creates the indicator with a first menu and returns the state that
 * later menu rebuilds read. That state exists before the indicator because the menu callback's
 * context needs its address. Its icon slot is filled last, so a refused first menu ends the setup
 * with an error instead.
 */
#include "shell/desktop/tray_setup.hpp"

#include "shell/tray/gtk/tray_indicator.hpp"
#include "shell/tray/tray_actions.hpp"

namespace shell::desktop {

namespace {
constexpr std::string_view kIndicatorId = "quillmere";
constexpr std::string_view kIconName = "quillmere-tray";
}  // namespace

std::expected<std::unique_ptr<tray::TrayState>, std::string> setup_tray(TraySetup setup) {
    auto icon_dir = tray::gtk::write_tray_icon(setup.icon.data(), kTrayIconSize, kIconName);
    if (!icon_dir) return std::unexpected(std::move(icon_dir.error()));

    auto tray_state = std::make_unique<tray::TrayState>(nullptr);
    DesktopServices services;
    services.start_at_login = &setup.start_at_login;
    services.tray = tray_state.get();
    services.show_main_window = setup.show_main_window;
    // Static because the menu callback keeps this pointer after the function has returned.
    static tray::DetachedTasks tasks;
    tray::TrayActionContext<quillmere_core::app_env::AppEnv> context{
        AppHandle(setup.events, std::move(services)), &setup.app, &tasks, setup.quit, {}};
    // Assigned afterwards because it is built from the handle already stored in the context.
    context.scheduler = tray::scheduler_platform(context.app);

    auto indicator = tray::gtk::TrayIndicator::create(
        kIndicatorId, *icon_dir, kIconName,
        [context = std::move(context)](std::string_view id) { tray::handle_tray_action(id, context); });
    if (auto shown =
            indicator->set_menu(tray::build_tray_menu({}, std::nullopt, setup.start_at_login_enabled));
        !shown)
        return std::unexpected(std::move(shown.error()));
    tray_state->icon->set(std::move(indicator));
    return tray_state;
}

}  // namespace shell::desktop
