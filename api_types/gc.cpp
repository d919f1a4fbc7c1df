/*
 * Takes a run status's text from its JSON variant name, so the two stay equal.
 */
#include "api_types/gc.hpp"

namespace api_types::gc {

std::string_view to_string(GcRunStatus status) {
    return foundation::json::variant_name(status);
}

}  // namespace api_types::gc
