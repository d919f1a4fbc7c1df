/*
 * Keeps the auto-backup choice as one JSON value in a shared store. Loading turns every failure
 * into none, while saving tells apart its two failing steps, opening the store and writing it.
 */
#include "shell/store/auto_backup_settings.hpp"

#include <fmt/format.h>

namespace shell::store {

std::optional<models::AutoBackupSettings> load_auto_backup_settings(Stores& stores) {
    auto store = stores.open(kAutoBackupStore);
    if (!store) return std::nullopt;
    auto value = (*store)->get(kAutoBackupKey);
    if (!value) return std::nullopt;
    // A value of the wrong shape, such as one without its interval, ends as none too.
    auto settings = foundation::json::from_json_value<models::AutoBackupSettings>(*value);
    if (!settings) return std::nullopt;
    return *settings;
}

error::CommandResult<void> save_auto_backup_settings(Stores& stores,
                                                     const models::AutoBackupSettings& settings) {
    auto store = stores.open(kAutoBackupStore);
    if (!store)
        return std::unexpected(
            error::CommandError::from(fmt::format("Failed to open auto-backup store: {}", store.error())));
    (*store)->set(std::string(kAutoBackupKey), foundation::json::to_json_value(settings));
    // The store in memory already holds the new value here, so a failed write does not take it
    // back.
    if (auto saved = (*store)->save(); !saved)
        return std::unexpected(
            error::CommandError::from(fmt::format("Failed to save auto-backup store: {}", saved.error())));
    return {};
}

}  // namespace shell::store
