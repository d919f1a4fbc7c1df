#pragma once

#include <utility>

#include "core/adapters/api/http_api_with_auth.hpp"
#include "core/ports/api/policy_api_port.hpp"

namespace quillmere_core::adapters::api {

// PolicyApiPort over the service's HTTP API. Holds a copy of HttpApi and nothing else, so copies are cheap
// and share the client and the session.
class HttpPolicyApi final : public ports::api::PolicyApiPort {
  public:
    explicit HttpPolicyApi(HttpApi api) : api_(std::move(api)) {}

    const HttpApi& http() const { return api_; }

    ApiResult<api_types::policy::GetPendingPoliciesResponse> get_pending_policies() const override;
    ApiResult<api_types::policy::AcceptPolicyResponse> accept_policy(
        api_types::policy::AcceptPolicyRequest request) const override;
    ApiResult<api_types::policy::SkipPolicyResponse> skip_policy(
        api_types::policy::SkipPolicyRequest request) const override;

  private:
    HttpApi api_;
};

}  // namespace quillmere_core::adapters::api
