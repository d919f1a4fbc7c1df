/*
 * Returns a policy type's wire text from the QM_JSON_ENUM table.
 */
#include "api_types/policy.hpp"

namespace api_types::policy {

std::string_view to_string(PolicyType type) {
    return foundation::json::variant_name(type);
}

}  // namespace api_types::policy
