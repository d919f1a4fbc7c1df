#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/error/command_error.hpp"
#include "shell/models/tray.hpp"
#include "shell/tray/tray_icon.hpp"

namespace shell {
class AppHandle;
}  // namespace shell

// The tray menu: what the interface last handed over (a status line and this device's configurations),
// then the fixed entries. It is always built whole and put on the icon in one piece.
namespace shell::tray {

// The ids of the fixed entries. A configuration's entry has its UUID as id, which never equals one of these.
inline constexpr std::string_view kStatusId = "status";
inline constexpr std::string_view kBackupNowId = "backup-now";
inline constexpr std::string_view kOpenId = "open";
inline constexpr std::string_view kToggleStartAtLoginId = "toggle-start-at-login";
inline constexpr std::string_view kQuitId = "quit";

TrayMenu build_tray_menu(const std::vector<models::TrayConfigItem>& configs,
                         const std::optional<std::string>& status, bool start_at_login);

// Builds the menu from the tray's state and the start-at-login service's answer (no answer, or no
// service, shows it unticked) and puts it on the icon, if there is one yet. The desktop's refusal
// becomes an internal command error with its text; the icon then keeps its previous menu.
error::CommandResult<void> rebuild_tray_menu(const AppHandle& app);

}  // namespace shell::tray
