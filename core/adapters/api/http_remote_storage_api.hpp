#pragma once

#include <utility>

#include "core/adapters/api/http_api_with_auth.hpp"
#include "core/ports/api/remote_storage_api_port.hpp"

namespace quillmere_core::adapters::api {

// RemoteStorageApiPort over the service's HTTP API. Holds a copy of HttpApi and nothing else, so copies are
// cheap and share the client and the session.
class HttpRemoteStorageApi final : public ports::api::RemoteStorageApiPort {
  public:
    explicit HttpRemoteStorageApi(HttpApi api) : api_(std::move(api)) {}

    const HttpApi& http() const { return api_; }

    ApiResult<api_types::remote_storage::CreateRemoteStorageResponse> create(
        api_types::remote_storage::CreateRemoteStorageRequest request) const override;
    ApiResult<api_types::remote_storage::GetRemoteStorageResponse> get_by_id(
        api_types::remote_storage::GetRemoteStorageRequest request) const override;
    ApiResult<api_types::remote_storage::ListRemoteStoragesResponse> list() const override;
    ApiResult<api_types::remote_storage::UpdateRemoteStorageStatusResponse> update_status(
        api_types::remote_storage::UpdateRemoteStorageStatusRequest request) const override;
    ApiResult<api_types::remote_storage::ReauthRemoteStorageResponse> reauth(
        api_types::remote_storage::ReauthRemoteStorageRequest request) const override;

  private:
    HttpApi api_;
};

}  // namespace quillmere_core::adapters::api
