#pragma once

#include <expected>
#include <optional>
#include <string>

#include "shell/app_handle.hpp"
#include "shell/events/event_hub.hpp"
#include "shell/tray/tray_icon.hpp"

// For tests: a tray icon that keeps every menu put on it, or refuses with the text a test sets.
namespace shell::tray {

class RecordingTrayIcon final : public TrayIcon, public events::Recorded<TrayMenu> {
  public:
    std::expected<void, std::string> set_menu(const TrayMenu& menu) override {
        {
            std::lock_guard lock(mutex_);
            if (refusal_) return std::unexpected(*refusal_);
        }
        add(menu);
        return {};
    }

    void refuse_with(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        refusal_ = std::move(text);
    }

  private:
    std::mutex mutex_;
    std::optional<std::string> refusal_;
};

// The desktop services a tray test needs: the start-at-login switch and the tray's state.
inline DesktopServices tray_services(platform::StartAtLogin& login, TrayState& tray) {
    DesktopServices services;
    services.start_at_login = &login;
    services.tray = &tray;
    return services;
}

}  // namespace shell::tray
