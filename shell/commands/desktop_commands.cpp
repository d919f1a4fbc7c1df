/*
 * Connects the desktop commands to the functions that do the work. Each handler takes the service
 * it needs from the application handle at the time of the call, answers an error when that pointer
 * is null, and otherwise passes the service on by reference. Results come back through
 * `to_command_result`, or through `drive_result` for the cloud-drive tasks, which have their own
 * failure type. Those tasks, and the opening of restored files, also receive small callables that
 * read the data key or open a browser when they are needed.
 */
#include "shell/commands/desktop_commands.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/adapters/storage/google_drive/google_drive_storage_adaptor.hpp"
#include "core/adapters/storage/onedrive/onedrive_storage_adaptor.hpp"
#include "shell/app_handle.hpp"
#include "shell/commands/desktop_helper_commands.hpp"
#include "shell/commands/open_restored_file.hpp"
#include "shell/commands/start_at_login_commands.hpp"
#include "shell/commands/update_commands.hpp"
#include "shell/dispatcher/commands.hpp"
#include "shell/google_auth/google_storage_tasks.hpp"
#include "shell/onedrive_auth/onedrive_storage_tasks.hpp"

namespace shell::commands {

namespace {

namespace rs = api_types::remote_storage;
namespace storage = quillmere_core::adapters::storage;
using error::CommandError;
using error::CommandResult;

// A service the program did not set (a headless run) is a failure of the command, not a crash.
std::unexpected<CommandError> missing(std::string_view service) {
    // The argument has to fit the middle of the sentence: `missing("updater")` gives "The desktop
    // updater is not available".
    return std::unexpected(CommandError::from(fmt::format("The desktop {} is not available", service)));
}

// The counterpart of `to_command_result` for the drive tasks. Each alternative of
// `DriveTaskFailure` goes to the `CommandError::from` overload for its type, so an alternative
// without an overload is a compile error, not a lost failure.
template <class T>
CommandResult<T> drive_result(std::expected<T, oauth::DriveTaskFailure> outcome) {
    if (outcome) return std::move(*outcome);
    return std::unexpected(
        std::visit([](auto&& f) { return CommandError::from(std::move(f)); }, std::move(outcome.error())));
}

// The returned function holds a reference to the opener, not a copy, so it must not be called
// after the opener is gone.
std::function<std::expected<void, std::string>(const std::string&)> browser_of(platform::Opener& opener) {
    return [&opener](const std::string& url) { return opener.open_url(url); };
}

// The data-key slot's value copied out under its read lock, which is released at once.
oauth::DataKeyReader data_key_reader(const state::AppState& state) {
    // What is captured is the slot, not the key or the `AppState` reference. Each call therefore
    // sees the key held at that moment, and gets nullopt if none is set by then, even if there was
    // one when the reader was made.
    return [slot = state.data_key]() -> std::optional<foundation::SecretBytes> {
        auto key = slot->get();
        if (!key) return std::nullopt;
        return foundation::SecretBytes(key->bytes());
    };
}

// Each call builds its own adaptor in the restored-files mode; its access token is dropped with it.
RestoredFileWebUrl drive_web_url(const CloudDriveSettings& drives) {
    // `drives` is captured by reference, so the cloud-drive settings must outlive the returned
    // function. The endpoints are read from them on each call.
    return [&drives](const rs::RemoteStorageConfig& settings, const foundation::Uuid& storage_id,
                     const std::string& key) -> quillmere_core::Result<std::string> {
        const storage::ObjectKey object(key);
        if (const auto* google = std::get_if<rs::GoogleDriveCredentials>(&settings)) {
            auto adaptor = storage::GoogleDriveStorageAdaptor::create_for_restored_files(
                *google, storage_id, drives.google.endpoints);
            if (!adaptor) return std::unexpected(std::move(adaptor.error()));
            auto url = (*adaptor)->web_url_for_restored_file(object);
            // The Google adaptor reports a storage error that must be converted to the
            // application's error type; the OneDrive call at the end already returns the right
            // result type and is passed through.
            if (!url) return std::unexpected(url.error().to_app_error());
            return std::move(*url);
        }
        // Whatever is not Google Drive is taken to be OneDrive. `std::get` throws
        // `std::bad_variant_access` for another alternative, so callers must pass the settings of
        // one of these two drives.
        const auto& onedrive = std::get<rs::OneDriveCredentials>(settings);
        auto adaptor = storage::OneDriveStorageAdaptor::create_for_restored_files(onedrive, storage_id,
                                                                                  drives.onedrive.endpoints);
        if (!adaptor) return std::unexpected(std::move(adaptor.error()));
        return adaptor->web_url_for_restored_file(object);
    };
}

// The service is looked up inside each handler, not once at registration, so the table can be
// filled without any desktop service being set. The three handlers differ in the function they
// call and in the result type.
void register_start_at_login(dispatcher::CommandTable& table) {
    table.set_body(ipc::enable_start_at_login, [](AppHandle& app) -> CommandResult<void> {
        auto* service = app.services().start_at_login;
        if (!service) return missing("start-at-login service");
        return to_command_result(enable_start_at_login(*service));
    });
    table.set_body(ipc::disable_start_at_login, [](AppHandle& app) -> CommandResult<void> {
        auto* service = app.services().start_at_login;
        if (!service) return missing("start-at-login service");
        return to_command_result(disable_start_at_login(*service));
    });
    table.set_body(ipc::is_start_at_login_enabled, [](AppHandle& app) -> CommandResult<bool> {
        auto* service = app.services().start_at_login;
        if (!service) return missing("start-at-login service");
        return to_command_result(is_start_at_login_enabled(*service));
    });
}

void register_updates(dispatcher::CommandTable& table) {
    table.set_body(ipc::check_for_updates, [](AppHandle& app) -> CommandResult<std::optional<UpdateInfo>> {
        const auto* updater = app.services().updater;
        if (!updater) return missing("updater");
        return to_command_result(check_for_updates(*updater));
    });
    table.set_body(ipc::install_update, [](AppHandle& app) -> CommandResult<void> {
        const auto& services = app.services();
        if (!services.updater) return missing("updater");
        // Both services are checked before `install_update` is called, so a program without a
        // restarter refuses the command before any installation step.
        if (!services.restarter) return missing("restarter");
        return to_command_result(install_update(*services.updater, *services.restarter));
    });
}

// The picker, the path resolver and the opener are separate services, so a program may set some of
// them and leave the others out; each command fails just for the one it uses.
void register_desktop_helpers(dispatcher::CommandTable& table) {
    table.set_body(ipc::pick_directory, [](AppHandle& app) -> CommandResult<std::optional<std::string>> {
        auto* picker = app.services().folder_picker;
        if (!picker) return missing("folder dialog");
        return to_command_result(pick_directory(*picker));
    });
    table.set_body(ipc::resolve_standard_dir,
                   [](AppHandle& app, std::string dir) -> CommandResult<std::string> {
                       auto* dirs = app.services().standard_dirs;
                       if (!dirs) return missing("path resolver");
                       return to_command_result(resolve_standard_dir(dir, *dirs));
                   });
    table.set_body(ipc::open_path_in_explorer, [](AppHandle& app, std::string path) -> CommandResult<void> {
        auto* opener = app.services().opener;
        if (!opener) return missing("opener");
        return to_command_result(open_path_in_explorer(path, *opener));
    });
    table.set_body(ipc::open_file, [](AppHandle& app, std::string path) -> CommandResult<void> {
        auto* opener = app.services().opener;
        if (!opener) return missing("opener");
        return to_command_result(commands::open_file(path, *opener));
    });
    table.set_body(
        ipc::open_restored_file,
        [](state::AppState& state, AppHandle& app, std::string destination_type,
           std::optional<foundation::Uuid> destination_storage_id,
           std::string destination_path) -> CommandResult<void> {
            // The opener is required whatever the destination type, because it goes into the
            // dependencies by reference before the type is looked at.
            auto* opener = app.services().opener;
            if (!opener) return missing("opener");
            // The data key is handed over as a callable, so it is fetched when asked for and not
            // before. Capturing `state` by reference is sound here because `deps` is a local of
            // this handler and the call below returns its result before the handler ends.
            const OpenRestoredFileDeps deps{*opener, [&state] { return state.data_key->get(); },
                                            state.env->remote_storage_api,
                                            drive_web_url(app.services().cloud_drives)};
            // The braces fill the request by position: type, storage id, path. The id is optional
            // and is passed on as received, so a destination without a storage arrives as an empty
            // optional.
            return to_command_result(open_restored_file(
                {std::move(destination_type), destination_storage_id, std::move(destination_path)}, deps));
        });
}

// The four handlers share one shape. Adding takes a name for the new storage, while renewing the
// authorization takes the id of an existing one. Each pair must be given its own drive's settings,
// `cloud_drives.google` or `cloud_drives.onedrive`. Without an opener the command fails before the
// task starts, since the task needs a way to show a page in the browser.
void register_cloud_drive_storage(dispatcher::CommandTable& table) {
    table.set_body(ipc::add_google_drive_storage,
                   [](state::AppState& state, AppHandle& app,
                      std::string storage_name) -> CommandResult<rs::CreateRemoteStorageResponse> {
                       auto* opener = app.services().opener;
                       if (!opener) return missing("opener");
                       // The task gets a reader for the data key rather than the key itself, so it
                       // picks up the value current when it calls the reader.
                       return drive_result(google_auth::add_google_drive_storage(
                           *state.env, data_key_reader(state), std::move(storage_name), browser_of(*opener),
                           app.services().cloud_drives.google));
                   });
    table.set_body(ipc::reauth_google_drive_storage,
                   [](state::AppState& state, AppHandle& app,
                      foundation::Uuid storage_id) -> CommandResult<rs::ReauthRemoteStorageResponse> {
                       auto* opener = app.services().opener;
                       if (!opener) return missing("opener");
                       return drive_result(google_auth::reauth_google_drive_storage(
                           *state.env, data_key_reader(state), storage_id, browser_of(*opener),
                           app.services().cloud_drives.google));
                   });
    table.set_body(ipc::add_onedrive_storage,
                   [](state::AppState& state, AppHandle& app,
                      std::string storage_name) -> CommandResult<rs::CreateRemoteStorageResponse> {
                       auto* opener = app.services().opener;
                       if (!opener) return missing("opener");
                       return drive_result(onedrive_auth::add_onedrive_storage(
                           *state.env, data_key_reader(state), std::move(storage_name), browser_of(*opener),
                           app.services().cloud_drives.onedrive));
                   });
    table.set_body(ipc::reauth_onedrive_storage,
                   [](state::AppState& state, AppHandle& app,
                      foundation::Uuid storage_id) -> CommandResult<rs::ReauthRemoteStorageResponse> {
                       auto* opener = app.services().opener;
                       if (!opener) return missing("opener");
                       return drive_result(onedrive_auth::reauth_onedrive_storage(
                           *state.env, data_key_reader(state), storage_id, browser_of(*opener),
                           app.services().cloud_drives.onedrive));
                   });
}

}  // namespace

// The one function here that is visible outside. The groups set different commands, so their order
// does not matter, but a new group has to be added to this list or its commands get no body from
// here.
void register_desktop_commands(dispatcher::CommandTable& table) {
    register_start_at_login(table);
    register_updates(table);
    register_desktop_helpers(table);
    register_cloud_drive_storage(table);
}

}  // namespace shell::commands
