#include "foundation/fs/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "foundation/text/utf8.hpp"

namespace foundation::fs {

std::optional<std::string> home_dir() {
    if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
        return text::utf8_lossy(env);
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || *found->pw_dir == '\0') {
        return std::nullopt;
    }
    return text::utf8_lossy(found->pw_dir);
}

std::string expand_tilde(std::string_view path, const std::optional<std::string>& home) {
    const bool shorthand =
        path == "~" || (path.size() > 1 && path[0] == '~' && (path[1] == '/' || path[1] == '\\'));
    if (!shorthand || !home) {
        return std::string(path);
    }
    return *home + std::string(path.substr(1));
}

std::string expand_tilde(std::string_view path) {
    return expand_tilde(path, home_dir());
}

}  // namespace foundation::fs
