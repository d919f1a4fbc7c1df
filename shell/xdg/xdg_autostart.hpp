#pragma once

#include <filesystem>
#include <string>

#include "shell/platform/start_at_login.hpp"

// Start at login as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/{identifier}.desktop (an absolute
// $XDG_CONFIG_HOME, else ~/.config), which starts the program without arguments.
namespace shell::xdg {

// The Exec value that runs `program` alone: quoted when it holds a reserved character, with the quoting
// and string escapes of desktop entries and "%" doubled.
std::string desktop_exec_value(const std::string& program);

class XdgAutostart final : public platform::StartAtLogin {
  public:
    XdgAutostart(std::string identifier, std::string display_name, std::filesystem::path program)
        : identifier_(std::move(identifier)),
          display_name_(std::move(display_name)),
          program_(std::move(program)) {}

    // Written whole (temporary file then rename), so a reader never sees half an entry. A program path
    // that is not UTF-8 is refused: no desktop entry can hold it.
    std::expected<void, std::string> enable() override;
    // Removing an entry that is not there succeeds.
    std::expected<void, std::string> disable() override;
    // True when our entry is there and not hidden.
    std::expected<bool, std::string> is_enabled() override;

    std::expected<std::filesystem::path, std::string> entry_path() const;

  private:
    std::string identifier_;
    std::string display_name_;
    std::filesystem::path program_;
};

}  // namespace shell::xdg
