#include "shell/commands/auto_backup_commands.hpp"

#include <fmt/format.h>

#include "foundation/log/log.hpp"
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

std::optional<models::AutoBackupSettings> load(const AppHandle& handle) {
    store::Stores* stores = handle.services().stores;
    if (!stores) return std::nullopt;
    return store::load_auto_backup_settings(*stores);
}

// A start made on the user's behalf, not asked for by a command: its failure is only logged.
void start_logged(state::AppState& app, const AppHandle& handle, state::DataKey data_key,
                  std::uint64_t interval_minutes) {
    auto started = scheduler::start_scheduler_internal(app, scheduler::scheduler_platform(handle),
                                                       std::move(data_key), interval_minutes);
    if (!started)
        foundation::log::warn(
            scheduler::kCommandsTarget,
            fmt::format("Failed to auto-start backup scheduler: {}", started.error().message()));
}

}  // namespace

void start_saved_auto_backup(state::AppState& app, const AppHandle& handle, state::DataKey data_key) {
    const auto settings = load(handle);
    if (!settings || !settings->enabled) return;
    // The page identifies the device only after the unlock has answered, so on the first unlock after a
    // start this attempt fails; the identification then starts what is saved at that moment, with the key
    // that is unlocked at that moment.
    if (app.local_device_id->has_value()) {
        app.when_device_identified->clear();
    } else {
        app.when_device_identified->set([handle](state::AppState& identified) {
            const auto now_saved = load(handle);
            auto key = identified.data_key->get();
            if (now_saved && now_saved->enabled && key)
                start_logged(identified, handle, std::move(*key), now_saved->interval_minutes);
        });
    }
    start_logged(app, handle, std::move(data_key), settings->interval_minutes);
}

error::CommandResult<void> enable_auto_backup(state::AppState& app, const AppHandle& handle,
                                              const scheduler::SchedulerPlatform& platform,
                                              std::uint64_t interval_minutes) {
    auto data_key = app.data_key->get();
    if (!data_key) return std::unexpected(error::CommandError::from(kLocked));
    // A refused interval must neither be saved nor stop the schedule that runs.
    if (auto checked = scheduler::check_interval(interval_minutes); !checked) return checked;
    if (auto saved = save(handle, {true, interval_minutes}); !saved) return saved;
    app.when_device_identified->clear();  // this choice is acted on now
    return scheduler::start_scheduler_internal(app, platform, std::move(*data_key), interval_minutes);
}

error::CommandResult<void> disable_auto_backup(state::AppState& app, const AppHandle& handle) {
    app.when_device_identified->clear();
    scheduler::stop_scheduler_internal(app);
    return save(handle, models::AutoBackupSettings::unsaved());
}

models::AutoBackupSettings get_auto_backup_settings(const state::AppState& app, const AppHandle& handle) {
    auto settings = load(handle).value_or(models::AutoBackupSettings::unsaved());
    // On only while a schedule is in force: a choice saved on whose start failed, or that waits for an
    // unlock, backs nothing up, and the switch must not say it does.
    settings.enabled = settings.enabled && app.scheduler->has_value();
    return settings;
}

void register_auto_backup(dispatcher::CommandTable& table) {
    table.set_body(ipc::enable_auto_backup,
                   [](state::AppState& app, AppHandle& handle, std::uint64_t minutes) {
                       return enable_auto_backup(app, handle, scheduler::scheduler_platform(handle), minutes);
                   });
    table.set_body(ipc::disable_auto_backup,
                   [](state::AppState& app, AppHandle& handle) { return disable_auto_backup(app, handle); });
    table.set_body(ipc::get_auto_backup_settings, [](state::AppState& app, AppHandle& handle) {
        return error::CommandResult<models::AutoBackupSettings>(get_auto_backup_settings(app, handle));
    });
}

}  // namespace shell::commands
