// Until the tray lands: an icon that takes every menu and shows nothing.
#include "shell/desktop/tray_setup.hpp"

namespace shell::desktop {
namespace {

class NoTrayIcon final : public tray::TrayIcon {
  public:
    std::expected<void, std::string> set_menu(const tray::TrayMenu&) override { return {}; }
};

}  // namespace

std::expected<std::unique_ptr<tray::TrayState>, std::string> setup_tray(TraySetup) {
    return std::make_unique<tray::TrayState>(std::make_shared<NoTrayIcon>());
}

}  // namespace shell::desktop
