/*
 * Forwards the policy operations to the service through port_calls and hands back the decoded
 * answer or the error: the pending policies are read with a GET that has no body, while accepting
 * and skipping post their request record as JSON.
 */
#include "core/adapters/api/http_policy_api.hpp"

#include "core/adapters/api/port_calls.hpp"

namespace quillmere_core::adapters::api {

ApiResult<api_types::policy::GetPendingPoliciesResponse> HttpPolicyApi::get_pending_policies() const {
    return port_calls::get<api_types::policy::GetPendingPoliciesResponse>(api_, "api/policy/pending");
}

ApiResult<api_types::policy::AcceptPolicyResponse> HttpPolicyApi::accept_policy(
    api_types::policy::AcceptPolicyRequest request) const {
    return port_calls::post_json<api_types::policy::AcceptPolicyResponse>(api_, "api/policy/accept", request);
}

ApiResult<api_types::policy::SkipPolicyResponse> HttpPolicyApi::skip_policy(
    api_types::policy::SkipPolicyRequest request) const {
    return port_calls::post_json<api_types::policy::SkipPolicyResponse>(api_, "api/policy/skip", request);
}

}  // namespace quillmere_core::adapters::api
