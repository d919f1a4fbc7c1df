#pragma once

#include <functional>
#include <string_view>

#include "foundation/uuid/uuid.hpp"
#include "shell/app_handle.hpp"
#include "shell/dispatcher/command_tasks.hpp"
#include "shell/scheduler/app_platform.hpp"
#include "shell/scheduler/scheduler_control.hpp"
#include "shell/state/app_state.hpp"
#include "shell/tray/tray_menu.hpp"

// What the tray's entries do when chosen. The handler runs on the desktop's main thread and only does
// quick work there; switching start at login and "Backup Now" run as tasks of their own, which nobody
// waits for.
namespace shell::tray {

inline constexpr std::string_view kNavigateToConfigEvent = "navigate-to-config";
inline constexpr std::string_view kTrayTarget = "shell::commands";

// What the tray's entries reach beyond the application handle.
template <class Env>
struct TrayActionContext {
    AppHandle app;
    state::BasicAppState<Env>* state = nullptr;  // the keys "Backup Now" needs
    dispatcher::TaskRunner* tasks = nullptr;     // where the long actions run
    std::function<void()> quit;                  // ends the program with status 0
    scheduler::SchedulerPlatform scheduler;      // how "Backup Now"'s cycle reaches the interface
};

// Tasks that nobody waits for: the program's tray actions, which end with the process at the latest.
class DetachedTasks final : public dispatcher::TaskRunner {
  public:
    std::expected<void, std::string> start(std::string name, std::function<void()> task) override;
};

using scheduler::scheduler_platform;

// Shows the window "main" and gives it the focus; nothing when the program has no window.
void show_main_window(const AppHandle& app);

// Tells the interface to open the configuration, then brings the window up.
void navigate_to_config(const AppHandle& app, const foundation::Uuid& config_id);

// Switches start at login (on when the service cannot say) and redraws the menu so that its tick shows the
// state read back. A failed switch is ignored; a failed redraw is logged.
void tray_toggle_start_at_login(const AppHandle& app);

// One chosen entry. Fixed ids are compared exactly; any other id that reads as a UUID is a configuration;
// anything else (the status line among them) does nothing. Never fails towards its caller.
template <class Env>
void handle_tray_action(std::string_view id, const TrayActionContext<Env>& context) {
    if (id == kQuitId) {
        if (context.quit) context.quit();
    } else if (id == kOpenId) {
        show_main_window(context.app);
    } else if (id == kBackupNowId) {
        if (!context.state || !context.tasks) return;
        (void)context.tasks->start("qm-tray-backup",
                                   [app_state = *context.state, platform = context.scheduler]() mutable {
                                       scheduler::tray_backup_now(std::move(app_state), platform);
                                   });
    } else if (id == kToggleStartAtLoginId) {
        if (!context.tasks) return;
        (void)context.tasks->start("qm-tray-login", [app = context.app] { tray_toggle_start_at_login(app); });
    } else if (auto config_id = foundation::Uuid::parse(id)) {
        navigate_to_config(context.app, *config_id);
    }
}

}  // namespace shell::tray
