#pragma once

#include <optional>
#include <string>
#include <string_view>

// The current user's home folder, and the "~" shorthand that folders typed by the user may start with.
namespace foundation::fs {

// $HOME when set and not empty, else the password database's entry for the real user id; bytes that are
// not UTF-8 become U+FFFD. Empty when neither says.
std::optional<std::string> home_dir();

// "~" alone, or "~" followed by "/" or "\", is replaced by the home folder by plain concatenation; any
// other text (including "~user/…") and any text when there is no home folder is returned unchanged.
std::string expand_tilde(std::string_view path);
std::string expand_tilde(std::string_view path, const std::optional<std::string>& home);

}  // namespace foundation::fs
