#pragma once

#include <expected>
#include <string>

// Starting the program when the user logs in.
namespace shell::platform {

class StartAtLogin {
  public:
    virtual ~StartAtLogin() = default;
    virtual std::expected<void, std::string> enable() = 0;
    virtual std::expected<void, std::string> disable() = 0;
    virtual std::expected<bool, std::string> is_enabled() = 0;
};

}  // namespace shell::platform
