/*
 * Forwards each use case to one of three service ports, turns the port's error into the
 * application's own and logs successful answers. Requests are taken by value and moved into the
 * port, so anything the log needs from a request is read before the call. Two kinds of result
 * exist: some functions return the whole response, others just the list inside it. Nothing is kept
 * between calls, and records pass through without their sealed fields being opened.
 */
#include "core/applications/config/application.hpp"

#include "core/domain/api_client_error_conversion.hpp"
#include "foundation/log/log.hpp"

namespace quillmere_core::applications::config {

using foundation::log::debug;
using foundation::log::info;

namespace {

// The three accessors hand the ports out as const references, so the use cases can call only their
// const members.
const ports::api::BackupConfigApiPort& configs(const app_env::AppEnv& env) {
    return env.backup_config_api;
}
const ports::api::LocalDeviceApiPort& devices(const app_env::AppEnv& env) {
    return env.local_device_api;
}
const ports::api::RemoteStorageApiPort& storages(const app_env::AppEnv& env) {
    return env.remote_storage_api;
}

}  // namespace

// Logs the new id and nothing else from the record. On failure nothing is logged here; the
// converted error goes to the caller, who has to report it.
Result<bc::CreateBackupConfigResponse> create_backup_config(const app_env::AppEnv& env,
                                                            bc::CreateBackupConfigRequest request) {
    auto created = converted(configs(env).create(std::move(request)));
    if (created) info(kConfigTarget, "Backup config created", {{"config_id", created->id}});
    return created;
}

// Returns the bare list, so callers do not see the response around it. The records are still
// sealed, and an empty list is a success with a logged count of 0.
Result<std::vector<bc::BackupConfigWithRemoteStorage>> list_backup_configs(const app_env::AppEnv& env,
                                                                           std::string physical_device_id) {
    auto listed = converted(configs(env).list_with_remote_storage(std::move(physical_device_id)));
    // The result type changes from the response to its list, so the error has to be moved into a
    // new result and `listed` cannot be returned as it is.
    if (!listed) return fail(std::move(listed.error()));
    debug(kConfigTarget, "Listed backup configs for device", {{"count", listed->list.size()}});
    // The explicit move is needed: a member reached through `listed` is not moved automatically on
    // return, and the whole vector would be copied.
    return std::move(listed->list);
}

// Same path as the listing for one device, but without a device filter.
Result<std::vector<bc::BackupConfigWithRemoteStorage>> list_all_backup_configs(const app_env::AppEnv& env) {
    auto listed = converted(configs(env).list_all());
    if (!listed) return fail(std::move(listed.error()));
    debug(kConfigTarget, "Listed all backup configs", {{"count", listed->list.size()}});
    return std::move(listed->list);
}

// The id and state in the log come from the service's answer, not from the request, so the line
// shows what the service reports as the new state.
Result<bc::ToggleBackupConfigResponse> toggle_backup_config(const app_env::AppEnv& env,
                                                            bc::ToggleBackupConfigRequest request) {
    auto toggled = converted(configs(env).toggle_active(std::move(request)));
    if (toggled)
        info(kConfigTarget, "Backup config toggled",
             {{"config_id", toggled->id}, {"is_active", toggled->is_active}});
    return toggled;
}

// Writes the new display name to the log, as the service returned it.
Result<bc::RenameBackupConfigResponse> rename_backup_config(const app_env::AppEnv& env,
                                                            bc::RenameBackupConfigRequest request) {
    auto renamed = converted(configs(env).rename(std::move(request)));
    if (renamed)
        info(kConfigTarget, "Backup config renamed",
             {{"config_id", renamed->id}, {"display_name", renamed->display_name}});
    return renamed;
}

// The log line names the configuration but not the cleanup type that was set.
Result<bc::UpdateCleanupTypeResponse> update_cleanup_type(const app_env::AppEnv& env,
                                                          bc::UpdateCleanupTypeRequest request) {
    auto updated = converted(configs(env).update_cleanup_type(std::move(request)));
    if (updated) info(kConfigTarget, "Backup config cleanup type updated", {{"config_id", updated->id}});
    return updated;
}

// Logs the id alone, so that the rules stay out of the log even in their sealed form.
Result<bc::UpdateExclusionConfigResponse> update_exclusion_config(const app_env::AppEnv& env,
                                                                  bc::UpdateExclusionConfigRequest request) {
    auto updated = converted(configs(env).update_exclusion_config(std::move(request)));
    if (updated) info(kConfigTarget, "Backup config exclusions updated", {{"config_id", updated->id}});
    return updated;
}

Result<ld::CreateLocalDeviceResponse> register_local_device(const app_env::AppEnv& env,
                                                            ld::CreateLocalDeviceRequest request) {
    auto created = converted(devices(env).create(std::move(request)));
    if (created)
        info(kConfigTarget, "Local device registered",
             {{"device_id", created->id},
              {"display_name", created->display_name.value_or("")},
              {"platform", created->platform}});
    return created;
}

// Logs the lookup before the call, because the identifier is moved into the request right after.
// The outcome is not logged, so a device that was not found shows up only in the returned error.
Result<ld::GetLocalDeviceByPhysicalIdResponse> get_local_device(const app_env::AppEnv& env,
                                                                std::string physical_device_id) {
    debug(kConfigTarget, "Looking up local device", {{"physical_device_id", physical_device_id}});
    return converted(devices(env).get_by_physical_id({std::move(physical_device_id)}));
}

// Like the lookup, it logs the identifier before the request is moved away. The second line, on
// success, tells a newly created device from one that was already there.
Result<ld::GetOrCreateLocalDeviceResponse> get_or_create_local_device(
    const app_env::AppEnv& env, ld::GetOrCreateLocalDeviceRequest request) {
    debug(kConfigTarget, "Getting or creating local device",
          {{"physical_device_id", request.physical_device_id}});
    auto resolved = converted(devices(env).get_or_create(std::move(request)));
    if (resolved)
        debug(kConfigTarget, "Device resolved",
              {{"device_id", resolved->id}, {"was_created", resolved->was_created}});
    return resolved;
}

// Unwraps the device list in the same way as the configuration listings. The platform text is
// passed on as given, with no check here.
Result<std::vector<ld::DeviceSummary>> list_devices_by_platform(const app_env::AppEnv& env,
                                                                std::string platform) {
    auto listed = converted(devices(env).list_by_platform({std::move(platform)}));
    if (!listed) return fail(std::move(listed.error()));
    debug(kConfigTarget, "Listed devices by platform", {{"count", listed->devices.size()}});
    return std::move(listed->devices);
}

// Returns the whole response, so an error needs no repacking and the result can go back as it is.
Result<ld::ListAllDevicesResponse> list_all_devices(const app_env::AppEnv& env) {
    auto listed = converted(devices(env).list_all());
    if (listed) debug(kConfigTarget, "Listed all devices", {{"count", listed->devices.size()}});
    return listed;
}

Result<rs::CreateRemoteStorageResponse> register_remote_storage(const app_env::AppEnv& env,
                                                                rs::CreateRemoteStorageRequest request) {
    // Copied before the request is moved into the port, because the log line takes the name and
    // type from the request and reading them after the move would give an unspecified name.
    const std::string name = request.name;
    const rs::RemoteStorageType type = request.storage_type;
    auto created = converted(storages(env).create(std::move(request)));
    // Logs the id, name and type but leaves out the storage's configuration, which holds the
    // sealed settings.
    if (created)
        info(kConfigTarget, "Remote storage registered",
             {{"storage_id", created->id}, {"name", name}, {"storage_type", rs::to_string(type)}});
    return created;
}

// Records come back as the service sent them, with their status; only their number is logged.
Result<rs::ListRemoteStoragesResponse> list_remote_storages(const app_env::AppEnv& env) {
    auto listed = converted(storages(env).list());
    if (listed) debug(kConfigTarget, "Listed remote storages", {{"count", listed->list.size()}});
    return listed;
}

}  // namespace quillmere_core::applications::config
