#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api_types/remote_storage.hpp"
#include "shell/dispatcher/command_table.hpp"
#include "shell/error/command_error.hpp"
#include "shell/models/results.hpp"
#include "shell/models/storage_requests.hpp"
#include "shell/state/app_state.hpp"

// Setting up self-managed storages (an S3 bucket, a local folder, an SFTP server) and registering
// storages at the service. Every registration goes through the core's add_storage or its location
// check, so one location never becomes two storages of an account.
namespace shell::commands {

inline constexpr std::string_view kStorageCommandsTarget = "shell::commands";

struct StorageCommandOptions {
    // Another S3 service in place of AWS; the program leaves it absent, tests point it at a local S3.
    std::optional<std::string> s3_endpoint;
};

// The SFTP form's flat fields as a credential record. Keeps only the secret that the chosen method
// uses; the host-key policy is always Strict. No I/O.
error::CommandResult<api_types::remote_storage::SftpCredentials> build_sftp_credentials(
    std::string host, std::uint16_t port, std::string username, std::string auth_method,
    std::optional<std::string> password, std::optional<std::string> private_key_pem,
    std::optional<std::string> private_key_passphrase, std::string remote_root_path,
    std::optional<std::string> known_host_key);

// One HeadObject of the probe key: reaching the bucket with the credentials is the whole test.
error::CommandResult<bool> test_s3_connection(const models::TestS3ConnectionRequest& request,
                                              const StorageCommandOptions& options);
error::CommandResult<api_types::remote_storage::CreateRemoteStorageResponse> add_remote_storage(
    state::AppState& state, const models::AddRemoteStorageRequest& request);
// The S3 storage and its first configuration "Default Backup"; the storage stays registered when the
// configuration fails.
error::CommandResult<models::CompleteStorageSetupResponse> complete_storage_setup(
    state::AppState& state, const models::CompleteStorageSetupRequest& request);
// Forwards settings sealed elsewhere, unchanged. It needs the data key, to see where they point.
error::CommandResult<api_types::remote_storage::CreateRemoteStorageResponse> register_remote_storage(
    state::AppState& state, api_types::remote_storage::CreateRemoteStorageRequest request);
error::CommandResult<api_types::remote_storage::ListRemoteStoragesResponse> list_remote_storages(
    state::AppState& state);

// The folder exists, is a folder and takes a new file (the probe is never written through a link).
error::CommandResult<bool> test_local_connection(const models::TestLocalConnectionRequest& request);
error::CommandResult<api_types::remote_storage::CreateRemoteStorageResponse> add_local_storage(
    state::AppState& state, const models::AddLocalStorageRequest& request);

// Without a confirmed fingerprint this only captures the server's fingerprint: no credential is sent.
error::CommandResult<models::TestSftpConnectionResponse> test_sftp_connection(
    const models::TestSftpConnectionRequest& request);
error::CommandResult<api_types::remote_storage::CreateRemoteStorageResponse> add_sftp_storage(
    state::AppState& state, const models::AddSftpStorageRequest& request);

void register_storage(dispatcher::CommandTable& table, StorageCommandOptions options = {});

}  // namespace shell::commands
