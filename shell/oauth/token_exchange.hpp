#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/http/http.hpp"
#include "foundation/json/codec.hpp"
#include "foundation/url/form.hpp"

// The authorisation-code exchange at a token endpoint, as both browser sign-ins make it.
namespace shell::oauth {

// The token endpoint's answer as a sign-in reads it; other members are ignored. Wiped when dropped.
struct TokenAnswer {
    std::string access_token;
    std::optional<std::string> refresh_token;

    TokenAnswer() = default;
    TokenAnswer(TokenAnswer&&) = default;
    TokenAnswer& operator=(TokenAnswer&&) = default;
    ~TokenAnswer();
};
QM_JSON_RECORD(TokenAnswer, QM_FIELD(access_token), QM_FIELD(refresh_token))

// The failure prefixes of one sign-in, each followed by the detail.
struct TokenExchangeTexts {
    std::string_view not_sent = "Token exchange request failed: ";     // + the HTTP client's error
    std::string_view refused = "Token exchange failed: ";              // + the answer's body (non-2xx)
    std::string_view unreadable = "Failed to parse token response: ";  // + the decoding error
};

// POSTs `fields` as a form to `token_url` (the body, which holds the code and the verifier, is wiped
// after sending) and reads a 2xx answer as TokenAnswer. A decoding error never quotes a value.
std::expected<TokenAnswer, std::string> exchange_code(const foundation::http::Client& client,
                                                      std::string token_url,
                                                      const foundation::url::FormFields& fields,
                                                      const TokenExchangeTexts& texts = {});

// GET with the access token as a sensitive bearer header; the answer or the client's error.
std::expected<foundation::http::Response, foundation::http::TransportError> get_with_bearer(
    const foundation::http::Client& client, std::string url, std::string_view access_token);

inline bool is_success(int status) {
    return status >= 200 && status <= 299;
}

}  // namespace shell::oauth
