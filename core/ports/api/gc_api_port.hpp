#pragma once

#include "api_types/gc.hpp"
#include "core/ports/api/api_client_error.hpp"

namespace quillmere_core::ports::api {

// Garbage collection runs and the bin retention setting.
// Calls block on the calling thread; implementations are safe to call from several threads at once.
class GcApiPort {
  public:
    virtual ~GcApiPort() = default;

    virtual ApiResult<api_types::gc::GcCollectResponse> collect() const = 0;
    virtual ApiResult<api_types::gc::ConfirmChunkDeletionsResponse> confirm_chunk_deletions(
        api_types::gc::ConfirmChunkDeletionsRequest request) const = 0;
    virtual ApiResult<api_types::gc::ListGcRunsResponse> list_runs(
        api_types::gc::ListGcRunsRequest request) const = 0;
    virtual ApiResult<api_types::gc::GcRunDetailResponse> get_run_detail(
        api_types::gc::GetGcRunDetailRequest request) const = 0;
    virtual ApiResult<api_types::gc::GetRetentionSettingsResponse> get_retention_settings() const = 0;
    virtual ApiResult<void> update_retention_settings(
        api_types::gc::UpdateRetentionSettingsRequest request) const = 0;

  protected:
    GcApiPort() = default;
    GcApiPort(const GcApiPort&) = default;
    GcApiPort& operator=(const GcApiPort&) = default;
};

}  // namespace quillmere_core::ports::api
