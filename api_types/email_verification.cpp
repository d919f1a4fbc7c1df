/*
 * Prints a verification request with fixed text in place of its code; streaming goes through
 * debug().
 */
#include "api_types/email_verification.hpp"

#include <fmt/format.h>

namespace api_types::email_verification {

std::string VerifyEmailRequest::debug() const {
    // Doubled braces print as single ones, and {:?} quotes and escapes the address.
    return fmt::format("VerifyEmailRequest {{ email: {:?}, code: <redacted> }}", email);
}

std::ostream& operator<<(std::ostream& out, const VerifyEmailRequest& request) {
    return out << request.debug();
}

}  // namespace api_types::email_verification
