#pragma once

#include <ostream>
#include <string>

#include "api_types/user.hpp"
#include "foundation/json/codec.hpp"
#include "foundation/uuid/uuid.hpp"

// Sign-in and token renewal. Passwords and tokens are plain texts here; every record that holds one
// shows it only as "<redacted>" in its debug form and when streamed.
namespace api_types::auth {

struct LoginRequest {
    std::string email;
    std::string password;  // secret

    std::string debug() const;

    bool operator==(const LoginRequest&) const = default;
};

QM_JSON_RECORD(LoginRequest, QM_FIELD(email), QM_FIELD(password))

struct LoginResponse {
    std::string access_token;   // secret
    std::string refresh_token;  // secret
    foundation::Uuid user_id;
    std::string name;
    std::string email;
    user::UserRole role = user::UserRole::User;  // a missing key reads as USER; null is refused
    bool encryption_setup_required = false;

    std::string debug() const;

    bool operator==(const LoginResponse&) const = default;
};

QM_JSON_RECORD(LoginResponse, QM_FIELD(access_token), QM_FIELD(refresh_token), QM_FIELD(user_id),
               QM_FIELD(name), QM_FIELD(email), QM_FIELD_DEFAULT_IF_MISSING(role),
               QM_FIELD(encryption_setup_required))

struct RefreshRequest {
    std::string refresh_token;  // secret

    std::string debug() const;

    bool operator==(const RefreshRequest&) const = default;
};

QM_JSON_RECORD(RefreshRequest, QM_FIELD(refresh_token))

// The session's token pair, held in memory only while signed in.
struct Tokens {
    std::string access_token;   // secret
    std::string refresh_token;  // secret

    std::string debug() const;

    bool operator==(const Tokens&) const = default;
};

QM_JSON_RECORD(Tokens, QM_FIELD(access_token), QM_FIELD(refresh_token))

std::ostream& operator<<(std::ostream& out, const LoginRequest& request);
std::ostream& operator<<(std::ostream& out, const LoginResponse& response);
std::ostream& operator<<(std::ostream& out, const RefreshRequest& request);
std::ostream& operator<<(std::ostream& out, const Tokens& tokens);

}  // namespace api_types::auth
