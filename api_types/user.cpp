/*
 * Gives the role and the sign-up request their text; streaming goes through debug(), so it leaves
 * the password out as well.
 */
#include "api_types/user.hpp"

#include <fmt/format.h>

namespace api_types::user {

std::string_view to_string(UserRole role) {
    return foundation::json::variant_name(role);
}

std::string UserCreateRequest::debug() const {
    return fmt::format("UserCreateRequest {{ name: {:?}, email: {:?}, password: <redacted> }}", name, email);
}

std::ostream& operator<<(std::ostream& out, const UserCreateRequest& request) {
    return out << request.debug();
}

}  // namespace api_types::user
