#pragma once

#include <expected>
#include <filesystem>
#include <string>

// Starting the installed program again after an update, in place of the running process.
namespace shell::updater {

class Restarter {
  public:
    virtual ~Restarter() = default;
    // The real one does not return when it succeeds; answers the reason when it fails.
    virtual std::expected<void, std::string> restart(const std::filesystem::path& program) = 0;
};

// Replaces the process image by `program`, started without arguments (as the autostart entry starts it).
class ExecRestarter final : public Restarter {
  public:
    std::expected<void, std::string> restart(const std::filesystem::path& program) override;
};

}  // namespace shell::updater
