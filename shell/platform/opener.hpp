#pragma once

#include <expected>
#include <string>

// Handing files, folders and web addresses to the desktop. Implementations answer as soon as the
// system has taken the item, without waiting for the application that shows it.
namespace shell::platform {

class Opener {
  public:
    virtual ~Opener() = default;
    // A local path, with the default application for its type.
    virtual std::expected<void, std::string> open_path(const std::string& path) = 0;
    // A web address, with the default browser.
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
    // The item shown selected in a file manager window; fails for a path that does not exist.
    virtual std::expected<void, std::string> reveal_path(const std::string& path) = 0;
};

}  // namespace shell::platform
