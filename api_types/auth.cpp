/*
 * Turns the sign-in and token records into one-line text in which every password and token is
 * replaced by a fixed word. The stream operators all go through debug(), so redaction is decided
 * in one place per record.
 */
#include "api_types/auth.hpp"

#include <fmt/format.h>

namespace api_types::auth {

std::string LoginRequest::debug() const {
    // Doubled braces print as single ones, and {:?} quotes and escapes the email, so a line break
    // in it cannot split the output.
    return fmt::format("LoginRequest {{ email: {:?}, password: <redacted> }}", email);
}

std::string LoginResponse::debug() const {
    return fmt::format(
        "LoginResponse {{ access_token: <redacted>, refresh_token: <redacted>, user_id: {}, name: {:?}, "
        "email: {:?}, role: {}, encryption_setup_required: {} }}",
        user_id.to_string(), name, email, user::to_string(role), encryption_setup_required);
}

std::string RefreshRequest::debug() const {
    // This text never passes through the formatter, so its braces stay single.
    return "RefreshRequest { refresh_token: <redacted> }";
}

std::string Tokens::debug() const {
    return "Tokens { access_token: <redacted>, refresh_token: <redacted> }";
}

std::ostream& operator<<(std::ostream& out, const LoginRequest& request) {
    return out << request.debug();
}
std::ostream& operator<<(std::ostream& out, const LoginResponse& response) {
    return out << response.debug();
}
std::ostream& operator<<(std::ostream& out, const RefreshRequest& request) {
    return out << request.debug();
}
std::ostream& operator<<(std::ostream& out, const Tokens& tokens) {
    return out << tokens.debug();
}

}  // namespace api_types::auth
