/*
 * Turns requests from the page into calls on the platform interfaces passed in, and turns what
 * comes back into a value or a text failure. The functions share no state and do not depend on
 * each other's order. Choosing a folder is the one that waits: it makes a callback-style dialog
 * blocking by way of a channel. The others resolve a name or path first and then add their own
 * words to a platform error.
 */
#include "shell/commands/desktop_helper_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "foundation/concurrency/channel.hpp"
#include "foundation/text/utf8.hpp"

namespace shell::commands {

namespace fs = std::filesystem;

CommandOutcome<std::optional<std::string>> pick_directory(platform::FolderPicker& picker) {
    // Room for one answer, so a picker that calls back before returning can leave it for the recv
    // below.
    auto [sender, receiver] = foundation::make_channel<std::optional<std::string>>(1);
    // One answer only, however often the callback is called; once every copy of it is gone without an
    // answer the channel ends.
    struct Once {
        std::mutex mutex;
        std::optional<foundation::Sender<std::optional<std::string>>> sender;
    };
    auto once = std::make_shared<Once>();
    once->sender.emplace(std::move(sender));
    // Only the callback holds the sender, so the channel ends when the picker drops every copy of it.
    picker.pick_folder([once = std::move(once)](std::optional<std::string> folder) {
        std::optional<foundation::Sender<std::optional<std::string>>> taken;
        {
            std::lock_guard lock(once->mutex);
            // Taken under the lock but used after it, so two threads calling at once cannot both
            // get the sender; the later one finds it empty.
            taken.swap(once->sender);
        }
        if (taken) taken->send(std::move(folder));
    });
    auto answer = receiver.recv();
    // A closed channel is a failure, whereas a received empty optional is a dismissed dialog and
    // is returned as a value.
    if (!answer) return text_failure("Dialog cancelled");
    return std::move(*answer);
}

CommandOutcome<std::string> resolve_standard_dir(std::string_view dir, platform::StandardDirs& dirs) {
    static constexpr std::array<std::pair<std::string_view, platform::StandardDir>, 4> kNamed{{
        {"Desktop", platform::StandardDir::Desktop},
        {"Documents", platform::StandardDir::Documents},
        {"Downloads", platform::StandardDir::Downloads},
        {"Pictures", platform::StandardDir::Pictures},
    }};
    std::optional<fs::path> path;
    if (dir == "Home") {
        path = dirs.home();
    } else {
        const auto named =
            std::find_if(kNamed.begin(), kNamed.end(), [&](const auto& e) { return e.first == dir; });
        if (named == kNamed.end()) return text_failure(fmt::format("Unknown directory: {}", dir));
        path = dirs.folder(named->second);
    }
    if (!path) return text_failure("unknown path");
    std::string text = path->string();
    if (!foundation::text::is_valid_utf8(text)) return text_failure("Path contains invalid UTF-8");
    return text;
}

CommandOutcome<void> open_path_in_explorer(const std::string& path, platform::Opener& opener) {
    std::string target = path;
    struct stat info {};
    // For a regular file "/home/ada/a.txt" the target becomes "/home/ada". A bare "a.txt" has no
    // parent and stays as it is, like folders and paths that do not exist.
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        const fs::path parent = fs::path(path).parent_path();
        if (!parent.empty()) target = foundation::text::utf8_lossy(parent.string());
    }
    if (auto shown = opener.reveal_path(target); !shown) {
        return text_failure(fmt::format("Cannot open folder: {}", shown.error()));
    }
    return {};
}

CommandOutcome<void> open_file(const std::string& path, platform::Opener& opener) {
    if (auto opened = opener.open_path(path); !opened) {
        return text_failure(fmt::format("Cannot open file: {}", opened.error()));
    }
    return {};
}

}  // namespace shell::commands
