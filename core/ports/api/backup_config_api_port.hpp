/*
 * Abstract interface through which callers create, list, read and change backup configurations
 * without depending on a particular client. Every call returns either the service's response
 * record or an ApiClientError, so failures arrive as values to be checked before the response is
 * used. All operations are const, so a const reference is enough even for the calls that change
 * something at the service.
 */
#pragma once

#include <string>

#include "api_types/backup_config.hpp"
#include "core/ports/api/api_client_error.hpp"
#include "foundation/uuid/uuid.hpp"

namespace quillmere_core::ports::api {

// Backup configurations as the service keeps them, sealed; sealing and opening are the callers' work.
// Calls block on the calling thread; implementations are safe to call from several threads at once.
class BackupConfigApiPort {
  public:
    virtual ~BackupConfigApiPort() = default;

    virtual ApiResult<api_types::backup_config::CreateBackupConfigResponse> create(
        api_types::backup_config::CreateBackupConfigRequest request) const = 0;
    virtual ApiResult<api_types::backup_config::ListBackupConfigWithRemoteStorageResponse>
    list_with_remote_storage(std::string physical_device_id) const = 0;
    virtual ApiResult<api_types::backup_config::GetBackupConfigResponse> get_by_id(
        foundation::Uuid id) const = 0;
    virtual ApiResult<api_types::backup_config::ListAllBackupConfigsResponse> list_all() const = 0;
    virtual ApiResult<api_types::backup_config::ToggleBackupConfigResponse> toggle_active(
        api_types::backup_config::ToggleBackupConfigRequest request) const = 0;
    virtual ApiResult<api_types::backup_config::RenameBackupConfigResponse> rename(
        api_types::backup_config::RenameBackupConfigRequest request) const = 0;
    virtual ApiResult<api_types::backup_config::UpdateCleanupTypeResponse> update_cleanup_type(
        api_types::backup_config::UpdateCleanupTypeRequest request) const = 0;
    virtual ApiResult<api_types::backup_config::UpdateExclusionConfigResponse> update_exclusion_config(
        api_types::backup_config::UpdateExclusionConfigRequest request) const = 0;

  protected:
    // Copying is protected so that a caller holding the interface cannot slice an implementation,
    // while derived classes can still be copied. The default constructor must be spelled out
    // because declaring a copy constructor removes the implicit one.
    BackupConfigApiPort() = default;
    BackupConfigApiPort(const BackupConfigApiPort&) = default;
    BackupConfigApiPort& operator=(const BackupConfigApiPort&) = default;
};

}  // namespace quillmere_core::ports::api
