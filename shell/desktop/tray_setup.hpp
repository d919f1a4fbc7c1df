#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/app_handle.hpp"
#include "shell/desktop/app_context.hpp"
#include "shell/state/app_state.hpp"
#include "shell/tray/tray_icon.hpp"

// The tray's place in the setup step: the setup step calls setup_tray once, on the main thread, after
// AppState is registered, and keeps the TrayState it returns for the rest of the process.
namespace shell::desktop {

struct TraySetup {
    state::AppState& app;
    events::EventEmitter& events;  // "navigate-to-config", "scheduler-event"
    platform::StartAtLogin& start_at_login;
    bool start_at_login_enabled = false;     // already queried; a failed query counts as off
    const IconRgba& icon;                    // kIconSize square, RGBA
    std::function<void()> show_main_window;  // shows and focuses the window "main"; from any thread
    std::function<void()> quit;              // ends the program with exit status 0; main thread
};

// Builds the tray menu and the tray icon and answers the tray's state; an error stops the program.
std::expected<std::unique_ptr<tray::TrayState>, std::string> setup_tray(TraySetup setup);

}  // namespace shell::desktop
