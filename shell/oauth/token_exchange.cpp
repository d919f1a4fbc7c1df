/*
 * Posts an authorisation code to a token endpoint and decodes the tokens, and sends GET requests
 * that carry the access token. exchange_code turns each failure into text under the caller's
 * prefix, while get_with_bearer hands back the client's own result, so its caller must check the
 * status.
 */
#include "shell/oauth/token_exchange.hpp"

#include <openssl/crypto.h>

#include "core/adapters/storage/cloud_drive/backend_error.hpp"

namespace shell::oauth {

namespace cloud_drive = quillmere_core::adapters::storage::cloud_drive;

TokenAnswer::~TokenAnswer() {
    if (!access_token.empty()) OPENSSL_cleanse(access_token.data(), access_token.size());
    if (refresh_token && !refresh_token->empty())
        OPENSSL_cleanse(refresh_token->data(), refresh_token->size());
}

std::expected<TokenAnswer, std::string> exchange_code(const foundation::http::Client& client,
                                                      std::string token_url,
                                                      const foundation::url::FormFields& fields,
                                                      const TokenExchangeTexts& texts) {
    auto request = cloud_drive::form_post(std::move(token_url), fields);
    auto response = client.send(request);
    // Wiped before the result is looked at, so a failed send also leaves no code or verifier in
    // the request.
    cloud_drive::wipe_body(request);
    if (!response) return std::unexpected(std::string(texts.not_sent) + response.error().to_string());
    std::string body = cloud_drive::body_text(*response);
    if (!is_success(response->status)) return std::unexpected(std::string(texts.refused) + body);
    auto answer = foundation::json::from_json_text_redacted<TokenAnswer>(body);
    // The tokens sit in both the text and the response buffer. Both are wiped before the decoding
    // result is checked, so an unreadable answer is cleared too.
    OPENSSL_cleanse(body.data(), body.size());
    OPENSSL_cleanse(response->body.data(), response->body.size());
    if (!answer) return std::unexpected(std::string(texts.unreadable) + answer.error().to_string());
    // TokenAnswer declares only move operations, so it cannot be copied out of `answer`.
    return std::move(*answer);
}

std::expected<foundation::http::Response, foundation::http::TransportError> get_with_bearer(
    const foundation::http::Client& client, std::string url, std::string_view access_token) {
    foundation::http::Request request;
    request.method = foundation::http::Method::Get;
    request.url = std::move(url);
    cloud_drive::set_bearer(request.headers, access_token);
    return client.send(request);
}

}  // namespace shell::oauth
