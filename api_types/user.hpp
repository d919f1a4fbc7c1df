/*
 * Ties the sign-up request, its answer and the role to their JSON forms; the field order in a
 * record's macro is the order written.
 */
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "foundation/json/codec.hpp"
#include "foundation/uuid/uuid.hpp"

// Sign-up records and the account role.
namespace api_types::user {

enum class UserRole : std::uint8_t { User, SuperAdmin };

// JSON spelling is set apart from the enumerator: SuperAdmin is written SUPER_ADMIN, and to_string
// gives that same text.
QM_JSON_ENUM(UserRole, QM_VARIANT_AS(User, "USER"), QM_VARIANT_AS(SuperAdmin, "SUPER_ADMIN"))

std::string_view to_string(UserRole role);

struct UserCreateRequest {
    std::string name;
    std::string email;
    std::string password;  // secret

    // The password is never shown.
    std::string debug() const;

    bool operator==(const UserCreateRequest&) const = default;
};

// Unlike debug(), the JSON form carries the password.
QM_JSON_RECORD(UserCreateRequest, QM_FIELD(name), QM_FIELD(email), QM_FIELD(password))

std::ostream& operator<<(std::ostream& out, const UserCreateRequest& request);

struct UserCreateResponse {
    foundation::Uuid id;
    std::string name;
    std::string email;
    bool email_verified = false;

    bool operator==(const UserCreateResponse&) const = default;
};

QM_JSON_RECORD(UserCreateResponse, QM_FIELD(id), QM_FIELD(name), QM_FIELD(email), QM_FIELD(email_verified))

}  // namespace api_types::user
