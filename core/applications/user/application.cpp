/*
 * The use cases here are short chains of fallible steps: call a service port or a domain function,
 * return at the first failure, and log success only at the end. Both password writers go through
 * store_password_copy, which ends in store_copy; the recovery writer wraps the key its own way and
 * joins at store_copy. Reading runs backwards: fetch the copy, derive the wrapping key, decode the
 * wire form, decrypt. Errors from a port are converted with from_api_client_error, while errors
 * from the domain functions are passed on unchanged.
 */
#include "core/applications/user/application.hpp"

#include <fmt/format.h>

#include "core/domain/api_client_error_conversion.hpp"
#include "core/domain/kek.hpp"
#include "core/domain/recovery_key.hpp"
#include "core/model/base.hpp"
#include "foundation/log/log.hpp"

namespace quillmere_core::applications::user {

namespace ed = api_types::encrypted_dek;
using foundation::log::debug;
using foundation::log::info;

namespace {

const ports::api::UserApiPort& users(const app_env::AppEnv& env) {
    return env.user_api;
}
const ports::api::EncryptedDekApiPort& keys(const app_env::AppEnv& env) {
    return env.encrypted_dek_api;
}

// The salt travels beside the wrapped key because a password reader needs the same text to derive
// the same key again. Both arguments are taken by value and moved into the request.
Result<void> store_copy(const app_env::AppEnv& env, ed::DekKeyType key_type, model::EncryptedData sealed,
                        std::string salt) {
    auto stored = keys(env).store(
        ed::StoreEncryptedDekRequest{key_type, model::to_base64(std::move(sealed)), std::move(salt)});
    if (!stored) return fail(from_api_client_error(std::move(stored.error())));
    return {};
}

// The password copy: new salt, one derivation, wrap, store.
Result<void> store_password_copy(const app_env::AppEnv& env, const domain::Dek& dek,
                                 std::string_view password, ed::DekKeyType key_type) {
    // One salt text serves the derivation and the request. It is moved only in the last step,
    // after Kek::derive has read it; moving it earlier would derive from an emptied string.
    auto salt = domain::new_salt_text();
    if (!salt) return fail(std::move(salt.error()));
    auto kek = domain::Kek::derive(password, *salt);
    if (!kek) return fail(std::move(kek.error()));
    auto sealed = dek.encrypt_dek(*kek);
    if (!sealed) return fail(std::move(sealed.error()));
    // Nothing is sent before this point, so a failed salt, derivation or wrapping leaves the
    // stored copy as it was.
    return store_copy(env, key_type, std::move(*sealed), std::move(*salt));
}

}  // namespace

Result<api_types::user::UserCreateResponse> create_user(const app_env::AppEnv& env,
                                                        api_types::user::UserCreateRequest request) {
    auto created = users(env).create_user(std::move(request));
    if (!created) return fail(from_api_client_error(std::move(created.error())));
    // Read the fields from the answer here: the request was moved into the port call and its
    // contents can no longer be relied on.
    info(kUserTarget, "User created", {{"user_id", created->id}, {"email", created->email}});
    return std::move(*created);
}

Result<api_types::auth::LoginResponse> login(const app_env::AppEnv& env,
                                             api_types::auth::LoginRequest request) {
    auto signed_in = users(env).login(std::move(request));
    if (!signed_in) return fail(from_api_client_error(std::move(signed_in.error())));
    // The answer also carries the session's tokens, so the fields to log are picked one by one.
    info(kUserTarget, "User logged in", {{"user_id", signed_in->user_id}, {"email", signed_in->email}});
    return std::move(*signed_in);
}

Result<void> check_phc_salt(std::string_view salt) {
    // Both bounds are inclusive and count bytes: "abc" is refused, 4 and 64 characters pass, 65
    // are refused.
    if (salt.size() < 4) return fail(AppError::from_salt("salt too short"));
    if (salt.size() > 64) return fail(AppError::from_salt("salt too long"));
    for (const char c : salt) {
        // Explicit ranges do not depend on the locale. The bytes of a non-ASCII character match
        // none of them, and neither does "=", so padded base64 is refused too.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '-' || c == '.' || c == '/';
        if (!ok) return fail(AppError::from_salt("salt contains an invalid character"));
    }
    return {};
}

Result<domain::Dek> unlock_dek(const app_env::AppEnv& env, std::string_view password,
                               ed::DekKeyType key_type) {
    debug(kUserTarget, "Fetching encrypted DEK", {{"key_type", ed::to_string(key_type)}});
    auto copy = keys(env).get(ed::GetEncryptedDekRequest{key_type});
    if (!copy) return fail(from_api_client_error(std::move(copy.error())));
    // The check stands before the derivation, so a malformed salt costs no slow work.
    if (auto checked = check_phc_salt(copy->salt); !checked) return fail(std::move(checked.error()));
    auto kek = domain::Kek::derive(password, copy->salt);
    if (!kek) return fail(std::move(kek.error()));
    // Only encrypted_key is moved out of the copy. Decoding comes after the derivation, so a
    // damaged wire form is reported only once that cost is paid.
    auto sealed = model::EncryptedData::try_from(std::move(copy->encrypted_key));
    if (!sealed) return fail(std::move(sealed.error()));
    // A wrong password still derives a key; it shows only here, when the unwrapping fails.
    auto dek = domain::Dek::decrypt_dek(*kek, *sealed);
    if (!dek) return fail(std::move(dek.error()));
    info(kUserTarget, "DEK unlocked", {{"key_type", ed::to_string(key_type)}});
    return std::move(*dek);
}

Result<void> update_dek(const app_env::AppEnv& env, const domain::Dek& dek, std::string_view password,
                        ed::DekKeyType key_type) {
    if (auto stored = store_password_copy(env, dek, password, key_type); !stored) return stored;
    info(kUserTarget, "DEK encrypted and stored", {{"key_type", ed::to_string(key_type)}});
    return {};
}

Result<void> change_password(const app_env::AppEnv& env, const domain::Dek& dek,
                             std::string_view new_password) {
    // The key type is fixed, so unlike update_dek this cannot write to another copy.
    if (auto stored = store_password_copy(env, dek, new_password, ed::DekKeyType::Password); !stored)
        return stored;
    info(kUserTarget, "Password changed \u2014 DEK re-encrypted with new KEK");
    return {};
}

Result<std::string> generate_recovery_key(const app_env::AppEnv& env, const domain::Dek& dek) {
    auto secret = domain::RecoverySecret::generate();
    if (!secret) return fail(std::move(secret.error()));
    auto recovery_key = domain::RecoveryKey::derive(*secret);
    if (!recovery_key) return fail(std::move(recovery_key.error()));
    auto sealed = recovery_key->encrypt_dek(dek);
    if (!sealed) return fail(std::move(sealed.error()));
    // The recovery key is derived from the secret alone. The fixed salt text just fills the
    // request's field, and unlock_with_recovery_key does not read it back.
    if (auto stored = store_copy(env, ed::DekKeyType::Recovery, std::move(*sealed),
                                 std::string(domain::kRecoveryCopySaltText));
        !stored) {
        // The error is wrapped anew because store_copy returns Result<void> and this function
        // Result<std::string>.
        return fail(std::move(stored.error()));
    }
    std::string text = secret->to_display_string();
    info(kUserTarget, "Recovery key generated and stored");
    return text;
}

Result<domain::Dek> unlock_with_recovery_key(const app_env::AppEnv& env, std::string_view recovery_key) {
    auto secret = domain::RecoverySecret::from_display_string(recovery_key);
    if (!secret) return fail(std::move(secret.error()));
    auto key = domain::RecoveryKey::derive(*secret);
    if (!key) return fail(std::move(key.error()));
    debug(kUserTarget, "Fetching recovery-encrypted DEK");
    auto copy = keys(env).get(ed::GetEncryptedDekRequest{ed::DekKeyType::Recovery});
    if (!copy) return fail(from_api_client_error(std::move(copy.error())));
    auto sealed = model::EncryptedData::try_from(std::move(copy->encrypted_key));
    if (!sealed) return fail(std::move(sealed.error()));
    // The copy's salt is neither used nor checked on this path. The text of a replaced recovery
    // key still parses and derives, and fails only here.
    auto dek = key->decrypt_dek(*sealed);
    if (!dek) return fail(std::move(dek.error()));
    info(kUserTarget, "DEK unlocked via recovery key");
    return std::move(*dek);
}

}  // namespace quillmere_core::applications::user
