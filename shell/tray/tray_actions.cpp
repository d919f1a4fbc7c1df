/*
 * Carries out the tray entries that need more than a plain callback: starting detached tasks,
 * announcing a configuration and switching start at login. Effects go through the services and the
 * event emitter of the application handle, and a switch ends in a menu rebuild.
 */
#include "shell/tray/tray_actions.hpp"

#include <fmt/format.h>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/json/codec.hpp"
#include "foundation/log/log.hpp"
#include "shell/models/tray.hpp"

namespace shell::tray {

std::expected<void, std::string> DetachedTasks::start(std::string name, std::function<void()> task) {
    auto started = foundation::spawn_detached(std::move(name), std::move(task));
    if (!started) return std::unexpected(started.error().message());
    return {};
}

void show_main_window(const AppHandle& app) {
    if (app.services().show_main_window) app.services().show_main_window();
}

void navigate_to_config(const AppHandle& app, const foundation::Uuid& config_id) {
    app.events().emit(kNavigateToConfigEvent,
                      foundation::json::to_json_value(models::NavigateToConfigPayload{config_id}));
    show_main_window(app);
}

void tray_toggle_start_at_login(const AppHandle& app) {
    // Without a service nothing is switched, but the menu is still rebuilt below. The rebuild asks
    // the service again instead of reusing `enabled`, which is the state before the switch.
    if (platform::StartAtLogin* service = app.services().start_at_login) {
        const bool enabled = service->is_enabled().value_or(false);
        (void)(enabled ? service->disable() : service->enable());
    }
    if (auto rebuilt = rebuild_tray_menu(app); !rebuilt) {
        foundation::log::error(kTrayTarget, fmt::format("Tray: failed to rebuild after autostart toggle: {}",
                                                        rebuilt.error().message()));
    }
}

}  // namespace shell::tray
