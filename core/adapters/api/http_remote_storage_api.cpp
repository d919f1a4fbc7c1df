/*
 * Maps the remote-storage port onto endpoints under api/remote_storage. Each method picks a path
 * and a response type, and a port_calls helper produces the ApiResult that goes back to the caller
 * as it is. No state changes here between calls.
 */
#include "core/adapters/api/http_remote_storage_api.hpp"

#include "core/adapters/api/port_calls.hpp"

namespace quillmere_core::adapters::api {

ApiResult<api_types::remote_storage::CreateRemoteStorageResponse> HttpRemoteStorageApi::create(
    api_types::remote_storage::CreateRemoteStorageRequest request) const {
    return port_calls::post_json<api_types::remote_storage::CreateRemoteStorageResponse>(
        api_, "api/remote_storage/create", request);
}

ApiResult<api_types::remote_storage::GetRemoteStorageResponse> HttpRemoteStorageApi::get_by_id(
    api_types::remote_storage::GetRemoteStorageRequest request) const {
    // The path says get where the method says get_by_id; the id to look up has to travel in the
    // request, as the path is fixed.
    return port_calls::post_json<api_types::remote_storage::GetRemoteStorageResponse>(
        api_, "api/remote_storage/get", request);
}

ApiResult<api_types::remote_storage::ListRemoteStoragesResponse> HttpRemoteStorageApi::list() const {
    // There is no request value to send, hence post_empty in place of post_json.
    return port_calls::post_empty<api_types::remote_storage::ListRemoteStoragesResponse>(
        api_, "api/remote_storage/list");
}

ApiResult<api_types::remote_storage::UpdateRemoteStorageStatusResponse> HttpRemoteStorageApi::update_status(
    api_types::remote_storage::UpdateRemoteStorageStatusRequest request) const {
    // Unlike the file-version adapter's update_status, this one returns a response value, so it
    // needs post_json and not the unit helper.
    return port_calls::post_json<api_types::remote_storage::UpdateRemoteStorageStatusResponse>(
        api_, "api/remote_storage/update_status", request);
}

ApiResult<api_types::remote_storage::ReauthRemoteStorageResponse> HttpRemoteStorageApi::reauth(
    api_types::remote_storage::ReauthRemoteStorageRequest request) const {
    return port_calls::post_json<api_types::remote_storage::ReauthRemoteStorageResponse>(
        api_, "api/remote_storage/reauth", request);
}

}  // namespace quillmere_core::adapters::api
