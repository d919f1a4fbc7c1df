/*
 * Finds the home folder and looks up single entries of the XDG user-dirs file, reading the
 * environment and the disk on each call. The lookup takes the home from its caller and uses it
 * both to locate the file and to fill in "$HOME".
 */
#include "foundation/fs/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace foundation::fs {

namespace stdfs = std::filesystem;

std::optional<stdfs::path> home_path() {
    if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') return stdfs::path(env);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A missing entry is no error to getpwuid_r: it returns 0 and leaves found null, so both are
    // checked.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || *found->pw_dir == '\0') {
        return std::nullopt;
    }
    return stdfs::path(found->pw_dir);
}

std::optional<stdfs::path> xdg_user_dir(std::string_view name, const std::optional<stdfs::path>& home) {
    std::optional<stdfs::path> config;
    if (const char* env = std::getenv("XDG_CONFIG_HOME"); env != nullptr && *env == '/')
        config = stdfs::path(env);
    if (!config && home) config = *home / ".config";
    if (!config) return std::nullopt;

    // If the file cannot be opened, the first getline fails and the result is empty.
    std::ifstream in(*config / "user-dirs.dirs");
    const std::string key = "XDG_" + std::string(name) + "_DIR=";
    std::string line;
    std::optional<stdfs::path> found;
    while (std::getline(in, line)) {
        std::string_view rest(line);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        if (!rest.starts_with(key)) continue;
        rest.remove_prefix(key.size());
        if (rest.size() < 2 || rest.front() != '"') continue;
        const auto close = rest.find('"', 1);
        if (close == std::string_view::npos) continue;
        std::string_view value = rest.substr(1, close - 1);
        if (value.starts_with("$HOME")) {
            if (!home) continue;
            value.remove_prefix(5);
            // "$HOMEWORK/x" leaves "WORK/x" here and is passed over; an earlier match in found is
            // kept.
            if (!value.empty() && value.front() != '/') continue;
            found = stdfs::path(home->string() + std::string(value));
        } else if (value.starts_with("/")) {
            found = stdfs::path(std::string(value));
        }
    }
    return found;
}

}  // namespace foundation::fs
