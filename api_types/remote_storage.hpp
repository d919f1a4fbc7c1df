#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api_types/common.hpp"
#include "foundation/json/codec.hpp"
#include "foundation/time/rfc3339.hpp"
#include "foundation/uuid/uuid.hpp"

// Storage destinations: the settings that reach one (sealed on the device before they are sent, so the
// service stores them unread) and the public description the service keeps and lists.
//
// Settings records hold credentials. Their debug forms and operator<< redact every secret; never log or
// format a field of theirs by hand.
namespace api_types::remote_storage {

enum class RemoteStorageType : std::uint8_t { Aws, GoogleDrive, LocalFilesystem, Sftp, OneDrive };
QM_JSON_ENUM(RemoteStorageType, QM_VARIANT(Aws), QM_VARIANT(GoogleDrive), QM_VARIANT(LocalFilesystem),
             QM_VARIANT(Sftp), QM_VARIANT(OneDrive))

std::string_view to_string(RemoteStorageType type);

// ---- settings, one record per storage type ----

struct S3Credentials {
    std::string access_key;
    std::string secret;  // secret
    std::string region;
    std::string bucket;

    std::string debug() const;
    bool operator==(const S3Credentials&) const = default;
};
QM_JSON_RECORD(S3Credentials, QM_FIELD(access_key), QM_FIELD(secret), QM_FIELD(region), QM_FIELD(bucket))

struct GoogleDriveCredentials {
    std::string client_id;
    std::string client_secret;  // secret
    std::string refresh_token;  // secret
    std::string root_folder_id;
    std::optional<std::string> google_user_id;
    std::optional<std::string> google_user_email;

    std::string debug() const;
    bool operator==(const GoogleDriveCredentials&) const = default;
};
QM_JSON_RECORD(GoogleDriveCredentials, QM_FIELD(client_id), QM_FIELD(client_secret), QM_FIELD(refresh_token),
               QM_FIELD(root_folder_id), QM_FIELD(google_user_id), QM_FIELD(google_user_email))

struct LocalFilesystemConfig {
    std::string root_path;

    std::string debug() const;
    bool operator==(const LocalFilesystemConfig&) const = default;
};
QM_JSON_RECORD(LocalFilesystemConfig, QM_FIELD(root_path))

struct SftpPasswordAuth {
    std::string password;  // secret

    bool operator==(const SftpPasswordAuth&) const = default;
};

struct SftpPrivateKeyAuth {
    std::string private_key_pem;            // secret
    std::optional<std::string> passphrase;  // secret; absent for a key that is not encrypted

    bool operator==(const SftpPrivateKeyAuth&) const = default;
};

// The variant records carry the variant's name, which is what a reading error reports for them.
constexpr auto qm_json_record(const SftpPasswordAuth*) {
    using Self = SftpPasswordAuth;
    return foundation::json::record<Self>("variant SftpAuthConfig::Password", QM_FIELD(password));
}
constexpr auto qm_json_record(const SftpPrivateKeyAuth*) {
    using Self = SftpPrivateKeyAuth;
    return foundation::json::record<Self>("variant SftpAuthConfig::PrivateKey", QM_FIELD(private_key_pem),
                                          QM_FIELD(passphrase));
}

// {"Password": {...}} or {"PrivateKey": {...}}.
struct SftpAuthConfig : std::variant<SftpPasswordAuth, SftpPrivateKeyAuth> {
    using variant::variant;

    std::string debug() const;
    bool operator==(const SftpAuthConfig& o) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(o);
    }
};

// Carried unchanged; connections check `known_host_key` whichever policy is set.
enum class SftpHostKeyPolicy : std::uint8_t { Strict, TrustOnFirstUse };
QM_JSON_ENUM(SftpHostKeyPolicy, QM_VARIANT(Strict), QM_VARIANT(TrustOnFirstUse))

