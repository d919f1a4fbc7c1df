#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "shell/events/event_hub.hpp"
#include "shell/google_auth/google_auth.hpp"
#include "shell/onedrive_auth/onedrive_sign_in.hpp"
#include "shell/platform/folder_picker.hpp"
#include "shell/platform/keychain.hpp"
#include "shell/platform/opener.hpp"
#include "shell/platform/standard_dirs.hpp"
#include "shell/platform/start_at_login.hpp"
#include "shell/state/app_state.hpp"
#include "shell/store/key_value_store.hpp"
#include "shell/updater/restart.hpp"
#include "shell/updater/updater.hpp"

// The tray sits above the handle: the handle carries the tray's state without knowing its icon.
namespace shell::tray {
class TrayIcon;
}  // namespace shell::tray

namespace shell {

// The cloud drives' sign-in settings and service addresses: the providers' own by default; tests point
// them at stand-ins.
struct CloudDriveSettings {
    google_auth::GoogleAuthOptions google;
    onedrive_auth::SignInOptions onedrive;
};

// What the running desktop program offers command bodies beside events. Each service is owned by the
// program (or a test) and outlives every command; one that is absent (null) makes the command that needs
// it fail, as in headless runs that never set it.
struct DesktopServices {
    platform::Opener* opener = nullptr;
    platform::FolderPicker* folder_picker = nullptr;
    platform::StandardDirs* standard_dirs = nullptr;
    platform::StartAtLogin* start_at_login = nullptr;
    store::Stores* stores = nullptr;  // the shell's own data folder, not the backup data folder
    state::BasicTrayState<std::shared_ptr<tray::TrayIcon>>* tray = nullptr;  // a tray::TrayState
    const updater::UpdaterResult<updater::Updater>* updater = nullptr;
    updater::Restarter* restarter = nullptr;
    std::function<void()> show_main_window;  // from any thread
    platform::Keychain* keychain = nullptr;  // secret store and biometric check, for biometric unlock
    CloudDriveSettings cloud_drives;
};

// The running application as command bodies reach it: events to the interface and the desktop's
// services. Copies share everything, so they may be moved into background tasks.
class AppHandle {
  public:
    explicit AppHandle(events::EventEmitter& events, DesktopServices services = {})
        : events_(&events), services_(std::move(services)) {}

    events::EventEmitter& events() const { return *events_; }
    const DesktopServices& services() const { return services_; }

  private:
    events::EventEmitter* events_;
    DesktopServices services_;
};

}  // namespace shell
