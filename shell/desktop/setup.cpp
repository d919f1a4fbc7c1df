/*
 * Opens the local index, puts it with the service address into the shared state, then builds the
 * tray on that state. Each step needs the one before it. A failed index or tray returns at once
 * with its message, and whatever was built so far is released; on success the caller owns both
 * state and tray.
 */
#include "shell/desktop/setup.hpp"

#include <fmt/format.h>

#include "core/adapters/sqlite_local_index.hpp"

namespace shell::desktop {

std::expected<SetupOutcome, std::string> setup_app(foundation::url::Url base_url,
                                                   const std::filesystem::path& data_dir,
                                                   SetupPlatform& platform) {
    using quillmere_core::adapters::SqliteLocalIndex;
    auto index = SqliteLocalIndex::open(data_dir / "local_index.db");
    if (!index)
        return std::unexpected(
            fmt::format("Failed to open local SQLite index: {}", index.error().to_string()));

    auto app = std::make_unique<state::AppState>(quillmere_core::app_env::AppEnv(
        std::move(base_url), std::make_shared<SqliteLocalIndex>(std::move(*index))));

    // A query that fails counts as off.
    const bool at_login = platform.start_at_login.is_enabled().value_or(false);

    // The tray is given the AppState itself, not the pointer. Moving the unique_ptr into the
    // outcome later leaves the object at the same address.
    auto tray = platform.build_tray(TraySetup{.app = *app,
                                              .events = platform.events,
                                              .start_at_login = platform.start_at_login,
                                              .start_at_login_enabled = at_login,
                                              .icon = platform.icon,
                                              .show_main_window = platform.show_main_window,
                                              .quit = platform.quit});
    if (!tray)
        return std::unexpected(
            fmt::format("Failed to setup app: error encountered during setup hook: {}", tray.error()));
    // SetupOutcome declares app before tray, so its destructor releases the tray first.
    return SetupOutcome{std::move(app), std::move(*tray)};
}

}  // namespace shell::desktop
