#pragma once

#include "shell/platform/standard_dirs.hpp"

// The XDG user-dirs file's folders (XDG_DESKTOP_DIR, …), each else the home folder joined with its
// English name; the home folder is $HOME when set, else the password database's.
namespace shell::xdg {

class XdgStandardDirs final : public platform::StandardDirs {
  public:
    std::optional<std::filesystem::path> home() override;
    std::optional<std::filesystem::path> folder(platform::StandardDir dir) override;
};

}  // namespace shell::xdg
