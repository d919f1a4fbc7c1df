#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "shell/state/app_state.hpp"

// The tray's menu as the shell builds it, and the icon it is shown on. The desktop program provides the
// icon (a StatusNotifierItem on Linux); tests use a recorder.
namespace shell::tray {

struct TrayMenuItem {
    enum class Kind { Normal, Check, Separator };
    Kind kind = Kind::Normal;
    std::string id;  // empty for a separator
    std::string text;
    bool enabled = true;
    bool checked = false;  // check items only

    bool operator==(const TrayMenuItem&) const = default;
};

using TrayMenu = std::vector<TrayMenuItem>;

class TrayIcon {
  public:
    virtual ~TrayIcon() = default;
    // Replaces the whole menu; the error text says why the desktop refused it.
    virtual std::expected<void, std::string> set_menu(const TrayMenu& menu) = 0;
};

using TrayState = state::BasicTrayState<std::shared_ptr<TrayIcon>>;

}  // namespace shell::tray
