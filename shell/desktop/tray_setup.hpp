#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/events/event_hub.hpp"
#include "shell/platform/start_at_login.hpp"
#include "shell/state/app_state.hpp"
#include "shell/tray/tray_icon.hpp"

// The tray's place in the setup step: the setup step calls setup_tray once, on the main thread, after
// AppState is registered, and keeps the TrayState it returns for the rest of the process.
namespace shell::desktop {

// The tray's image: 32 by 32 pixels, RGBA, rows top to bottom (the program's default window icon).
inline constexpr int kTrayIconSize = 32;
using TrayIconRgba = std::array<std::uint8_t, kTrayIconSize * kTrayIconSize * 4>;

struct TraySetup {
    state::AppState& app;
    events::EventEmitter& events;  // "navigate-to-config", "scheduler-event"
    platform::StartAtLogin& start_at_login;
    bool start_at_login_enabled = false;     // already queried; a failed query counts as off
    const TrayIconRgba& icon;                // the tray's image
    std::function<void()> show_main_window;  // shows and focuses the window "main"; from any thread
    std::function<void()> quit;              // ends the program with exit status 0; main thread
};

// Puts the tray icon with its first menu (no status line, no configurations) in place and answers the
// tray's state, whose icon slot holds it; chosen entries go to the tray's actions. An error (the desktop
// refused the icon or its menu) stops the program.
std::expected<std::unique_ptr<tray::TrayState>, std::string> setup_tray(TraySetup setup);

}  // namespace shell::desktop
