#pragma once

#include <utility>

#include "core/adapters/api/http_api_with_auth.hpp"
#include "core/ports/api/dashboard_api_port.hpp"

namespace quillmere_core::adapters::api {

// DashboardApiPort over the service's HTTP API. Holds a copy of HttpApi and nothing else, so copies are cheap
// and share the client and the session.
class HttpDashboardApi final : public ports::api::DashboardApiPort {
  public:
    explicit HttpDashboardApi(HttpApi api) : api_(std::move(api)) {}

    const HttpApi& http() const { return api_; }

    ApiResult<api_types::dashboard::GetDashboardStatsResponse> get_stats() const override;

  private:
    HttpApi api_;
};

}  // namespace quillmere_core::adapters::api
