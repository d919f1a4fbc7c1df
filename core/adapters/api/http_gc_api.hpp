#pragma once

#include <utility>

#include "core/adapters/api/http_api_with_auth.hpp"
#include "core/ports/api/gc_api_port.hpp"

namespace quillmere_core::adapters::api {

// GcApiPort over the service's HTTP API. Holds a copy of HttpApi and nothing else, so copies are cheap and
// share the client and the session.
class HttpGcApi final : public ports::api::GcApiPort {
  public:
    explicit HttpGcApi(HttpApi api) : api_(std::move(api)) {}

    const HttpApi& http() const { return api_; }

    ApiResult<api_types::gc::GcCollectResponse> collect() const override;
    ApiResult<api_types::gc::ConfirmChunkDeletionsResponse> confirm_chunk_deletions(
        api_types::gc::ConfirmChunkDeletionsRequest request) const override;
    ApiResult<api_types::gc::ListGcRunsResponse> list_runs(
        api_types::gc::ListGcRunsRequest request) const override;
    ApiResult<api_types::gc::GcRunDetailResponse> get_run_detail(
        api_types::gc::GetGcRunDetailRequest request) const override;
    ApiResult<api_types::gc::GetRetentionSettingsResponse> get_retention_settings() const override;
    ApiResult<void> update_retention_settings(
        api_types::gc::UpdateRetentionSettingsRequest request) const override;

  private:
    HttpApi api_;
};

}  // namespace quillmere_core::adapters::api
