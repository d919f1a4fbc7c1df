#pragma once

#include "api_types/remote_storage.hpp"
#include "core/ports/api/api_client_error.hpp"

namespace quillmere_core::ports::api {

// Descriptions of the user's storage destinations, their settings sealed with the data key.
// Calls block on the calling thread; implementations are safe to call from several threads at once.
class RemoteStorageApiPort {
  public:
    virtual ~RemoteStorageApiPort() = default;

    virtual ApiResult<api_types::remote_storage::CreateRemoteStorageResponse> create(
        api_types::remote_storage::CreateRemoteStorageRequest request) const = 0;
    virtual ApiResult<api_types::remote_storage::GetRemoteStorageResponse> get_by_id(
        api_types::remote_storage::GetRemoteStorageRequest request) const = 0;
    virtual ApiResult<api_types::remote_storage::ListRemoteStoragesResponse> list() const = 0;
    virtual ApiResult<api_types::remote_storage::UpdateRemoteStorageStatusResponse> update_status(
        api_types::remote_storage::UpdateRemoteStorageStatusRequest request) const = 0;
    virtual ApiResult<api_types::remote_storage::ReauthRemoteStorageResponse> reauth(
        api_types::remote_storage::ReauthRemoteStorageRequest request) const = 0;

  protected:
    RemoteStorageApiPort() = default;
    RemoteStorageApiPort(const RemoteStorageApiPort&) = default;
    RemoteStorageApiPort& operator=(const RemoteStorageApiPort&) = default;
};

}  // namespace quillmere_core::ports::api
