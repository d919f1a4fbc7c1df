/*
 * Maps a key type to its lower-case display text, which differs from its JSON name.
 */
#include "api_types/encrypted_dek.hpp"

namespace api_types::encrypted_dek {

std::string_view to_string(DekKeyType key_type) {
    switch (key_type) {
        case DekKeyType::Password:
            return "password";
        case DekKeyType::Recovery:
            return "recovery";
    }
    // Reached only by a value outside the enumerators.
    return {};
}

}  // namespace api_types::encrypted_dek
