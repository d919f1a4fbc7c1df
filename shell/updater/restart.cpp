/*
 * Replaces the running process by calling execv, so the code after that call runs only on failure,
 * while errno still holds the reason.
 */
#include "shell/updater/restart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace shell::updater {

std::expected<void, std::string> ExecRestarter::restart(const std::filesystem::path& program) {
    const std::string path = program.string();
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    return std::unexpected(fmt::format("Cannot start {}: {}", path, std::strerror(errno)));
}

}  // namespace shell::updater
