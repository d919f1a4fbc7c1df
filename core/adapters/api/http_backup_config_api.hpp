/*
 * Lets code written against the backup configuration port reach the service without knowing about
 * HTTP. Calls enter through the overridden methods and leave through the one HttpApi member, with
 * success or failure reported in the returned ApiResult. Request structs are taken by value, so
 * each call works on its own copy.
 */
#pragma once

#include <utility>

#include "core/adapters/api/http_api_with_auth.hpp"
#include "core/ports/api/backup_config_api_port.hpp"

namespace quillmere_core::adapters::api {

// BackupConfigApiPort over the service's HTTP API. Holds a copy of HttpApi and nothing else, so copies are
// cheap and share the client and the session.
class HttpBackupConfigApi final : public ports::api::BackupConfigApiPort {
  public:
    // Taking the argument by value lets a caller either pass a copy and keep its own, or move one
    // in. Being explicit, it stops an HttpApi from converting silently into this adapter.
    explicit HttpBackupConfigApi(HttpApi api) : api_(std::move(api)) {}

    // Returns a reference to the member, so it must not be used after this adapter is gone.
    const HttpApi& http() const { return api_; }

    ApiResult<api_types::backup_config::CreateBackupConfigResponse> create(
        api_types::backup_config::CreateBackupConfigRequest request) const override;
    ApiResult<api_types::backup_config::ListBackupConfigWithRemoteStorageResponse> list_with_remote_storage(
        std::string physical_device_id) const override;
    ApiResult<api_types::backup_config::GetBackupConfigResponse> get_by_id(
        foundation::Uuid id) const override;
    ApiResult<api_types::backup_config::ListAllBackupConfigsResponse> list_all() const override;
    ApiResult<api_types::backup_config::ToggleBackupConfigResponse> toggle_active(
        api_types::backup_config::ToggleBackupConfigRequest request) const override;
    ApiResult<api_types::backup_config::RenameBackupConfigResponse> rename(
        api_types::backup_config::RenameBackupConfigRequest request) const override;
    ApiResult<api_types::backup_config::UpdateCleanupTypeResponse> update_cleanup_type(
        api_types::backup_config::UpdateCleanupTypeRequest request) const override;
    ApiResult<api_types::backup_config::UpdateExclusionConfigResponse> update_exclusion_config(
        api_types::backup_config::UpdateExclusionConfigRequest request) const override;

  private:
    // The overridden methods are const, so they can use it only as a const HttpApi.
    HttpApi api_;
};

}  // namespace quillmere_core::adapters::api
