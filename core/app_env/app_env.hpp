#pragma once

#include <memory>

#include "core/adapters/api/http_api_with_auth.hpp"
#include "core/adapters/api/http_backup_config_api.hpp"
#include "core/adapters/api/http_backup_job_api.hpp"
#include "core/adapters/api/http_chunk_api.hpp"
#include "core/adapters/api/http_dashboard_api.hpp"
#include "core/adapters/api/http_encrypted_dek_api.hpp"
#include "core/adapters/api/http_gc_api.hpp"
#include "core/adapters/api/http_local_device_api.hpp"
#include "core/adapters/api/http_policy_api.hpp"
#include "core/adapters/api/http_remote_file_version_api.hpp"
#include "core/adapters/api/http_remote_storage_api.hpp"
#include "core/adapters/api/http_restore_job_api.hpp"
#include "core/adapters/api/http_user_api.hpp"
#include "core/adapters/sqlite_local_index.hpp"
#include "core/adapters/storage/storage_factory.hpp"
#include "foundation/url/url.hpp"

// The one value through which the core reaches the service and the local index. Copies are cheap and
// share the HTTP client, the token store and the index, so a sign-in through any copy serves all.
namespace quillmere_core::app_env {

class AppEnv {
  public:
    using LocalIndex = std::shared_ptr<adapters::SqliteLocalIndex>;

    // Builds the one HttpApi (nobody signed in), gives every client its own copy of it and takes the
    // index handle. Cannot fail; sends nothing.
    AppEnv(foundation::url::Url base_url, LocalIndex local_index, adapters::api::HttpApiOptions options = {})
        : AppEnv(adapters::api::HttpApi(std::move(base_url), std::move(options)), std::move(local_index)) {}

    // The copy that engines and tasks take for their own runs.
    AppEnv clone_env() const { return *this; }

    // How many files, and chunks, a backup run keeps in flight at once; 0: the machine's core count.
    std::size_t backup_parallelism = 0;
    // How many service calls a backup or restore run keeps in flight; 0: the default (in_flight.hpp).
    std::size_t service_calls_in_flight = 0;

    // How the engines reach a storage: the services' own addresses unless a setting names another, as
    // tests do for a local S3 server.
    quillmere_core::adapters::storage::StorageFactoryOptions storage_options;
    Result<ports::BoxedStoragePort> storage_factory(
        const api_types::remote_storage::RemoteStorageConfig& config,
        const foundation::Uuid& storage_id) const {
        return quillmere_core::adapters::storage::create_storage_port(config, storage_id, false,
                                                                      storage_options);
    }

    adapters::api::HttpUserApi user_api;
    adapters::api::HttpBackupConfigApi backup_config_api;
    LocalIndex local_index;
    adapters::api::HttpLocalDeviceApi local_device_api;
    adapters::api::HttpRemoteStorageApi remote_storage_api;
    adapters::api::HttpRemoteFileVersionApi remote_file_version_api;
    adapters::api::HttpChunkApi chunk_api;
    adapters::api::HttpDashboardApi dashboard_api;
    adapters::api::HttpBackupJobApi backup_job_api;
    adapters::api::HttpRestoreJobApi restore_job_api;
    adapters::api::HttpEncryptedDekApi encrypted_dek_api;
    adapters::api::HttpPolicyApi policy_api;
    adapters::api::HttpGcApi gc_api;

  private:
    AppEnv(const adapters::api::HttpApi& api, LocalIndex index)
        : user_api(api),
          backup_config_api(api),
          local_index(std::move(index)),
          local_device_api(api),
          remote_storage_api(api),
          remote_file_version_api(api),
          chunk_api(api),
          dashboard_api(api),
          backup_job_api(api),
          restore_job_api(api),
          encrypted_dek_api(api),
          policy_api(api),
          gc_api(api) {}
};

}  // namespace quillmere_core::app_env
