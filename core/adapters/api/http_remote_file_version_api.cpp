/*
 * Forwards each file-version operation to its own endpoint under api/remote_file_version, with no
 * checks, caching or retries at this level. A call hands the stored HttpApi, a relative path and
 * the request to a port_calls helper, then returns the helper's ApiResult unchanged. The calls
 * share only api_, and no order between them is enforced here.
 */
#include "core/adapters/api/http_remote_file_version_api.hpp"

#include "core/adapters/api/port_calls.hpp"

namespace quillmere_core::adapters::api {

ApiResult<api_types::remote_file_version::CreateFileVersionResponse> HttpRemoteFileVersionApi::create(
    api_types::remote_file_version::CreateFileVersionRequest request) const {
    // The response type is spelled out because the arguments carry only the request type.
    return port_calls::post_json<api_types::remote_file_version::CreateFileVersionResponse>(
        api_, "api/remote_file_version/create", request);
}

ApiResult<void> HttpRemoteFileVersionApi::update_status(
    api_types::remote_file_version::UpdateFileVersionStatusRequest request) const {
    // The unit helper takes no response type: the caller learns success or an error and gets no
    // data back.
    return port_calls::post_json_unit(api_, "api/remote_file_version/update_status", request);
}

ApiResult<api_types::remote_file_version::ListBackedUpFilesResponse>
HttpRemoteFileVersionApi::list_backed_up_files(
    api_types::remote_file_version::ListBackedUpFilesRequest request) const {
    return port_calls::post_json<api_types::remote_file_version::ListBackedUpFilesResponse>(
        api_, "api/remote_file_version/list_backed_up_files", request);
}

ApiResult<void> HttpRemoteFileVersionApi::move_to_bin(
    api_types::remote_file_version::MoveVersionToBinRequest request) const {
    return port_calls::post_json_unit(api_, "api/remote_file_version/move_to_bin", request);
}

ApiResult<void> HttpRemoteFileVersionApi::move_all_to_bin(
    api_types::remote_file_version::MoveAllVersionsToBinRequest request) const {
    return port_calls::post_json_unit(api_, "api/remote_file_version/move_all_to_bin", request);
}

ApiResult<void> HttpRemoteFileVersionApi::restore_from_bin(
    api_types::remote_file_version::RestoreVersionFromBinRequest request) const {
    return port_calls::post_json_unit(api_, "api/remote_file_version/restore_from_bin", request);
}

ApiResult<api_types::remote_file_version::ListBinVersionsResponse>
HttpRemoteFileVersionApi::list_bin_versions(
    api_types::remote_file_version::ListBinVersionsRequest request) const {
    // The path ends in list_bin, not in the method's name, so renaming the method must leave this
    // string alone.
    return port_calls::post_json<api_types::remote_file_version::ListBinVersionsResponse>(
        api_, "api/remote_file_version/list_bin", request);
}

}  // namespace quillmere_core::adapters::api
