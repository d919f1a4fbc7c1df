#pragma once

#include "api_types/chunk.hpp"
#include "api_types/restore_file_info.hpp"
#include "core/ports/api/api_client_error.hpp"

namespace quillmere_core::ports::api {

// The chunk catalogue. `get_chunks_for_version` lists a version's chunks in the service's order.
// Calls block on the calling thread; implementations are safe to call from several threads at once.
class ChunkApiPort {
  public:
    virtual ~ChunkApiPort() = default;

    virtual ApiResult<api_types::chunk::CreateChunkResponse> create(
        api_types::chunk::CreateChunkRequest request) const = 0;
    virtual ApiResult<api_types::restore_file_info::GetFileVersionChunksResponse> get_chunks_for_version(
        api_types::restore_file_info::GetFileVersionChunksRequest request) const = 0;
    virtual ApiResult<void> update_storage_meta(
        api_types::chunk::UpdateChunkStorageMetaRequest request) const = 0;

  protected:
    ChunkApiPort() = default;
    ChunkApiPort(const ChunkApiPort&) = default;
    ChunkApiPort& operator=(const ChunkApiPort&) = default;
};

}  // namespace quillmere_core::ports::api