struct SftpCredentials {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    SftpAuthConfig auth;  // secret inside
    std::string remote_root_path;
    SftpHostKeyPolicy host_key_policy = SftpHostKeyPolicy::Strict;
    // The fingerprint the user confirmed (see sftp_fingerprint); without it no connection may send
    // credentials.
    std::optional<std::string> known_host_key;

    std::string debug() const;
    bool operator==(const SftpCredentials&) const = default;
};
QM_JSON_RECORD(SftpCredentials, QM_FIELD(host), QM_FIELD(port), QM_FIELD(username), QM_FIELD(auth),
               QM_FIELD(remote_root_path), QM_FIELD(host_key_policy), QM_FIELD(known_host_key))

struct OneDriveCredentials {
    std::string client_id;
    std::string tenant;
    std::string refresh_token;  // secret
    std::optional<std::string> microsoft_user_id;
    std::optional<std::string> microsoft_user_email;

    std::string debug() const;
    bool operator==(const OneDriveCredentials&) const = default;
};
QM_JSON_RECORD(OneDriveCredentials, QM_FIELD(client_id), QM_FIELD(tenant), QM_FIELD(refresh_token),
               QM_FIELD(microsoft_user_id), QM_FIELD(microsoft_user_email))

// One object with exactly one member, named after the storage type, holding that type's record.
// Alternatives are in the order of RemoteStorageType.
struct RemoteStorageConfig : std::variant<S3Credentials, GoogleDriveCredentials, LocalFilesystemConfig,
                                          SftpCredentials, OneDriveCredentials> {
    using variant::variant;

    RemoteStorageType storage_type() const { return static_cast<RemoteStorageType>(index()); }

    std::string debug() const;
    bool operator==(const RemoteStorageConfig& o) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(o);
    }
};

std::ostream& operator<<(std::ostream& out, const S3Credentials& value);
std::ostream& operator<<(std::ostream& out, const GoogleDriveCredentials& value);
std::ostream& operator<<(std::ostream& out, const LocalFilesystemConfig& value);
std::ostream& operator<<(std::ostream& out, const SftpAuthConfig& value);
std::ostream& operator<<(std::ostream& out, const SftpCredentials& value);
std::ostream& operator<<(std::ostream& out, const OneDriveCredentials& value);
std::ostream& operator<<(std::ostream& out, const RemoteStorageConfig& value);

// Reads opened storage settings. The settings hold credentials, so a reading error never quotes a value.
foundation::json::Result<RemoteStorageConfig> read_remote_storage_config(std::string_view text);

// ---- SFTP host-key fingerprints ----

inline constexpr std::size_t sftp_fingerprint_length = 50;

// "SHA256:" and the unpadded standard Base64 of the SHA-256 of the server's public key in its SSH wire
// encoding (the key blob of RFC 4253, section 6.6).
std::string sftp_fingerprint(std::span<const std::uint8_t> ssh_key_blob);

// Exact comparison: no trimming, no case folding, no other fingerprint form.
bool sftp_fingerprint_matches(std::string_view known_host_key, std::string_view fingerprint);

// ---- descriptions kept by the service ----

enum class RemoteStorageStatus : std::uint8_t { Active, AuthTokenExpired };
QM_JSON_ENUM(RemoteStorageStatus, QM_VARIANT(Active), QM_VARIANT(AuthTokenExpired))

std::string_view to_string(RemoteStorageStatus status);

struct RemoteStorageEntity {
    foundation::Uuid id;
    foundation::Uuid user_id;
    std::string name;
    RemoteStorageType storage_type = RemoteStorageType::Aws;
    common::Base64EncryptedData config;  // the sealed RemoteStorageConfig JSON
    foundation::time::Timestamp created_at;
    foundation::time::Timestamp updated_at;

    bool operator==(const RemoteStorageEntity&) const = default;
};
QM_JSON_RECORD(RemoteStorageEntity, QM_FIELD(id), QM_FIELD(user_id), QM_FIELD(name), QM_FIELD(storage_type),
               QM_FIELD(config), QM_FIELD(created_at), QM_FIELD(updated_at))

