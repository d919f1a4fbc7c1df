#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api_types/backup_config.hpp"
#include "api_types/local_device.hpp"
#include "core/app_env/app_env.hpp"
#include "core/applications/config/application.hpp"
#include "core/domain/derived_keys.hpp"
#include "core/domain/error.hpp"
#include "foundation/secret/secret_bytes.hpp"
#include "foundation/uuid/uuid.hpp"

// The bodies of the configuration and device commands, over explicit inputs: the shell copies the
// keys out of its state, calls one of these and writes back what it returns (the device id to keep).
// Each takes its own copy of the keys, which is wiped when the call ends.
namespace quillmere_core::applications::config::tasks {

// Refuses settings whose location (a bucket, a folder, a server folder, a drive folder) already is one
// of the account's storages: a second catalogue over the same objects would re-seal them and break the
// first one's versions. Validation "This storage location is already one of your storages: "{name}""
// with the existing storage's display name. Stored settings that do not open with `data_key` are
// skipped: nothing built with this key can reach their objects.
Result<void> refuse_known_location(const app_env::AppEnv& env, const foundation::SecretArray<32>& data_key,
                                   const rs::RemoteStorageConfig& settings);

// Seals the settings under the data key and registers them, after refuse_known_location; nothing is
// sent when that refuses.
Result<rs::CreateRemoteStorageResponse> add_storage(const app_env::AppEnv& env,
                                                    const foundation::SecretArray<32>& data_key,
                                                    std::string name,
                                                    const rs::RemoteStorageConfig& settings);

// Whether two settings name one location (credentials play no part).
bool same_storage_location(const rs::RemoteStorageConfig& a, const rs::RemoteStorageConfig& b);

// Expands a leading "~" of the source folder, seals it and the rules, and creates the configuration.
Result<bc::CreateBackupConfigResponse> create_backup_config(const app_env::AppEnv& env,
                                                            const domain::DerivedKeys& keys,
                                                            bc::CreateBackupConfigUiRequest request);

// The device's (or the account's) configurations with their folders and rules opened, in the
// service's order; the first record that does not open fails the whole list.
Result<std::vector<bc::DecryptedBackupConfigWithRemoteStorage>> list_backup_configs(
    const app_env::AppEnv& env, const domain::DerivedKeys& keys, std::string physical_device_id);
Result<std::vector<bc::DecryptedBackupConfigWithRemoteStorage>> list_all_backup_configs(
    const app_env::AppEnv& env, const domain::DerivedKeys& keys);

// Seals the rules (fresh nonce every call) and sends them.
Result<bc::UpdateExclusionConfigResponse> update_backup_exclusions(
    const app_env::AppEnv& env, const domain::DerivedKeys& keys, const foundation::Uuid& id,
    const bc::BackupExclusionConfig& exclusions);

// The device of this computer, made when the service has none. `machine_id` absent (unreadable) sends
// the empty text. The caller keeps the answered id as the local device id.
Result<ld::GetOrCreateLocalDeviceResponse> get_or_create_device(const app_env::AppEnv& env,
                                                                std::optional<std::string> display_name,
                                                                const std::optional<std::string>& machine_id);

// A lookup that fails for any reason answers nothing rather than an error.
std::optional<ld::GetLocalDeviceByPhysicalIdResponse> get_local_device(const app_env::AppEnv& env,
                                                                       std::string physical_device_id);

struct DeviceResolution {
    enum class Kind { Resolved, MultipleFound, NoneFound };
    Kind kind = Kind::NoneFound;
    std::vector<ld::DeviceSummary> devices;  // one for Resolved, all of them for MultipleFound

    // The id the caller keeps: only when exactly one device was found.
    std::optional<foundation::Uuid> device_id() const {
        if (kind != Kind::Resolved) return std::nullopt;
        return devices.front().id;
    }
};

// The devices of this platform: one is this computer; several are the caller's to choose from.
Result<DeviceResolution> resolve_mobile_device(const app_env::AppEnv& env);

}  // namespace quillmere_core::applications::config::tasks
