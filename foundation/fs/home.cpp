/*
 * Finds the home folder as text and puts it in place of a leading "~"; the shorter overload looks
 * the home up afresh on each call and passes it to the longer one.
 */
#include "foundation/fs/home.hpp"

#include "foundation/fs/user_dirs.hpp"
#include "foundation/text/utf8.hpp"

namespace foundation::fs {

std::optional<std::string> home_dir() {
    auto path = home_path();
    if (!path) return std::nullopt;
    return text::utf8_lossy(path->c_str());
}

std::string expand_tilde(std::string_view path, const std::optional<std::string>& home) {
    const bool shorthand =
        path == "~" || (path.size() > 1 && path[0] == '~' && (path[1] == '/' || path[1] == '\\'));
    if (!shorthand || !home) {
        return std::string(path);
    }
    // Only the "~" is cut, so the separator stays: "~/x" with home "/h" gives "/h/x".
    return *home + std::string(path.substr(1));
}

std::string expand_tilde(std::string_view path) {
    return expand_tilde(path, home_dir());
}

}  // namespace foundation::fs
