#pragma once

#include "api_types/local_device.hpp"
#include "core/ports/api/api_client_error.hpp"

namespace quillmere_core::ports::api {

// Devices registered at the service, keyed by their physical id.
// Calls block on the calling thread; implementations are safe to call from several threads at once.
class LocalDeviceApiPort {
  public:
    virtual ~LocalDeviceApiPort() = default;

    virtual ApiResult<api_types::local_device::CreateLocalDeviceResponse> create(
        api_types::local_device::CreateLocalDeviceRequest request) const = 0;
    virtual ApiResult<api_types::local_device::GetLocalDeviceByPhysicalIdResponse> get_by_physical_id(
        api_types::local_device::GetLocalDeviceByPhysicalIdRequest request) const = 0;
    virtual ApiResult<api_types::local_device::GetOrCreateLocalDeviceResponse> get_or_create(
        api_types::local_device::GetOrCreateLocalDeviceRequest request) const = 0;
    virtual ApiResult<api_types::local_device::ListDevicesByPlatformResponse> list_by_platform(
        api_types::local_device::ListDevicesByPlatformRequest request) const = 0;
    virtual ApiResult<api_types::local_device::ListAllDevicesResponse> list_all() const = 0;

  protected:
    LocalDeviceApiPort() = default;
    LocalDeviceApiPort(const LocalDeviceApiPort&) = default;
    LocalDeviceApiPort& operator=(const LocalDeviceApiPort&) = default;
};

}  // namespace quillmere_core::ports::api
