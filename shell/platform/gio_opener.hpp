#pragma once

#include "shell/platform/opener.hpp"

// The opener over GIO: the default application of the item's type (the default browser for a web
// address) is started by GIO itself, never through a shell command line. Revealing asks the session's
// file manager (org.freedesktop.FileManager1) to show the item selected, and opens the folder that holds
// it when no file manager answers there.
namespace shell::platform {

class GioOpener final : public Opener {
  public:
    std::expected<void, std::string> open_path(const std::string& path) override;
    // Only http and https addresses.
    std::expected<void, std::string> open_url(const std::string& url) override;
    std::expected<void, std::string> reveal_path(const std::string& path) override;
};

}  // namespace shell::platform
