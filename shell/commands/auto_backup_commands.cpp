#include "shell/commands/auto_backup_commands.hpp"

#include "shell/dispatcher/commands.hpp"
#include "shell/store/auto_backup_settings.hpp"

namespace shell::commands {

namespace {

constexpr const char* kLocked = "Encryption not unlocked. Please enter your encryption password first.";

error::CommandResult<void> save(const AppHandle& handle, const models::AutoBackupSettings& settings) {
    store::Stores* stores = handle.services().stores;
    if (!stores)
        return std::unexpected(
            error::CommandError::from("Failed to open auto-backup store: no settings store in this program"));
    return store::save_auto_backup_settings(*stores, settings);
}

}  // namespace

error::CommandResult<void> enable_auto_backup(state::AppState& app, const AppHandle& handle,
                                              const scheduler::SchedulerPlatform& platform,
                                              std::uint64_t interval_minutes) {
    auto data_key = app.data_key->get();
    if (!data_key) return std::unexpected(error::CommandError::from(kLocked));
    if (auto saved = save(handle, {true, interval_minutes}); !saved) return saved;
    return scheduler::start_scheduler_internal(app, platform, std::move(*data_key), interval_minutes);
}

error::CommandResult<void> disable_auto_backup(state::AppState& app, const AppHandle& handle) {
    scheduler::stop_scheduler_internal(app);
    return save(handle, models::AutoBackupSettings::unsaved());
}

models::AutoBackupSettings get_auto_backup_settings(const AppHandle& handle) {
    store::Stores* stores = handle.services().stores;
    if (!stores) return models::AutoBackupSettings::unsaved();
    return store::load_auto_backup_settings(*stores).value_or(models::AutoBackupSettings::unsaved());
}

void register_auto_backup(dispatcher::CommandTable& table) {
    table.set_body(ipc::enable_auto_backup,
                   [](state::AppState& app, AppHandle& handle, std::uint64_t minutes) {
                       return enable_auto_backup(app, handle, scheduler::scheduler_platform(handle), minutes);
                   });
    table.set_body(ipc::disable_auto_backup,
                   [](state::AppState& app, AppHandle& handle) { return disable_auto_backup(app, handle); });
    table.set_body(ipc::get_auto_backup_settings, [](AppHandle& handle) {
        return error::CommandResult<models::AutoBackupSettings>(get_auto_backup_settings(handle));
    });
}

}  // namespace shell::commands
