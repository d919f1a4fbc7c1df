/*
 * Handles account creation, login and email verification through paths under auth/. Login is
 * delegated to HttpApi itself, while the other calls go through post_json_plain, not the post_json
 * used by the storage and restore-job adapters.
 */
#include "core/adapters/api/http_user_api.hpp"

#include "core/adapters/api/port_calls.hpp"

namespace quillmere_core::adapters::api {

ApiResult<api_types::user::UserCreateResponse> HttpUserApi::create_user(
    api_types::user::UserCreateRequest request) const {
    return port_calls::post_json_plain<api_types::user::UserCreateResponse>(api_, "auth/signup", request);
}

ApiResult<api_types::auth::LoginResponse> HttpUserApi::login(api_types::auth::LoginRequest request) const {
    // Login bypasses port_calls and uses the HttpApi's own method. The request is a by-value
    // parameter not used again, so it can be moved.
    return api_.login(std::move(request));
}

ApiResult<api_types::email_verification::VerifyEmailResponse> HttpUserApi::verify_email(
    api_types::email_verification::VerifyEmailRequest request) const {
    return port_calls::post_json_plain<api_types::email_verification::VerifyEmailResponse>(
        api_, "auth/verify-email", request);
}

ApiResult<api_types::email_verification::ResendVerificationResponse> HttpUserApi::resend_verification(
    api_types::email_verification::ResendVerificationRequest request) const {
    return port_calls::post_json_plain<api_types::email_verification::ResendVerificationResponse>(
        api_, "auth/resend-verification", request);
}

}  // namespace quillmere_core::adapters::api
