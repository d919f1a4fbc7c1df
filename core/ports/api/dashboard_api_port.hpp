#pragma once

#include "api_types/dashboard.hpp"
#include "core/ports/api/api_client_error.hpp"

namespace quillmere_core::ports::api {

// Account-wide figures computed by the service.
// Calls block on the calling thread; implementations are safe to call from several threads at once.
class DashboardApiPort {
  public:
    virtual ~DashboardApiPort() = default;

    virtual ApiResult<api_types::dashboard::GetDashboardStatsResponse> get_stats() const = 0;

  protected:
    DashboardApiPort() = default;
    DashboardApiPort(const DashboardApiPort&) = default;
    DashboardApiPort& operator=(const DashboardApiPort&) = default;
};

}  // namespace quillmere_core::ports::api
