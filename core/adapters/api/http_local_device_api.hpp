#pragma once

#include <utility>

#include "core/adapters/api/http_api_with_auth.hpp"
#include "core/ports/api/local_device_api_port.hpp"

namespace quillmere_core::adapters::api {

// LocalDeviceApiPort over the service's HTTP API. Holds a copy of HttpApi and nothing else, so copies are
// cheap and share the client and the session.
class HttpLocalDeviceApi final : public ports::api::LocalDeviceApiPort {
  public:
    explicit HttpLocalDeviceApi(HttpApi api) : api_(std::move(api)) {}

    const HttpApi& http() const { return api_; }

    ApiResult<api_types::local_device::CreateLocalDeviceResponse> create(
        api_types::local_device::CreateLocalDeviceRequest request) const override;
    ApiResult<api_types::local_device::GetLocalDeviceByPhysicalIdResponse> get_by_physical_id(
        api_types::local_device::GetLocalDeviceByPhysicalIdRequest request) const override;
    ApiResult<api_types::local_device::GetOrCreateLocalDeviceResponse> get_or_create(
        api_types::local_device::GetOrCreateLocalDeviceRequest request) const override;
    ApiResult<api_types::local_device::ListDevicesByPlatformResponse> list_by_platform(
        api_types::local_device::ListDevicesByPlatformRequest request) const override;
    ApiResult<api_types::local_device::ListAllDevicesResponse> list_all() const override;

  private:
    HttpApi api_;
};

}  // namespace quillmere_core::adapters::api
