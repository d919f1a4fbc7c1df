/*
 * Fetches the dashboard statistics with one get call that needs no input and returns a typed
 * ApiResult.
 */
#include "core/adapters/api/http_dashboard_api.hpp"

#include "core/adapters/api/port_calls.hpp"

namespace quillmere_core::adapters::api {

ApiResult<api_types::dashboard::GetDashboardStatsResponse> HttpDashboardApi::get_stats() const {
    return port_calls::get<api_types::dashboard::GetDashboardStatsResponse>(api_, "api/dashboard/stats");
}

}  // namespace quillmere_core::adapters::api
