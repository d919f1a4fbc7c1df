/*
 * Gives an encryption algorithm's display text, which is the same as its JSON variant name.
 */
#include "api_types/common.hpp"

namespace api_types::common {

std::string_view to_string(EncryptionAlgorithm algorithm) {
    return foundation::json::variant_name(algorithm);
}

}  // namespace api_types::common
