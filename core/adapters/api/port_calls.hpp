#pragma once

#include <string_view>
#include <utility>

#include "core/adapters/api/http_api_with_auth.hpp"

// The few request shapes every port adapter is made of. Each joins the path first, so that a base URL
// that does not take it fails before any token is read or anything is sent.
namespace quillmere_core::adapters::api::port_calls {

template <foundation::json::Readable T, foundation::json::Writable B>
ApiResult<T> post_json(const HttpApi& api, std::string_view path, const B& body) {
    auto url = api.get_url(path);
    if (!url) return std::unexpected(std::move(url.error()));
    return api.send_with_auth<T>(HttpApi::post_json(*url, body));
}

// A POST without a body and without a content type.
template <foundation::json::Readable T>
ApiResult<T> post_empty(const HttpApi& api, std::string_view path) {
    auto url = api.get_url(path);
    if (!url) return std::unexpected(std::move(url.error()));
    return api.send_with_auth<T>(HttpApi::post_request(*url));
}

template <foundation::json::Readable T>
ApiResult<T> get(const HttpApi& api, std::string_view path) {
    auto url = api.get_url(path);
    if (!url) return std::unexpected(std::move(url.error()));
    return api.send_with_auth<T>(HttpApi::get_request(*url));
}

// The answer of an operation without a response record: an empty body or null, nothing else.
inline ApiResult<void> unit(ApiResult<NoContent> answer) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    return {};
}

template <foundation::json::Writable B>
ApiResult<void> post_json_unit(const HttpApi& api, std::string_view path, const B& body) {
    return unit(post_json<NoContent>(api, path, body));
}

// The plain sequence of the account operations: no token, no refresh, no resend.
template <foundation::json::Readable T, foundation::json::Writable B>
ApiResult<T> post_json_plain(const HttpApi& api, std::string_view path, const B& body) {
    auto url = api.get_url(path);
    if (!url) return std::unexpected(std::move(url.error()));
    return api.send<T>(HttpApi::post_json(*url, body));
}

}  // namespace quillmere_core::adapters::api::port_calls
