/*
 * Seals settings before they go to the service and opens them when they come back, around the
 * calls of the enclosing config layer. Outgoing storage settings, folders and rules are encrypted
 * first and then handed on; incoming configurations are decrypted one by one before the caller
 * sees them. Adding a storage has a fixed order: compare its location with the registered storages
 * that open, seal, register. Nothing is kept between calls, and failures travel back in Result,
 * except in the device lookup, which turns them into an empty optional. The device functions at
 * the end need no keys.
 */
#include "core/applications/config/tasks.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/adapters/aes_gcm_encryptor.hpp"
#include "core/adapters/storage/sftp/sftp_paths.hpp"
#include "core/adapters/storage/storage_factory.hpp"
#include "core/applications/backup/backup_config/backup_config.hpp"
#include "core/domain/api_client_error_conversion.hpp"
#include "core/model/base.hpp"
#include "foundation/fs/home.hpp"
#include "foundation/json/codec.hpp"
#include "foundation/log/log.hpp"

namespace quillmere_core::applications::config::tasks {

namespace sealing = backup::backup_config;

namespace {

// The caller's keys stay in the caller's hands; this call works on and wipes a copy of its own.
domain::DerivedKeys copy_of(const domain::DerivedKeys& keys) {
    return keys;
}

// Takes the listing as a Result so that both list functions can pass their service call straight
// in; a failed listing comes back with its own error. Records are opened front to back, which
// keeps their order, and one failure drops those already opened. An empty listing gives an empty
// vector, not an error.
Result<std::vector<bc::DecryptedBackupConfigWithRemoteStorage>> open_all(
    Result<std::vector<bc::BackupConfigWithRemoteStorage>> listed, const domain::DerivedKeys& keys) {
    if (!listed) return fail(std::move(listed.error()));
    std::vector<bc::DecryptedBackupConfigWithRemoteStorage> opened;
    opened.reserve(listed->size());
    for (auto& record : *listed) {
        auto one = sealing::decrypt_backup_config_with_storage(std::move(record), keys.metadata_key.bytes());
        if (!one) return fail(std::move(one.error()));
        opened.push_back(std::move(*one));
    }
    return opened;
}

std::string lower(std::string text) {
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF, and a plain char above 0x7F may be negative.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Turns a path into text that can be compared: links in the part that exists are resolved, "." and
// ".." are folded, trailing slashes go. Without links, "/data/x/../docs/" becomes "/data/docs";
// the size check in the loop keeps "/" from becoming empty.
std::string folder_key(const std::string& path) {
    // The overload with an error code reports a file system error here instead of throwing; the
    // path as typed is then used.
    std::error_code ignored;
    auto canonical = std::filesystem::weakly_canonical(std::filesystem::path(path), ignored);
    std::string text = (ignored ? std::filesystem::path(path) : canonical).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// One folder on this computer, however it is reached: through links, or another mount of it.
bool same_local_folder(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    // stat follows links, and device plus inode number identify one folder under any spelling.
    // Both calls must succeed, since a struct left at zero would say nothing about its folder.
    if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0)
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    // Reached when at least one folder cannot be queried, for instance because it does not exist
    // yet; then only the spelling of the paths can decide.
    return folder_key(a) == folder_key(b);
}

// The folder as the SFTP adaptor will use it.
std::string remote_folder_key(const std::string& path) {
    // When normalising gives no path, the typed text without trailing slashes stands in, so
    // "/srv/backup//" still equals "/srv/backup".
    if (auto normal = adapters::storage::sftp::normalize_root_path(path)) return std::move(*normal);
    std::string text = path;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

bool same_storage_location(const rs::RemoteStorageConfig& a, const rs::RemoteStorageConfig& b) {
    // Equal indexes mean both hold the same storage type; the std::get calls on b below rely on
    // this and would throw otherwise.
    if (a.index() != b.index()) return false;
    if (const auto* s3 = std::get_if<rs::S3Credentials>(&a))
        return s3->bucket == std::get<rs::S3Credentials>(b).bucket;
    if (const auto* local = std::get_if<rs::LocalFilesystemConfig>(&a))
        return same_local_folder(local->root_path, std::get<rs::LocalFilesystemConfig>(b).root_path);
    if (const auto* sftp = std::get_if<rs::SftpCredentials>(&a)) {
        const auto& other = std::get<rs::SftpCredentials>(b);
        // Host names ignore case, the port must be equal: "NAS.local" and "nas.local" on port 22
        // with one folder match, the same pair on ports 22 and 2222 does not. Hosts are compared
        // as text, without a name lookup.
        return lower(sftp->host) == lower(other.host) && sftp->port == other.port &&
               remote_folder_key(sftp->remote_root_path) == remote_folder_key(other.remote_root_path);
    }
    if (const auto* drive = std::get_if<rs::GoogleDriveCredentials>(&a))
        return drive->root_folder_id == std::get<rs::GoogleDriveCredentials>(b).root_folder_id;
    // Whatever no branch above took must be this type. A new storage type needs its own branch
    // before this point, or std::get throws here.
    const auto& one = std::get<rs::OneDriveCredentials>(a);
    const auto& other = std::get<rs::OneDriveCredentials>(b);
    // The application's folder of one Microsoft account; unknown accounts cannot be told apart.
    return one.microsoft_user_id && one.microsoft_user_id == other.microsoft_user_id;
}

Result<void> refuse_known_location(const app_env::AppEnv& env, const foundation::SecretArray<32>& data_key,
                                   const rs::RemoteStorageConfig& settings) {
    auto existing = list_remote_storages(env);
    if (!existing) return fail(std::move(existing.error()));
    for (const auto& summary : existing->list) {
        auto record = static_cast<const ports::api::RemoteStorageApiPort&>(env.remote_storage_api)
                          .get_by_id({summary.id});
        // A record that cannot be fetched ends the check with an error instead of being skipped:
        // its location is unknown and might be the very one being added.
        if (!record) return fail(from_api_client_error(std::move(record.error())));
        auto opened = quillmere_core::adapters::storage::open_storage_settings(record->storage.config,
                                                                               data_key.bytes());
        if (!opened) {
            // Settings that do not open name no location this key can reach again.
            foundation::log::warn(kConfigTarget, "Storage settings do not open; not compared",
                                  {{"storage_id", summary.id}, {"error", opened.error().to_string()}});
            continue;
        }
        if (same_storage_location(*opened, settings)) {
            return fail(AppError::validation(
                fmt::format("This storage location is already one of your storages: \"{}\"", summary.name)));
        }
    }
    return {};
}

Result<rs::CreateRemoteStorageResponse> add_storage(const app_env::AppEnv& env,
                                                    const foundation::SecretArray<32>& data_key,
                                                    std::string name,
                                                    const rs::RemoteStorageConfig& settings) {
    // `refused` holds the outcome of the check, so `!refused` is the case where a duplicate was
    // found or the check itself failed.
    if (auto refused = refuse_known_location(env, data_key, settings); !refused)
        return fail(std::move(refused.error()));

    // The plaintext holds credentials; it is wiped once sealed.
    std::string json = foundation::json::to_json_text(settings);
    auto encryptor = adapters::AesGcmEncryptor::create(data_key.bytes());
    if (!encryptor) return fail(std::move(encryptor.error()));
    auto sealed =
        encryptor->encrypt(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    std::fill(json.begin(), json.end(), '\0');
    if (!sealed) return fail(std::move(sealed.error()));
    // Name and type are registered beside the sealed settings, not inside them; the sealed bytes
    // become base64 to travel as text.
    const auto type = settings.storage_type();
    return register_remote_storage(env, {std::move(name), type, model::to_base64(std::move(*sealed))});
}

Result<bc::CreateBackupConfigResponse> create_backup_config(const app_env::AppEnv& env,
                                                            const domain::DerivedKeys& keys,
                                                            bc::CreateBackupConfigUiRequest request) {
    const domain::DerivedKeys own = copy_of(keys);
    // Sealed as typed, "~/Docs" would be scanned as a folder literally named "~".
    const std::string source = foundation::fs::expand_tilde(request.source_directory);
    auto sealed = sealing::encrypt_create_config_request(
        source, request.storage_id, std::move(request.display_name), request.local_device_id,
        request.cleanup_type, request.exclusion_config, own);
    if (!sealed) return fail(std::move(sealed.error()));
    // The config:: prefix is needed: the bare name would find the function of this namespace,
    // which takes keys and an unsealed request.
    return config::create_backup_config(env, std::move(*sealed));
}

Result<std::vector<bc::DecryptedBackupConfigWithRemoteStorage>> list_backup_configs(
    const app_env::AppEnv& env, const domain::DerivedKeys& keys, std::string physical_device_id) {
    const domain::DerivedKeys own = copy_of(keys);
    return open_all(config::list_backup_configs(env, std::move(physical_device_id)), own);
}

Result<std::vector<bc::DecryptedBackupConfigWithRemoteStorage>> list_all_backup_configs(
    const app_env::AppEnv& env, const domain::DerivedKeys& keys) {
    // Must outlive open_all, which only borrows the keys by reference.
    const domain::DerivedKeys own = copy_of(keys);
    return open_all(config::list_all_backup_configs(env), own);
}

Result<bc::UpdateExclusionConfigResponse> update_backup_exclusions(
    const app_env::AppEnv& env, const domain::DerivedKeys& keys, const foundation::Uuid& id,
    const bc::BackupExclusionConfig& exclusions) {
    const domain::DerivedKeys own = copy_of(keys);
    auto request = sealing::encrypt_update_exclusion_config_request(id, exclusions, own);
    // A failed sealing returns before anything is sent, so the stored rules stay as they were.
    if (!request) return fail(std::move(request.error()));
    return config::update_exclusion_config(env, std::move(*request));
}

Result<ld::GetOrCreateLocalDeviceResponse> get_or_create_device(
    const app_env::AppEnv& env, std::optional<std::string> display_name,
    const std::optional<std::string>& machine_id) {
    // The platform text sent here is the one resolve_mobile_device later lists by; the two must
    // stay the same for a device registered here to be found there.
    return get_or_create_local_device(
        env, ld::GetOrCreateLocalDeviceRequest{machine_id.value_or(""), std::move(display_name),
                                               std::string(kPlatform)});
}

std::optional<ld::GetLocalDeviceByPhysicalIdResponse> get_local_device(const app_env::AppEnv& env,
                                                                       std::string physical_device_id) {
    auto found = config::get_local_device(env, std::move(physical_device_id));
    // The error is dropped, so the caller cannot tell an unregistered device from a failed
    // request.
    if (!found) return std::nullopt;
    return std::move(*found);
}

Result<DeviceResolution> resolve_mobile_device(const app_env::AppEnv& env) {
    auto listed = list_devices_by_platform(env, std::string(kPlatform));
    if (!listed) return fail(std::move(listed.error()));
    DeviceResolution resolution;
    // Counted before the list is moved out below. No device gives NoneFound, one gives Resolved,
    // three give MultipleFound; none of these is an error. device_id() takes the front of the list
    // on Resolved alone, so that kind must keep meaning exactly one device.
    resolution.kind = listed->empty()       ? DeviceResolution::Kind::NoneFound
                      : listed->size() == 1 ? DeviceResolution::Kind::Resolved
                                            : DeviceResolution::Kind::MultipleFound;
    resolution.devices = std::move(*listed);
    return resolution;
}

}  // namespace quillmere_core::applications::config::tasks
