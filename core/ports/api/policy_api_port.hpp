#pragma once

#include "api_types/policy.hpp"
#include "core/ports/api/api_client_error.hpp"

namespace quillmere_core::ports::api {

// Pending policies of the signed-in user, and accepting or skipping one.
// Calls block on the calling thread; implementations are safe to call from several threads at once.
class PolicyApiPort {
  public:
    virtual ~PolicyApiPort() = default;

    virtual ApiResult<api_types::policy::GetPendingPoliciesResponse> get_pending_policies() const = 0;
    virtual ApiResult<api_types::policy::AcceptPolicyResponse> accept_policy(
        api_types::policy::AcceptPolicyRequest request) const = 0;
    virtual ApiResult<api_types::policy::SkipPolicyResponse> skip_policy(
        api_types::policy::SkipPolicyRequest request) const = 0;

  protected:
    PolicyApiPort() = default;
    PolicyApiPort(const PolicyApiPort&) = default;
    PolicyApiPort& operator=(const PolicyApiPort&) = default;
};

}  // namespace quillmere_core::ports::api