// A listed storage; carries no settings.
struct RemoteStorageSummary {
    foundation::Uuid id;
    std::string name;
    RemoteStorageType storage_type = RemoteStorageType::Aws;
    RemoteStorageStatus status = RemoteStorageStatus::Active;
    foundation::time::Timestamp created_at;

    bool operator==(const RemoteStorageSummary&) const = default;
};
QM_JSON_RECORD(RemoteStorageSummary, QM_FIELD(id), QM_FIELD(name), QM_FIELD(storage_type), QM_FIELD(status),
               QM_FIELD(created_at))

struct CreateRemoteStorageRequest {
    std::string name;
    RemoteStorageType storage_type = RemoteStorageType::Aws;  // the member name of the sealed settings
    common::Base64EncryptedData config;

    bool operator==(const CreateRemoteStorageRequest&) const = default;
};
QM_JSON_RECORD(CreateRemoteStorageRequest, QM_FIELD(name), QM_FIELD(storage_type), QM_FIELD(config))

struct CreateRemoteStorageResponse {
    foundation::Uuid id;

    bool operator==(const CreateRemoteStorageResponse&) const = default;
};
QM_JSON_RECORD(CreateRemoteStorageResponse, QM_FIELD(id))

struct GetRemoteStorageRequest {
    foundation::Uuid id;

    bool operator==(const GetRemoteStorageRequest&) const = default;
};
QM_JSON_RECORD(GetRemoteStorageRequest, QM_FIELD(id))

struct GetRemoteStorageResponse {
    RemoteStorageEntity storage;

    bool operator==(const GetRemoteStorageResponse&) const = default;
};
QM_JSON_RECORD(GetRemoteStorageResponse, QM_FIELD(storage))

struct ListRemoteStoragesResponse {
    std::vector<RemoteStorageSummary> list;

    bool operator==(const ListRemoteStoragesResponse&) const = default;
};
QM_JSON_RECORD(ListRemoteStoragesResponse, QM_FIELD(list))

struct UpdateRemoteStorageStatusRequest {
    foundation::Uuid id;
    RemoteStorageStatus status = RemoteStorageStatus::Active;

    bool operator==(const UpdateRemoteStorageStatusRequest&) const = default;
};
QM_JSON_RECORD(UpdateRemoteStorageStatusRequest, QM_FIELD(id), QM_FIELD(status))

struct UpdateRemoteStorageStatusResponse {
    bool success = false;

    bool operator==(const UpdateRemoteStorageStatusResponse&) const = default;
};
QM_JSON_RECORD(UpdateRemoteStorageStatusResponse, QM_FIELD(success))

struct ReauthRemoteStorageRequest {
    foundation::Uuid id;
    common::Base64EncryptedData config;

    bool operator==(const ReauthRemoteStorageRequest&) const = default;
};
QM_JSON_RECORD(ReauthRemoteStorageRequest, QM_FIELD(id), QM_FIELD(config))

struct ReauthRemoteStorageResponse {
    bool success = false;

    bool operator==(const ReauthRemoteStorageResponse&) const = default;
};
QM_JSON_RECORD(ReauthRemoteStorageResponse, QM_FIELD(success))

}  // namespace api_types::remote_storage

template <>
struct foundation::json::Codec<api_types::remote_storage::SftpAuthConfig> {
    static Result<api_types::remote_storage::SftpAuthConfig> read(const Node& n);
    static nlohmann::ordered_json write(const api_types::remote_storage::SftpAuthConfig& value);
};

template <>
struct foundation::json::Codec<api_types::remote_storage::RemoteStorageConfig> {
    static Result<api_types::remote_storage::RemoteStorageConfig> read(const Node& n);
    static nlohmann::ordered_json write(const api_types::remote_storage::RemoteStorageConfig& value);
};
