/*
 * Forwards chunk creation, the lookup of a file version's chunks and storage metadata updates to
 * the service through the port_calls helpers.
 */
#include "core/adapters/api/http_chunk_api.hpp"

#include "core/adapters/api/port_calls.hpp"

namespace quillmere_core::adapters::api {

ApiResult<api_types::chunk::CreateChunkResponse> HttpChunkApi::create(
    api_types::chunk::CreateChunkRequest request) const {
    return port_calls::post_json<api_types::chunk::CreateChunkResponse>(api_, "api/chunk/create", request);
}

ApiResult<api_types::restore_file_info::GetFileVersionChunksResponse> HttpChunkApi::get_chunks_for_version(
    api_types::restore_file_info::GetFileVersionChunksRequest request) const {
    // The request and response types come from restore_file_info, although the route sits under
    // api/chunk with the others.
    return port_calls::post_json<api_types::restore_file_info::GetFileVersionChunksResponse>(
        api_, "api/chunk/version-chunks", request);
}

ApiResult<void> HttpChunkApi::update_storage_meta(
    api_types::chunk::UpdateChunkStorageMetaRequest request) const {
    // Returns success or an error only, hence the unit helper.
    return port_calls::post_json_unit(api_, "api/chunk/update-storage-meta", request);
}

}  // namespace quillmere_core::adapters::api
