#pragma once

#include <optional>
#include <string>

#include <cstdint>
#include <span>

#include "api_types/common.hpp"
#include "api_types/remote_storage.hpp"
#include "core/adapters/storage/google_drive/google_endpoints.hpp"
#include "core/adapters/storage/onedrive/onedrive_storage_adaptor.hpp"
#include "core/adapters/storage/sftp/sftp_storage_adaptor.hpp"
#include "core/domain/error.hpp"
#include "core/ports/storage.hpp"
#include "foundation/uuid/uuid.hpp"

// The one place where a storage description becomes a working adaptor, for backup, restore and
// garbage collection alike.
namespace quillmere_core::adapters::storage {

struct StorageFactoryOptions {
    StorageFactoryOptions() = default;
    explicit StorageFactoryOptions(std::optional<std::string> s3) : s3_endpoint(std::move(s3)) {}

    // Another S3 service in place of AWS; absent in the program, set by tests that run against a
    // local S3 server.
    std::optional<std::string> s3_endpoint;
    // The Microsoft identity platform and Graph addresses; Microsoft's by default, a stand-in in tests.
    adapters::storage::OneDriveEndpoints onedrive_endpoints{};
    // Google's addresses; tests point them at the Drive stand-in.
    adapters::storage::GoogleEndpoints google;
};

// Builds a fresh adaptor from a copy of the settings; nothing is cached between calls. The restored-
// files flag only matters to the cloud drives (S3, SFTP and a local folder place an object by its key
// alone). Failures:
//  - local folder: the adaptor's NotFound / Internal for a root that is missing or not a folder;
//  - SFTP: the adaptor's Validation errors, and Validation "SFTP host key has not been confirmed" for
//    settings without a confirmed fingerprint: the adaptor's connections verify the server's key
//    against it, so such settings could never connect and no credential must go to an unknown host;
//  - OneDrive: the adaptor's construction failures, AuthTokenExpired with `storage_id` for a refresh
//    token Microsoft no longer accepts;
//  - Google Drive: AuthTokenExpired for `storage_id` when the stored refresh token is refused, else the
//    errors of the adaptor's first token refresh; the flag selects the restored-files mode.
Result<ports::BoxedStoragePort> create_storage_port(
    const api_types::remote_storage::RemoteStorageConfig& config, const foundation::Uuid& storage_id,
    bool restored_files, const StorageFactoryOptions& options = {});

// The SFTP adaptor's settings for stored SFTP credentials, copied field by field.
adapters::storage::SftpSettings sftp_adaptor_settings(
    const api_types::remote_storage::SftpCredentials& credentials);

// Opens sealed storage settings with the data key itself (not a derived key).
Result<api_types::remote_storage::RemoteStorageConfig> open_storage_settings(
    const api_types::common::Base64EncryptedData& sealed, std::span<const std::uint8_t> dek);

}  // namespace quillmere_core::adapters::storage
