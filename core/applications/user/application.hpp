#pragma once

#include <string>
#include <string_view>

#include "api_types/auth.hpp"
#include "api_types/encrypted_dek.hpp"
#include "api_types/user.hpp"
#include "core/app_env/app_env.hpp"
#include "core/domain/dek.hpp"
#include "core/domain/error.hpp"

// Account and key use cases: sign-up and sign-in, and the wrapped copies of the data key at the
// service. They touch no shared state; the callers keep the key they get back. No password, key, salt
// or recovery text ever reaches a log line.
namespace quillmere_core::applications::user {

inline constexpr std::string_view kUserTarget = "quillmere_core::applications::user::application";

// ---- account ----

Result<api_types::user::UserCreateResponse> create_user(const app_env::AppEnv& env,
                                                        api_types::user::UserCreateRequest request);

// The service client keeps the answer's tokens for every later call.
Result<api_types::auth::LoginResponse> login(const app_env::AppEnv& env,
                                             api_types::auth::LoginRequest request);

// ---- keys ----

// Fetches the copy of `key_type` and opens it with the key derived from the password. The slow
// derivation runs only once the service has answered.
Result<domain::Dek> unlock_dek(const app_env::AppEnv& env, std::string_view password,
                               api_types::encrypted_dek::DekKeyType key_type);

// Wraps the key under the password with a fresh salt and stores that copy.
Result<void> update_dek(const app_env::AppEnv& env, const domain::Dek& dek, std::string_view password,
                        api_types::encrypted_dek::DekKeyType key_type);

// Rewrites only the password copy; the key itself, and so the recovery copy, stays as it is. The old
// password is the caller's to have checked.
Result<void> change_password(const app_env::AppEnv& env, const domain::Dek& dek,
                             std::string_view new_password);

// Makes a new recovery secret, stores the key wrapped under it, and only then returns the secret's
// 73-character text: a text is never shown for a copy the service did not accept.
Result<std::string> generate_recovery_key(const app_env::AppEnv& env, const domain::Dek& dek);

// Opens the recovery copy with the key as typed. A text that does not parse fails before any request.
Result<domain::Dek> unlock_with_recovery_key(const app_env::AppEnv& env, std::string_view recovery_key);

// A salt text as the password hash format writes it: 4 to 64 characters of letters, digits, "+", "-",
// "." and "/". Otherwise Internal "Password hash error: {}".
Result<void> check_phc_salt(std::string_view salt);

}  // namespace quillmere_core::applications::user
