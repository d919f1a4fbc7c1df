#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/uuid/uuid.hpp"
#include "shell/models/request_record.hpp"

// The storage set-up forms of the interface, one record per command, each under the argument "request".
namespace shell::models {

struct TestS3ConnectionRequest : RequestRecord {
    std::string s3_access_key;
    std::string s3_secret;  // secret
    std::string s3_region;
    std::string s3_bucket;
};
QM_JSON_RECORD(TestS3ConnectionRequest, QM_FIELD(s3_access_key), QM_FIELD(s3_secret), QM_FIELD(s3_region),
               QM_FIELD(s3_bucket))
template <>
inline constexpr bool holds_secrets<TestS3ConnectionRequest> = true;

struct AddRemoteStorageRequest : RequestRecord {
    std::string storage_name;
    std::string s3_access_key;
    std::string s3_secret;  // secret
    std::string s3_region;
    std::string s3_bucket;
};
QM_JSON_RECORD(AddRemoteStorageRequest, QM_FIELD(storage_name), QM_FIELD(s3_access_key), QM_FIELD(s3_secret),
               QM_FIELD(s3_region), QM_FIELD(s3_bucket))
template <>
inline constexpr bool holds_secrets<AddRemoteStorageRequest> = true;

// An S3 storage and a first backup configuration over `source_directory` in one call.
struct CompleteStorageSetupRequest : RequestRecord {
    std::string storage_name;
    std::string s3_access_key;
    std::string s3_secret;  // secret
    std::string s3_region;
    std::string s3_bucket;
    std::string source_directory;  // may begin with "~"
    foundation::Uuid local_device_id;
};
QM_JSON_RECORD(CompleteStorageSetupRequest, QM_FIELD(storage_name), QM_FIELD(s3_access_key),
               QM_FIELD(s3_secret), QM_FIELD(s3_region), QM_FIELD(s3_bucket), QM_FIELD(source_directory),
               QM_FIELD(local_device_id))
template <>
inline constexpr bool holds_secrets<CompleteStorageSetupRequest> = true;

struct TestLocalConnectionRequest : RequestRecord {
    std::string root_path;  // used as given: no "~" expansion
};
QM_JSON_RECORD(TestLocalConnectionRequest, QM_FIELD(root_path))

struct AddLocalStorageRequest : RequestRecord {
    std::string storage_name;
    std::string root_path;
};
QM_JSON_RECORD(AddLocalStorageRequest, QM_FIELD(storage_name), QM_FIELD(root_path))

// `port` 0 and an unknown `auth_method` read; the connection and the credentials builder refuse them.
struct TestSftpConnectionRequest : RequestRecord {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string auth_method;                            // "password", "private_key", "private-key" or "key"
    std::optional<std::string> password;                // secret
    std::optional<std::string> private_key_pem;         // secret
    std::optional<std::string> private_key_passphrase;  // secret
    std::string remote_root_path;
    std::optional<std::string> known_host_key;  // the confirmed "SHA256:..." fingerprint
};
QM_JSON_RECORD(TestSftpConnectionRequest, QM_FIELD(host), QM_FIELD(port), QM_FIELD(username),
               QM_FIELD(auth_method), QM_FIELD(password), QM_FIELD(private_key_pem),
               QM_FIELD(private_key_passphrase), QM_FIELD(remote_root_path), QM_FIELD(known_host_key))
template <>
inline constexpr bool holds_secrets<TestSftpConnectionRequest> = true;

struct AddSftpStorageRequest : RequestRecord {
    std::string storage_name;
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string auth_method;
    std::optional<std::string> password;                // secret
    std::optional<std::string> private_key_pem;         // secret
    std::optional<std::string> private_key_passphrase;  // secret
    std::string remote_root_path;
    std::optional<std::string> known_host_key;  // required by the command, not by the reader
};
QM_JSON_RECORD(AddSftpStorageRequest, QM_FIELD(storage_name), QM_FIELD(host), QM_FIELD(port),
               QM_FIELD(username), QM_FIELD(auth_method), QM_FIELD(password), QM_FIELD(private_key_pem),
               QM_FIELD(private_key_passphrase), QM_FIELD(remote_root_path), QM_FIELD(known_host_key))
template <>
inline constexpr bool holds_secrets<AddSftpStorageRequest> = true;

}  // namespace shell::models
