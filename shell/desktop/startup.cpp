/*
 * Works out the service address, the folders, the logging and the open-file limit for start-up.
 * The folder functions rest on xdg_base_dir, and install_program_logger combines log_directory
 * with program_log_filter. Nothing is cached: the environment is read again at each folder lookup.
 * Failures come back as values, with 0 standing for an unreadable file limit.
 */
#include "shell/desktop/startup.hpp"

#include <fmt/format.h>

#include <sys/resource.h>

#include <cstdlib>

#include "core/adapters/api/http_api_with_auth.hpp"
#include "foundation/fs/user_dirs.hpp"
#include "foundation/text/utf8.hpp"

namespace shell::desktop {

namespace log = foundation::log;

std::expected<foundation::url::Url, std::string> service_base_url(const char* env_value,
                                                                  std::string_view built_in) {
    std::string_view text = built_in;
    // An empty value is valid UTF-8, so it replaces the built-in address and then fails to parse,
    // rather than counting as unset.
    if (env_value != nullptr && foundation::text::is_valid_utf8(env_value)) text = env_value;
    auto url = foundation::url::Url::parse(text);
    if (!url) return std::unexpected(fmt::format("Invalid API_BASE_URL: {}", url.error()));
    // Tokens and keys travel to this address: never in the clear beyond this computer.
    if (auto checked = quillmere_core::adapters::api::check_service_url(*url); !checked)
        return std::unexpected(fmt::format("Invalid API_BASE_URL: {}", checked.error()));
    return std::move(*url);
}

std::optional<std::filesystem::path> xdg_base_dir(const char* variable, std::string_view fallback) {
    // A relative or empty value is ignored: "relative/data" leads to the home folder, just as an
    // unset variable does.
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/')
        return std::filesystem::path(value);
    auto home = foundation::fs::home_path();
    if (!home) return std::nullopt;
    return *home / fallback;
}

std::filesystem::path data_directory(const char* env_value) {
    // The override is used as it stands, without adding "quillmere"; a relative or empty path is
    // accepted too.
    if (env_value != nullptr && foundation::text::is_valid_utf8(env_value))
        return std::filesystem::path(env_value);
    if (auto data = xdg_base_dir("XDG_DATA_HOME", ".local/share")) return *data / "quillmere";
    return std::filesystem::path(".") / "quillmere";
}

std::filesystem::path app_data_directory(std::string_view identifier) {
    // Without a base folder this becomes "./" plus the identifier, under the working directory.
    return xdg_base_dir("XDG_DATA_HOME", ".local/share").value_or(".") / identifier;
}

std::filesystem::path log_directory(std::string_view identifier) {
    return xdg_base_dir("XDG_STATE_HOME", ".local/state").value_or(".") / identifier;
}

log::Filter program_log_filter() {
    // The sqlite entry is stricter than its parent quillmere_core, while the sibling target
    // sqlite_local_index keeps the parent's Debug level.
    return log::Filter(log::Level::Debug, {
                                              {"shell", log::Level::Debug},
                                              {"quillmere_core", log::Level::Debug},
                                              // The HTTP client and the layers beneath it.
                                              {"foundation::http", log::Level::Warn},
                                              {"foundation::http::protocol", log::Level::Warn},
                                              {"foundation::http::connection", log::Level::Warn},
                                              {"foundation::http::http2", log::Level::Warn},
                                              // The SQL toolkit.
                                              {"quillmere_core::adapters::sqlite", log::Level::Warn},
                                          });
}

std::expected<void, std::string> install_program_logger(std::string_view identifier) {
    // The file is opened before anything is installed, so a failure here leaves the logging setup
    // untouched.
    auto file = log::file_sink(log_directory(identifier), kLogFileName, kLogFileLimit);
    if (!file) return std::unexpected(fmt::format("cannot open the log file: {}", file.error().message()));
    log::install(log::Config{.filter = program_log_filter()}, {log::stdout_sink(), std::move(*file)});
    return {};
}

std::uint64_t raise_open_file_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != limit.rlim_max) {
        // The change is made on a copy, so a refused setrlimit still returns the limit in force.
        // With soft 1024 and hard 4096 the result is 4096 on success and 1024 on refusal.
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace shell::desktop
