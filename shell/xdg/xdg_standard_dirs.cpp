/*
 * Answers where the user's home and standard folders are: a folder's key is looked up in the
 * user-dirs settings first, and a fixed name below home serves when that gives nothing.
 */
#include "shell/xdg/xdg_standard_dirs.hpp"

#include <string_view>

#include "foundation/fs/user_dirs.hpp"

namespace shell::xdg {

namespace {

struct Names {
    std::string_view key;
    std::string_view fallback;
};

Names names(platform::StandardDir dir) {
    switch (dir) {
        case platform::StandardDir::Desktop:
            return {"DESKTOP", "Desktop"};
        case platform::StandardDir::Documents:
            return {"DOCUMENTS", "Documents"};
        case platform::StandardDir::Downloads:
            // The key is singular, as user-dirs files spell XDG_DOWNLOAD_DIR, while the fallback
            // folder is plural.
            return {"DOWNLOAD", "Downloads"};
        case platform::StandardDir::Pictures:
            return {"PICTURES", "Pictures"};
    }
    return {"", ""};
}

}  // namespace

std::optional<std::filesystem::path> XdgStandardDirs::home() {
    return foundation::fs::home_path();
}

std::optional<std::filesystem::path> XdgStandardDirs::folder(platform::StandardDir dir) {
    const auto home_dir = home();
    // Home is needed for both the lookup and the fallback, so without it there is no answer.
    if (!home_dir) return std::nullopt;
    const Names n = names(dir);
    if (auto named = foundation::fs::xdg_user_dir(n.key, home_dir)) return named;
    return *home_dir / std::string(n.fallback);
}

}  // namespace shell::xdg
