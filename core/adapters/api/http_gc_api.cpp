/*
 * Drives the service's garbage collection: starting a collection, confirming chunk deletions,
 * reading past runs and handling retention settings. Most methods delegate to a port_calls helper,
 * but collect builds its request by hand to control the body.
 */
#include "core/adapters/api/http_gc_api.hpp"

#include "core/adapters/api/port_calls.hpp"

namespace quillmere_core::adapters::api {

ApiResult<api_types::gc::GcCollectResponse> HttpGcApi::collect() const {
    auto url = api_.get_url("api/gc/collect");
    // A failed URL lookup ends the call before anything is sent, and its error is moved into the
    // result. Dereferencing url below relies on this check.
    if (!url) return std::unexpected(std::move(url.error()));
    // The service wants a JSON object here, never an empty body.
    HttpApi::Request request = HttpApi::post_request(*url);
    request.body = {'{', '}'};
    // The body is set as raw bytes, so its content type is stated by hand.
    request.headers.set("Content-Type", "application/json");
    return api_.send_with_auth<api_types::gc::GcCollectResponse>(std::move(request));
}

ApiResult<api_types::gc::ConfirmChunkDeletionsResponse> HttpGcApi::confirm_chunk_deletions(
    api_types::gc::ConfirmChunkDeletionsRequest request) const {
    return port_calls::post_json<api_types::gc::ConfirmChunkDeletionsResponse>(
        api_, "api/gc/confirm_chunk_deletions", request);
}

ApiResult<api_types::gc::ListGcRunsResponse> HttpGcApi::list_runs(
    api_types::gc::ListGcRunsRequest request) const {
    return port_calls::post_json<api_types::gc::ListGcRunsResponse>(api_, "api/gc/list_runs", request);
}

ApiResult<api_types::gc::GcRunDetailResponse> HttpGcApi::get_run_detail(
    api_types::gc::GetGcRunDetailRequest request) const {
    return port_calls::post_json<api_types::gc::GcRunDetailResponse>(api_, "api/gc/run_detail", request);
}

ApiResult<api_types::gc::GetRetentionSettingsResponse> HttpGcApi::get_retention_settings() const {
    // Reads settings with a post that has no request struct, unlike the parameterless get calls in
    // other adapters.
    return port_calls::post_empty<api_types::gc::GetRetentionSettingsResponse>(api_,
                                                                               "api/gc/retention_settings");
}

ApiResult<void> HttpGcApi::update_retention_settings(
    api_types::gc::UpdateRetentionSettingsRequest request) const {
    return port_calls::post_json_unit(api_, "api/gc/update_retention_settings", request);
}

}  // namespace quillmere_core::adapters::api
