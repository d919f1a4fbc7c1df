#pragma once

#include <optional>
#include <string_view>

#include "shell/error/command_error.hpp"
#include "shell/models/results.hpp"
#include "shell/store/key_value_store.hpp"

// The user's auto-backup choice, kept across restarts under "settings" in "auto-backup.json".
namespace shell::store {

inline constexpr std::string_view kAutoBackupStore = "auto-backup.json";
inline constexpr std::string_view kAutoBackupKey = "settings";

// The saved choice, or none when nothing readable is saved; never fails and logs nothing.
std::optional<models::AutoBackupSettings> load_auto_backup_settings(Stores& stores);

// Replaces the saved choice and writes the store file.
error::CommandResult<void> save_auto_backup_settings(Stores& stores,
                                                     const models::AutoBackupSettings& settings);

}  // namespace shell::store
