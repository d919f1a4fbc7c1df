/*
 * Binds the commands that run a core use case to their bodies in the command table. A typical body
 * takes the app state, copies the derived keys if names must be opened or sealed, calls the use
 * case with the shared environment and passes the result through one conversion of failures. The
 * device commands also record which device this is, so later work can use its id. Policy commands
 * call the service port directly, and the exclusion preview uses no app state.
 */
#include "shell/commands/use_case_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/applications/backup/browse.hpp"
#include "core/applications/backup/preview_exclusions.hpp"
#include "core/applications/config/application.hpp"
#include "core/applications/config/tasks.hpp"
#include "core/applications/dashboard/application.hpp"
#include "core/applications/gc/application.hpp"
#include "shell/app_handle.hpp"
#include "shell/commands/auto_backup_commands.hpp"
#include "shell/dispatcher/commands.hpp"
#include "shell/models/results.hpp"
#include "shell/system/machine_id.hpp"

namespace shell::commands {

namespace {

namespace backup = quillmere_core::applications::backup;
namespace config = quillmere_core::applications::config;
namespace gc = api_types::gc;
using error::CommandError;
using error::CommandResult;
using state::AppState;
using state::DerivedKeys;

// A use case's or a port's answer with its failure converted, which logs it.
template <class T, class E>
CommandResult<T> command_result(std::expected<T, E> outcome) {
    // The conversion consumes the error, so the use case's failure should be turned into a command
    // error once and then passed along as it is.
    if (!outcome) return std::unexpected(CommandError::from(std::move(outcome.error())));
    // An expected of void has no value to move out, so this must be decided at compile time; a
    // plain if would not compile for void.
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*outcome);
}

// A copy of the derived keys, taken under the slot's read lock only; `locked` is the text when the
// slot is empty.
CommandResult<DerivedKeys> derived_keys(const AppState& app, const char* locked) {
    auto keys = app.derived_keys->get();
    // An empty slot means the encryption is locked. The body returns this error before it calls
    // the use case, so nothing is sent to the service.
    if (!keys) return std::unexpected(CommandError::from(locked));
    return std::move(*keys);
}

// The two texts differ only in the final full stop, and the tests compare them exactly, so they
// cannot be merged into one.
constexpr const char* kBrowseLocked = "Encryption not unlocked";
constexpr const char* kConfigLocked = "Encryption not unlocked.";

// Both listings need the keys. Their lambdas spell out the return type because they return either
// an unexpected error or a result, and a lambda cannot deduce one type from two different ones.
void register_browsing(dispatcher::CommandTable& table) {
    table.set_body(
        ipc::list_backed_up_files,
        [](AppState& app, foundation::Uuid config_id, std::optional<dispatcher::Bytes> cursor,
           std::optional<std::int64_t> limit)
            -> CommandResult<api_types::remote_file_version::ListBackedUpFilesResponse> {
            auto keys = derived_keys(app, kBrowseLocked);
            if (!keys) return std::unexpected(std::move(keys.error()));
            // Only a missing limit gets the default. A limit that was given, even 0, goes on
            // unchanged for the service to judge.
            return command_result(backup::list_backed_up_files(*app.env, *keys, config_id, std::move(cursor),
                                                               limit.value_or(backup::kDefaultBrowseLimit)));
        });
    table.set_body(ipc::list_bin_versions,
                   [](AppState& app, foundation::Uuid config_id)
                       -> CommandResult<api_types::remote_file_version::ListBinVersionsResponse> {
                       auto keys = derived_keys(app, kBrowseLocked);
                       if (!keys) return std::unexpected(std::move(keys.error()));
                       return command_result(backup::list_bin_versions(*app.env, *keys, config_id));
                   });
    table.set_body(ipc::preview_backup_exclusions,
                   [](api_types::backup_config::PreviewBackupExclusionsRequest request) {
                       // Takes only the request: no keys and no app state are involved, so the
                       // preview also works while the encryption is locked.
                       return command_result(backup::preview_backup_exclusions(request));
                   });
}

// The two listings and the exclusion update ask for the keys first. Toggling, renaming and
// changing the cleanup type do without them and so work while the encryption is locked. A new
// command belongs in the first group if it opens or seals anything.
void register_configs(dispatcher::CommandTable& table) {
    using Opened = std::vector<api_types::backup_config::DecryptedBackupConfigWithRemoteStorage>;
    table.set_body(
        ipc::list_backup_configs, [](AppState& app, std::string physical_device_id) -> CommandResult<Opened> {
            auto keys = derived_keys(app, kConfigLocked);
            if (!keys) return std::unexpected(std::move(keys.error()));
            return command_result(
                config::tasks::list_backup_configs(*app.env, *keys, std::move(physical_device_id)));
        });
    table.set_body(ipc::list_all_backup_configs, [](AppState& app) -> CommandResult<Opened> {
        auto keys = derived_keys(app, kConfigLocked);
        if (!keys) return std::unexpected(std::move(keys.error()));
        return command_result(config::tasks::list_all_backup_configs(*app.env, *keys));
    });
    table.set_body(
        ipc::update_backup_exclusions,
        [](AppState& app, foundation::Uuid id, api_types::backup_config::BackupExclusionConfig rules)
            -> CommandResult<api_types::backup_config::UpdateExclusionConfigResponse> {
            // The rules are sealed with these keys before they are sent, which is why this change
            // needs the encryption unlocked and the three requests below do not.
            auto keys = derived_keys(app, kConfigLocked);
            if (!keys) return std::unexpected(std::move(keys.error()));
            return command_result(config::tasks::update_backup_exclusions(*app.env, *keys, id, rules));
        });
    table.set_body(ipc::toggle_backup_config,
                   [](AppState& app, config::bc::ToggleBackupConfigRequest request) {
                       return command_result(config::toggle_backup_config(*app.env, std::move(request)));
                   });
    table.set_body(ipc::rename_backup_config,
                   [](AppState& app, config::bc::RenameBackupConfigRequest request) {
                       return command_result(config::rename_backup_config(*app.env, std::move(request)));
                   });
    table.set_body(ipc::update_cleanup_type, [](AppState& app, config::bc::UpdateCleanupTypeRequest request) {
        return command_result(config::update_cleanup_type(*app.env, std::move(request)));
    });
}

// Turns the core's answer into the variant the interface receives. It takes the answer by value,
// so the devices are moved out and not copied.
models::DeviceResolutionResult resolution_result(config::tasks::DeviceResolution found) {
    using Kind = config::tasks::DeviceResolution::Kind;
    switch (found.kind) {
        case Kind::Resolved:
            // Requires at least one device: front() on an empty vector is undefined, so the core
            // must not report Resolved without one.
            return models::Resolved{std::move(found.devices.front())};
        case Kind::MultipleFound:
            return models::MultipleFound{std::move(found.devices)};
        case Kind::NoneFound:
            // Leaves the switch for the shared return below, so the function ends in a return
            // whatever value the kind holds.
            break;
    }
    return models::NoneFound{};
}

// Registering, creating and resolving a device each store the id the service answered through
// identify_device. Plain lookups and the list leave the stored id alone.
void register_devices(dispatcher::CommandTable& table) {
    table.set_body(ipc::register_local_device,
                   [](AppState& app, config::ld::CreateLocalDeviceRequest request)
                       -> CommandResult<config::ld::CreateLocalDeviceResponse> {
                       auto created = config::register_local_device(*app.env, std::move(request));
                       // The failure is converted by hand here because the id must be read from
                       // the successful answer before that answer is returned.
                       if (!created) return std::unexpected(CommandError::from(std::move(created.error())));
                       // Must come before the return, which moves the answer out; on failure the
                       // stored id stays as it was.
                       app.identify_device(created->id);
                       return std::move(*created);
                   });
    table.set_body(ipc::get_local_device, [](AppState& app, std::string physical_device_id) {
        // The use case gives an optional and not an error, so this command always succeeds: an
        // unknown device and a failed lookup both reach the interface as null.
        return CommandResult<std::optional<config::ld::GetLocalDeviceByPhysicalIdResponse>>(
            config::tasks::get_local_device(*app.env, std::move(physical_device_id)));
    });
    table.set_body(ipc::get_or_create_device,
                   [](AppState& app, AppHandle&,
                      std::string display_name) -> CommandResult<config::ld::GetOrCreateLocalDeviceResponse> {
                       // An unreadable machine identifier is sent as the empty text, not reported.
                       auto machine_id = system::read_machine_id();
                       // A failed read is passed as no value, so the device is still created or
                       // found when the machine identifier is unavailable.
                       auto device = config::tasks::get_or_create_device(
                           *app.env, std::move(display_name),
                           machine_id ? std::optional<std::string>(std::move(*machine_id)) : std::nullopt);
                       if (!device) return std::unexpected(CommandError::from(std::move(device.error())));
                       app.identify_device(device->id);
                       return std::move(*device);
                   });
    table.set_body(ipc::resolve_mobile_device,
                   [](AppState& app, AppHandle&) -> CommandResult<models::DeviceResolutionResult> {
                       auto found = config::tasks::resolve_mobile_device(*app.env);
                       if (!found) return std::unexpected(CommandError::from(std::move(found.error())));
                       // Stores an id only when the answer settles on one. With several candidates
                       // the earlier id stays, since the user has yet to choose. It has to run
                       // before the answer is moved into the result below.
                       if (auto id = found->device_id()) app.identify_device(*id);
                       return resolution_result(std::move(*found));
                   });
    table.set_body(ipc::list_all_devices,
                   [](AppState& app) { return command_result(config::list_all_devices(*app.env)); });
}

void register_gc_history_and_dashboard(dispatcher::CommandTable& table) {
    namespace gc_app = quillmere_core::applications::gc;
    // An absent limit is passed on as absent; no default is filled in here, unlike for browsing.
    table.set_body(ipc::list_gc_runs, [](AppState& app, std::optional<std::int32_t> limit) {
        return command_result(gc_app::list_gc_runs(*app.env, limit));
    });
    table.set_body(ipc::get_gc_run_detail, [](AppState& app, foundation::Uuid gc_run_id) {
        return command_result(gc_app::get_gc_run_detail(*app.env, gc_run_id));
    });
    table.set_body(ipc::get_retention_settings,
                   [](AppState& app) { return command_result(gc_app::get_retention_settings(*app.env)); });
    // The number of days is not checked here. Zero is accepted further on, while a negative number
    // comes back as a validation failure.
    table.set_body(ipc::update_retention_settings, [](AppState& app, std::int32_t days) {
        return command_result(gc_app::update_retention_settings(*app.env, days));
    });
    table.set_body(ipc::get_dashboard_stats, [](AppState& app) {
        return command_result(quillmere_core::applications::dashboard::get_dashboard_stats(*app.env));
    });
}

// Pass-throughs to the service: the requests go as the interface sent them.
void register_policies(dispatcher::CommandTable& table) {
    // The port's answer goes through the same conversion as a use case's, so a service failure
    // looks alike to the interface on both routes.
    table.set_body(ipc::get_pending_policies,
                   [](AppState& app) { return command_result(app.env->policy_api.get_pending_policies()); });
    table.set_body(ipc::accept_policy, [](AppState& app, api_types::policy::AcceptPolicyRequest request) {
        return command_result(app.env->policy_api.accept_policy(std::move(request)));
    });
    table.set_body(ipc::skip_policy, [](AppState& app, api_types::policy::SkipPolicyRequest request) {
        return command_result(app.env->policy_api.skip_policy(std::move(request)));
    });
}

}  // namespace

// Each group binds its own commands. One added to a group needs no change here, but a new group is
// bound only once it is called from this function. The auto-backup bodies are defined elsewhere
// and joined in last.
void register_use_case_commands(dispatcher::CommandTable& table) {
    register_browsing(table);
    register_configs(table);
    register_devices(table);
    register_gc_history_and_dashboard(table);
    register_policies(table);
    register_auto_backup(table);
}

}  // namespace shell::commands
