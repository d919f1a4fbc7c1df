#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "foundation/url/url.hpp"
#include "shell/desktop/app_context.hpp"
#include "shell/desktop/tray_setup.hpp"
#include "shell/state/app_state.hpp"
#include "shell/tray/tray_icon.hpp"

// The one-time step that turns the started program into a backup client: the local index in the data
// folder, the dependency container, the shared state, and the tray.
namespace shell::desktop {

struct SetupPlatform {
    platform::StartAtLogin& start_at_login;
    events::EventEmitter& events;
    const IconRgba& icon;
    std::function<void()> show_main_window;
    std::function<void()> quit;
    // How the tray is put in place; setup_tray unless a test replaces it.
    std::function<std::expected<std::unique_ptr<tray::TrayState>, std::string>(TraySetup)> build_tray =
        setup_tray;
};

struct SetupOutcome {
    std::unique_ptr<state::AppState> app;
    std::unique_ptr<tray::TrayState> tray;
};

// Every start begins locked, with no device and no scheduler. The error is the message the program
// stops with.
std::expected<SetupOutcome, std::string> setup_app(foundation::url::Url base_url,
                                                   const std::filesystem::path& data_dir,
                                                   SetupPlatform& platform);

}  // namespace shell::desktop
