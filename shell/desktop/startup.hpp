#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/log/log.hpp"
#include "foundation/url/url.hpp"

// The start-up settings the program reads from its environment, and where its files live.
namespace shell::desktop {

// `API_BASE_URL`'s text (none when unset), else the built-in root when absent or not UTF-8; refused
// with "Invalid API_BASE_URL: ..." when it does not parse as an absolute URL, or names a host other
// than loopback without https.
std::expected<foundation::url::Url, std::string> service_base_url(const char* env_value,
                                                                  std::string_view built_in);

// An XDG base folder: the variable's absolute path, else the home folder joined with `fallback`; none
// without a home folder.
std::optional<std::filesystem::path> xdg_base_dir(const char* variable, std::string_view fallback);

// The backup data folder, where the local index lives: `QUILLMERE_DATA_DIR` (its text, unchanged; none
// when unset or not UTF-8 falls through) else $XDG_DATA_HOME/quillmere, else "./quillmere".
std::filesystem::path data_directory(const char* env_value);

// The shell's own data folder (key-value stores, the web view's storage): $XDG_DATA_HOME/<identifier>.
std::filesystem::path app_data_directory(std::string_view identifier);
// $XDG_STATE_HOME/<identifier>.
std::filesystem::path log_directory(std::string_view identifier);

// Debug overall; the HTTP layers and the SQL toolkit from warning up.
foundation::log::Filter program_log_filter();

inline constexpr std::string_view kLogFileName = "QuillMere.log";
inline constexpr std::size_t kLogFileLimit = 40'000;

// Raises the soft limit of open files to the hard one: a restore from a far source keeps a few hundred
// files and connections open at once, past the usual soft limit of 1,024. The soft limit it now has.
std::uint64_t raise_open_file_limit();

// Standard output and the log file; the error says why the log file could not be opened.
std::expected<void, std::string> install_program_logger(std::string_view identifier);

}  // namespace shell::desktop
