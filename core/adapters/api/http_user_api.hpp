#pragma once

#include <utility>

#include "core/adapters/api/http_api_with_auth.hpp"
#include "core/ports/api/user_api_port.hpp"

namespace quillmere_core::adapters::api {

// UserApiPort over the service's HTTP API. Holds a copy of HttpApi and nothing else, so copies are cheap and
// share the client and the session.
class HttpUserApi final : public ports::api::UserApiPort {
  public:
    explicit HttpUserApi(HttpApi api) : api_(std::move(api)) {}

    const HttpApi& http() const { return api_; }

    ApiResult<api_types::user::UserCreateResponse> create_user(
        api_types::user::UserCreateRequest request) const override;
    ApiResult<api_types::auth::LoginResponse> login(api_types::auth::LoginRequest request) const override;
    ApiResult<api_types::email_verification::VerifyEmailResponse> verify_email(
        api_types::email_verification::VerifyEmailRequest request) const override;
    ApiResult<api_types::email_verification::ResendVerificationResponse> resend_verification(
        api_types::email_verification::ResendVerificationRequest request) const override;

  private:
    HttpApi api_;
};

}  // namespace quillmere_core::adapters::api
