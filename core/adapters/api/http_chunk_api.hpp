#pragma once

#include <utility>

#include "core/adapters/api/http_api_with_auth.hpp"
#include "core/ports/api/chunk_api_port.hpp"

namespace quillmere_core::adapters::api {

// ChunkApiPort over the service's HTTP API. Holds a copy of HttpApi and nothing else, so copies are cheap and
// share the client and the session.
class HttpChunkApi final : public ports::api::ChunkApiPort {
  public:
    explicit HttpChunkApi(HttpApi api) : api_(std::move(api)) {}

    const HttpApi& http() const { return api_; }

    ApiResult<api_types::chunk::CreateChunkResponse> create(
        api_types::chunk::CreateChunkRequest request) const override;
    ApiResult<api_types::restore_file_info::GetFileVersionChunksResponse> get_chunks_for_version(
        api_types::restore_file_info::GetFileVersionChunksRequest request) const override;
    ApiResult<void> update_storage_meta(
        api_types::chunk::UpdateChunkStorageMetaRequest request) const override;

  private:
    HttpApi api_;
};

}  // namespace quillmere_core::adapters::api
