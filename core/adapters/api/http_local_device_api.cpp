/*
 * Sends each local device operation of the port as one POST through the port_calls helpers, which
 * turn the request record into the body and the answer into the type named as template argument. A
 * caller gets either that decoded record or an error in the ApiResult. The methods add no checks,
 * defaults or state of their own, so api_ is all they depend on.
 */
#include "core/adapters/api/http_local_device_api.hpp"

#include "core/adapters/api/port_calls.hpp"

namespace quillmere_core::adapters::api {

ApiResult<api_types::local_device::CreateLocalDeviceResponse> HttpLocalDeviceApi::create(
    api_types::local_device::CreateLocalDeviceRequest request) const {
    return port_calls::post_json<api_types::local_device::CreateLocalDeviceResponse>(
        api_, "api/local_device/create", request);
}

ApiResult<api_types::local_device::GetLocalDeviceByPhysicalIdResponse> HttpLocalDeviceApi::get_by_physical_id(
    api_types::local_device::GetLocalDeviceByPhysicalIdRequest request) const {
    return port_calls::post_json<api_types::local_device::GetLocalDeviceByPhysicalIdResponse>(
        api_, "api/local_device/get", request);
}

ApiResult<api_types::local_device::GetOrCreateLocalDeviceResponse> HttpLocalDeviceApi::get_or_create(
    api_types::local_device::GetOrCreateLocalDeviceRequest request) const {
    return port_calls::post_json<api_types::local_device::GetOrCreateLocalDeviceResponse>(
        api_, "api/local_device/get-or-create", request);
}

ApiResult<api_types::local_device::ListDevicesByPlatformResponse> HttpLocalDeviceApi::list_by_platform(
    api_types::local_device::ListDevicesByPlatformRequest request) const {
    return port_calls::post_json<api_types::local_device::ListDevicesByPlatformResponse>(
        api_, "api/local_device/list-by-platform", request);
}

// There is no request record, so post_empty sends neither a body nor a content type.
ApiResult<api_types::local_device::ListAllDevicesResponse> HttpLocalDeviceApi::list_all() const {
    return port_calls::post_empty<api_types::local_device::ListAllDevicesResponse>(
        api_, "api/local_device/list-all");
}

}  // namespace quillmere_core::adapters::api
