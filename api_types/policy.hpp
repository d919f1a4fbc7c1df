/*
 * Defines the records for listing pending policies and for answering one with an accept or a skip.
 * Each pending entry carries a policy_version_id, and both requests require the same field, which
 * ties a decision to one version. The QM_JSON_RECORD lines set the keys and their written order.
 * An optional member may be absent when read, but a C++ default such as zero does not excuse a
 * missing key.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json/codec.hpp"
#include "foundation/uuid/uuid.hpp"

// The policies the signed-in user has still to accept, and the user's accept or skip of one version.
namespace api_types::policy {

enum class PolicyType : std::uint8_t {
    PrivacyPolicy,
    TermsOfService,
    CookiePolicy,
    AcceptableUse,
    RefundAndCancellation,
    SecurityAndDataHandling,
    Subprocessors,
    DataRetentionAndDeletion,
};

// Texts match exactly, including case: privacy_policy reads but Privacy_Policy is an unknown
// variant. An unknown type in one entry fails the whole pending list. A new enumerator needs its
// text here as well, and the order here is the order in which the error message lists the choices.
QM_JSON_ENUM(PolicyType, QM_VARIANT_AS(PrivacyPolicy, "privacy_policy"),
             QM_VARIANT_AS(TermsOfService, "terms_of_service"), QM_VARIANT_AS(CookiePolicy, "cookie_policy"),
             QM_VARIANT_AS(AcceptableUse, "acceptable_use"),
             QM_VARIANT_AS(RefundAndCancellation, "refund_and_cancellation"),
             QM_VARIANT_AS(SecurityAndDataHandling, "security_and_data_handling"),
             QM_VARIANT_AS(Subprocessors, "subprocessors"),
             QM_VARIANT_AS(DataRetentionAndDeletion, "data_retention_and_deletion"))

std::string_view to_string(PolicyType type);

struct PendingPolicyResponse {
    foundation::Uuid policy_version_id;
    PolicyType policy_type = PolicyType::PrivacyPolicy;
    std::string policy_title;
    // Reading enforces the 32-bit signed range, so 2147483648 is refused, but not the sign: -1 is
    // accepted.
    std::int32_t version = 0;
    std::string content;
    // Carried as sent; reading does not compare it with times_skipped.
    std::int32_t max_skips = 0;
    std::int32_t times_skipped = 0;

    bool operator==(const PendingPolicyResponse&) const = default;
};

QM_JSON_RECORD(PendingPolicyResponse, QM_FIELD(policy_version_id), QM_FIELD(policy_type),
               QM_FIELD(policy_title), QM_FIELD(version), QM_FIELD(content), QM_FIELD(max_skips),
               QM_FIELD(times_skipped))

struct GetPendingPoliciesResponse {
    std::vector<PendingPolicyResponse> list;

    bool operator==(const GetPendingPoliciesResponse&) const = default;
};

QM_JSON_RECORD(GetPendingPoliciesResponse, QM_FIELD(list))

// The optional texts are recorded with the decision; absent ones are sent as null.
struct AcceptPolicyRequest {
    foundation::Uuid policy_version_id;
    std::optional<std::string> ip_address;
    std::optional<std::string> user_agent;
    std::optional<std::string> physical_device_id;

    bool operator==(const AcceptPolicyRequest&) const = default;
};

QM_JSON_RECORD(AcceptPolicyRequest, QM_FIELD(policy_version_id), QM_FIELD(ip_address), QM_FIELD(user_agent),
               QM_FIELD(physical_device_id))

struct SkipPolicyRequest {
    // Required, unlike the three optional texts, so a request without it cannot be read.
    foundation::Uuid policy_version_id;
    std::optional<std::string> ip_address;
    std::optional<std::string> user_agent;
    std::optional<std::string> physical_device_id;

    bool operator==(const SkipPolicyRequest&) const = default;
};

QM_JSON_RECORD(SkipPolicyRequest, QM_FIELD(policy_version_id), QM_FIELD(ip_address), QM_FIELD(user_agent),
               QM_FIELD(physical_device_id))

struct AcceptPolicyResponse {
    foundation::Uuid id;

    bool operator==(const AcceptPolicyResponse&) const = default;
};

QM_JSON_RECORD(AcceptPolicyResponse, QM_FIELD(id))

struct SkipPolicyResponse {
    foundation::Uuid id;
    // After a successful read, zero means the service sent zero, because a missing key is an
    // error.
    std::int32_t remaining_skips = 0;

    bool operator==(const SkipPolicyResponse&) const = default;
};

QM_JSON_RECORD(SkipPolicyResponse, QM_FIELD(id), QM_FIELD(remaining_skips))

}  // namespace api_types::policy
