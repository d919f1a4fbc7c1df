#pragma once

#include <optional>
#include <string>

#include "foundation/json/codec.hpp"
#include "foundation/uuid/uuid.hpp"

// INTERNAL stop-gap: the sign-in and token-renewal records that the client core needs, until the shared
// wire records of the `auth` family exist in api_types. Nothing outside core/adapters/api should use
// these; they are to be replaced by the shared records.
//
// Passwords and tokens are plain texts here. These types deliberately have no text or stream form, so
// they cannot be passed to the logger.
namespace quillmere_core::adapters::api::internal {

enum class UserRole : std::uint8_t { User, SuperAdmin };
QM_JSON_ENUM(UserRole, QM_VARIANT_AS(User, "USER"), QM_VARIANT_AS(SuperAdmin, "SUPER_ADMIN"))

struct LoginRequest {
    std::string email;
    std::string password;
};
QM_JSON_RECORD(LoginRequest, QM_FIELD(email), QM_FIELD(password))

struct LoginResponse {
    std::string access_token;
    std::string refresh_token;
    foundation::Uuid user_id;
    std::string name;
    std::string email;
    UserRole role = UserRole::User;  // a missing key reads as "USER"; null is refused
    bool encryption_setup_required = false;
};

// The token pair held in memory while signed in.
struct Tokens {
    std::string access_token;
    std::string refresh_token;
    bool operator==(const Tokens&) const = default;
};
QM_JSON_RECORD(Tokens, QM_FIELD(access_token), QM_FIELD(refresh_token))

struct RefreshRequest {
    std::string refresh_token;
};
QM_JSON_RECORD(RefreshRequest, QM_FIELD(refresh_token))

}  // namespace quillmere_core::adapters::api::internal

// `role` defaults when absent but refuses null, which the declared-record reader cannot express.
template <>
struct foundation::json::Codec<quillmere_core::adapters::api::internal::LoginResponse> {
    static Result<quillmere_core::adapters::api::internal::LoginResponse> read(const Node& n);
    static nlohmann::ordered_json write(const quillmere_core::adapters::api::internal::LoginResponse& v);
};
