#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/commands/command_failure.hpp"
#include "shell/platform/folder_picker.hpp"
#include "shell/platform/opener.hpp"
#include "shell/platform/standard_dirs.hpp"

// What a web page cannot do by itself: a native folder dialog, the standard folders' paths, showing a
// folder in the file manager and opening a file with its default application.
namespace shell::commands {

// The chosen folder, or none when the user dismissed the dialog; blocks the calling thread until then.
CommandOutcome<std::optional<std::string>> pick_directory(platform::FolderPicker& picker);

// "Desktop", "Documents", "Downloads", "Home" or "Pictures", exactly so written.
CommandOutcome<std::string> resolve_standard_dir(std::string_view dir, platform::StandardDirs& dirs);

// A file's folder, or any other path as given, shown in the file manager.
CommandOutcome<void> open_path_in_explorer(const std::string& path, platform::Opener& opener);

CommandOutcome<void> open_file(const std::string& path, platform::Opener& opener);

}  // namespace shell::commands
