#pragma once

#include <filesystem>
#include <optional>

// The user's home folder and standard folders, as the platform names them.
namespace shell::platform {

enum class StandardDir { Desktop, Documents, Downloads, Pictures };

class StandardDirs {
  public:
    virtual ~StandardDirs() = default;
    // None when the home folder cannot be found.
    virtual std::optional<std::filesystem::path> home() = 0;
    // None when the home folder cannot be found; not checked to exist.
    virtual std::optional<std::filesystem::path> folder(StandardDir dir) = 0;
};

}  // namespace shell::platform
