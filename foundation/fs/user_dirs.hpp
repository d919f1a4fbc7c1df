#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// The user's home folder as bytes and the folders named in the XDG user-dirs file.
namespace foundation::fs {

// $HOME when set and not empty, else the password database's entry for the real user id; the bytes as
// they are. Empty when neither says.
std::optional<std::filesystem::path> home_path();

// XDG_{name}_DIR (name "DOWNLOAD", "DESKTOP", "DOCUMENTS", "PICTURES", …) of
// $XDG_CONFIG_HOME/user-dirs.dirs (an absolute $XDG_CONFIG_HOME, else home/.config): "$HOME/…" with the
// home folder put in, or an absolute path in quotes; the last such line counts. Absent when the file or
// the line is missing, or the entry is neither form.
std::optional<std::filesystem::path> xdg_user_dir(std::string_view name,
                                                  const std::optional<std::filesystem::path>& home);

}  // namespace foundation::fs
