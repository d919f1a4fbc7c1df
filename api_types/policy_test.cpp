/*
 * Checks the policy records by reading JSON and writing it again, then comparing the result with
 * an expected text. One table covers the pending list, the two decisions and their answers, and a
 * failed read shows up in it as a text that starts with "error: ". The helper entry builds one
 * pending policy with a chosen type, version and tail, so each row shows just what it varies. A
 * second test ties each PolicyType to its wire text in both directions.
 */
#include "api_types/policy.hpp"

#include <gtest/gtest.h>

#include "api_types/record_test_support.hpp"

namespace api_types::policy {
namespace {

using foundation::json::from_json_text;
using foundation::json::to_json_text;
using testing::ids;
using testing::rewrite;
using testing::rewrite_value;
using testing::RewriteCase;

// The version is spliced in without quotes, so a caller can pass any number form, such as -1 or
// 1e2. The extra text lands just before the closing brace and must begin with a comma. Only the
// first piece goes through ids, so a mark such as @1 inside the other arguments would stay as it
// is.
std::string entry(const std::string& type, const std::string& version = "3", const std::string& extra = "") {
    return ids(R"({"policy_version_id":"@1","policy_type":")") + type +
           R"(","policy_title":"Privacy","version":)" + version +
           R"(,"content":"We keep \"little\".","max_skips":2,"times_skipped":0)" + extra + "}";
}

// Follows the order of QM_JSON_ENUM; a new policy type has to be added here in the same place.
const std::string eight_types =
    "one of `privacy_policy`, `terms_of_service`, `cookie_policy`, `acceptable_use`, "
    "`refund_and_cancellation`, "
    "`security_and_data_handling`, `subprocessors`, `data_retention_and_deletion`";

TEST(PolicyRecords, ReadingAndWritingTable) {
    // The locale key disappears in the rewrite because unknown keys are not kept. A good first
    // entry does not save the list when the second has the type eula. 1e2 equals 100 but is
    // refused, since it is read as a floating point number. The empty array is taken as the
    // positional form, with none of its seven elements.
    const RewriteCase cases[] = {
        {rewrite<GetPendingPoliciesResponse>, R"({"list":[]})", R"({"list":[]})"},
        {rewrite<GetPendingPoliciesResponse>,
         "{\"list\":[" + entry("privacy_policy", "3", R"(,"locale":"en")") + "]}",
         "{\"list\":[" + entry("privacy_policy") + "]}"},
        {rewrite<GetPendingPoliciesResponse>,
         "{\"list\":[" + entry("terms_of_service") + "," + entry("eula") + "]}",
         "error: unknown variant `eula`, expected " + eight_types},
        {rewrite<GetPendingPoliciesResponse>, R"({})", "error: missing field `list`"},
        {rewrite<PendingPolicyResponse>, entry("Privacy_Policy"),
         "error: unknown variant `Privacy_Policy`, expected " + eight_types},
        {rewrite<PendingPolicyResponse>, entry("cookie_policy", "-1"), entry("cookie_policy", "-1")},
        {rewrite<PendingPolicyResponse>, entry("cookie_policy", "2147483648"),
         "error: invalid value: integer `2147483648`, expected i32"},
        {rewrite<PendingPolicyResponse>, entry("cookie_policy", "1e2"),
         "error: invalid type: floating point `100.0`, expected i32"},
        {rewrite<PendingPolicyResponse>, R"([])",
         "error: invalid length 0, expected struct PendingPolicyResponse with 7 elements"},
        {rewrite<PendingPolicyResponse>, R"("x")",
         "error: invalid type: string \"x\", expected struct PendingPolicyResponse"},
        // decisions read from the interface: absent texts reach the service as null
        {rewrite_value<AcceptPolicyRequest>, ids(R"({"policy_version_id":"@1"})"),
         ids(R"({"policy_version_id":"@1","ip_address":null,"user_agent":null,"physical_device_id":null})")},
        {rewrite_value<SkipPolicyRequest>,
         ids(R"({"physical_device_id":"m1","user_agent":null,"ip_address":"::1","policy_version_id":"@1"})"),
         ids(R"({"policy_version_id":"@1","ip_address":"::1","user_agent":null,"physical_device_id":"m1"})")},
        {rewrite_value<AcceptPolicyRequest>, ids(R"({"policy_version_id":"@1","ip_address":4})"),
         "error: invalid type: integer `4`, expected a string"},
        {rewrite_value<AcceptPolicyRequest>, R"({"ip_address":"::1"})",
         "error: missing field `policy_version_id`"},
        {rewrite_value<SkipPolicyRequest>, R"(7)",
         "error: invalid type: integer `7`, expected struct SkipPolicyRequest"},
        // answers
        {rewrite<AcceptPolicyResponse>, ids(R"({"id":"@2","accepted_at":"2024-01-01T00:00:00Z"})"),
         ids(R"({"id":"@2"})")},
        {rewrite<SkipPolicyResponse>, ids(R"({"id":"@2","remaining_skips":0})"),
         ids(R"({"id":"@2","remaining_skips":0})")},
        {rewrite<SkipPolicyResponse>, ids(R"({"id":"@2"})"), "error: missing field `remaining_skips`"},
    };
    for (const RewriteCase& c : cases) {
        // Rows share one check below, so the input is attached to a failure to show which row it
        // was.
        SCOPED_TRACE(c.input);
        EXPECT_EQ(c.read(c.input), c.expected);
    }
    // Only the failure is checked here, not its message: p-1 is not a UUID.
    EXPECT_FALSE(from_json_text<AcceptPolicyRequest>("{\"policy_version_id\":\"p-1\"}"));
}

TEST(PolicyRecords, EveryTypeHasItsWireText) {
    const std::pair<PolicyType, const char*> cases[] = {
        {PolicyType::PrivacyPolicy, "privacy_policy"},
        {PolicyType::TermsOfService, "terms_of_service"},
        {PolicyType::CookiePolicy, "cookie_policy"},
        {PolicyType::AcceptableUse, "acceptable_use"},
        {PolicyType::RefundAndCancellation, "refund_and_cancellation"},
        {PolicyType::SecurityAndDataHandling, "security_and_data_handling"},
        {PolicyType::Subprocessors, "subprocessors"},
        {PolicyType::DataRetentionAndDeletion, "data_retention_and_deletion"},
    };
    for (const auto& [type, text] : cases) {
        // The string_view on the left makes this compare characters, not pointers. This text has
        // no quotes, while the JSON form in the next check does.
        EXPECT_EQ(to_string(type), text);
        EXPECT_EQ(to_json_text(type), std::string("\"") + text + "\"");
        EXPECT_EQ(from_json_text<PolicyType>(std::string("\"") + text + "\"").value(), type);
    }
    // Checked when compiling, so widening the enum's underlying type stops the build instead of
    // failing a test.
    static_assert(sizeof(PolicyType) == 1);
}

}  // namespace
}  // namespace api_types::policy
