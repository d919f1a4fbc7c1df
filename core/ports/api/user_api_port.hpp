#pragma once

#include "api_types/auth.hpp"
#include "api_types/email_verification.hpp"
#include "api_types/user.hpp"
#include "core/ports/api/api_client_error.hpp"

namespace quillmere_core::ports::api {

// Account operations. None carries the session's token; a successful `login` fills the shared token slot.
// Calls block on the calling thread; implementations are safe to call from several threads at once.
class UserApiPort {
  public:
    virtual ~UserApiPort() = default;

    virtual ApiResult<api_types::user::UserCreateResponse> create_user(
        api_types::user::UserCreateRequest request) const = 0;
    virtual ApiResult<api_types::auth::LoginResponse> login(api_types::auth::LoginRequest request) const = 0;
    virtual ApiResult<api_types::email_verification::VerifyEmailResponse> verify_email(
        api_types::email_verification::VerifyEmailRequest request) const = 0;
    virtual ApiResult<api_types::email_verification::ResendVerificationResponse> resend_verification(
        api_types::email_verification::ResendVerificationRequest request) const = 0;

  protected:
    UserApiPort() = default;
    UserApiPort(const UserApiPort&) = default;
    UserApiPort& operator=(const UserApiPort&) = default;
};

}  // namespace quillmere_core::ports::api
