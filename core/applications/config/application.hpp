/*
 * Declares the calls that create, list and change backup configurations, devices and storages at
 * the service. Each takes the application environment, which supplies the ports, and returns
 * either the service's answer or a converted error. Nothing here encrypts or decrypts: private
 * fields must be sealed before a record is passed in and come back still sealed.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/backup_config.hpp"
#include "api_types/local_device.hpp"
#include "api_types/remote_storage.hpp"
#include "core/app_env/app_env.hpp"
#include "core/domain/derived_keys.hpp"
#include "core/domain/error.hpp"
#include "foundation/uuid/uuid.hpp"

// Backup configurations, devices and storages at the service. The use cases pass their records through
// unchanged; the task bodies below them add the opening and sealing of the private fields.
namespace quillmere_core::applications::config {

// The log target of all use cases here; log filters or tests that select by target depend on this
// exact text.
inline constexpr std::string_view kConfigTarget = "quillmere_core::applications::config::application";

// The platform text this program sends for its devices.
inline constexpr std::string_view kPlatform = "linux";

namespace bc = api_types::backup_config;
namespace ld = api_types::local_device;
namespace rs = api_types::remote_storage;

// ---- backup configurations ----

Result<bc::CreateBackupConfigResponse> create_backup_config(const app_env::AppEnv& env,
                                                            bc::CreateBackupConfigRequest request);
// Takes the machine's own identifier, not the id the service gave the device.
Result<std::vector<bc::BackupConfigWithRemoteStorage>> list_backup_configs(const app_env::AppEnv& env,
                                                                           std::string physical_device_id);
Result<std::vector<bc::BackupConfigWithRemoteStorage>> list_all_backup_configs(const app_env::AppEnv& env);
Result<bc::ToggleBackupConfigResponse> toggle_backup_config(const app_env::AppEnv& env,
                                                            bc::ToggleBackupConfigRequest request);
// Fails when the service does not know the configuration, as do the other changes made by id.
Result<bc::RenameBackupConfigResponse> rename_backup_config(const app_env::AppEnv& env,
                                                            bc::RenameBackupConfigRequest request);
Result<bc::UpdateCleanupTypeResponse> update_cleanup_type(const app_env::AppEnv& env,
                                                          bc::UpdateCleanupTypeRequest request);
// Replaces the stored rules with the sealed ones in the request.
Result<bc::UpdateExclusionConfigResponse> update_exclusion_config(const app_env::AppEnv& env,
                                                                  bc::UpdateExclusionConfigRequest request);

// ---- devices and storages ----

Result<ld::CreateLocalDeviceResponse> register_local_device(const app_env::AppEnv& env,
                                                            ld::CreateLocalDeviceRequest request);
// Looks up without creating; an unknown identifier is an error and not an empty answer.
Result<ld::GetLocalDeviceByPhysicalIdResponse> get_local_device(const app_env::AppEnv& env,
                                                                std::string physical_device_id);
// Can be repeated with the same identifier: later calls return the same device with `was_created`
// false.
Result<ld::GetOrCreateLocalDeviceResponse> get_or_create_local_device(
    const app_env::AppEnv& env, ld::GetOrCreateLocalDeviceRequest request);
// Returns an empty list, not an error, when no device has that platform.
Result<std::vector<ld::DeviceSummary>> list_devices_by_platform(const app_env::AppEnv& env,
                                                                std::string platform);
Result<ld::ListAllDevicesResponse> list_all_devices(const app_env::AppEnv& env);
// Does not check whether the location is already registered; that has to happen before this call.
Result<rs::CreateRemoteStorageResponse> register_remote_storage(const app_env::AppEnv& env,
                                                                rs::CreateRemoteStorageRequest request);
Result<rs::ListRemoteStoragesResponse> list_remote_storages(const app_env::AppEnv& env);

}  // namespace quillmere_core::applications::config
