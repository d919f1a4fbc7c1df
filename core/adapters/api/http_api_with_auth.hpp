#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api_types/auth.hpp"
#include "core/ports/api/api_client_error.hpp"
#include "foundation/http/http.hpp"
#include "foundation/json/codec.hpp"
#include "foundation/text/utf8.hpp"
#include "foundation/url/url.hpp"

// The client core of the service API: base URL, one HTTP client and the session tokens, shared by
// every copy. Calls block on the calling thread.
namespace quillmere_core::adapters::api {

using ports::api::ApiClientError;
using ports::api::ApiResult;

inline constexpr std::string_view kLogTarget = "quillmere_core::adapters::api::http_api_with_auth";

// The whole-request limit of every exchange with the service.
inline constexpr std::chrono::seconds kRequestTimeout{30};
// A token expiring at or before now + this is renewed before it is sent.
inline constexpr std::uint64_t kRefreshMarginSeconds = 60;

// The response type of operations whose answer carries nothing: read from null only.
struct NoContent {
    bool operator==(const NoContent&) const = default;
};

// Settings a test may change; production uses the defaults.
struct HttpApiOptions {
    std::chrono::milliseconds request_timeout = kRequestTimeout;
    // The largest answer body accepted; a longer one fails as a transport error instead of filling memory.
    std::size_t max_response_bytes = foundation::http::kDefaultMaxResponseBytes;
    // Whole seconds since the Unix epoch; the system clock (0 before the epoch) when empty.
    std::function<std::uint64_t()> clock;
};

// "404 Not Found": the three-digit status and its standard reason phrase.
std::string status_text(int status);

// True for "localhost", 127.0.0.0/8 and [::1].
bool is_loopback_host(std::string_view host);

// The service is reached over https only, except on loopback hosts; the reason when not.
std::expected<void, std::string> check_service_url(const foundation::url::Url& url);

class HttpApi {
  public:
    using Request = foundation::http::Request;
    using Response = foundation::http::Response;

    // Never fails and sends nothing; the token store starts empty.
    explicit HttpApi(foundation::url::Url base_url, HttpApiOptions options = {});

    const foundation::url::Url& base_url() const { return base_url_; }
    const foundation::http::Client& client() const { return shared_->client; }

    // Resolves a relative endpoint path ("api/chunk/create") against the base URL by RFC 3986 rules.
    // A URL that is not https on a host other than loopback is refused here, so it is never sent to.
    ApiResult<foundation::url::Url> get_url(std::string_view path) const;

    // Request builders. A JSON body comes with Content-Type "application/json"; without a record there
    // is no body and no content type.
    static Request get_request(const foundation::url::Url& url);
    static Request post_request(const foundation::url::Url& url);
    template <foundation::json::Writable B>
    static Request post_json(const foundation::url::Url& url, const B& body) {
        Request request = post_request(url);
        const std::string text = foundation::json::to_json_text(body);
        request.body.assign(text.begin(), text.end());
        request.headers.set("Content-Type", "application/json");
        return request;
    }

    // The "exp" claim of a JWT: the second dot-separated part as strict unpadded base64url, holding a
    // JSON object whose "exp" is a non-negative integer. Nothing when the token is not of that form.
    static std::optional<std::uint64_t> jwt_exp(std::string_view token);

    std::optional<std::string> get_access_token() const;
    void update_token(api_types::auth::Tokens tokens) const;
    // Exchanges the held refresh token for a new pair at "auth/refresh", after any refresh under way.
    ApiResult<void> refresh_access_token() const;
    // Refreshes when the access token expires within kRefreshMarginSeconds.
    ApiResult<void> refresh_if_expiring_soon() const;

    // Signs in at "auth/login" and stores the answer's token pair.
    ApiResult<api_types::auth::LoginResponse> login(api_types::auth::LoginRequest request) const;

    // The authenticated sequence: proactive refresh, bearer token, one refresh and one resend after 401.
    template <foundation::json::Readable T>
    ApiResult<T> send_with_auth(Request request) const {
        auto response = exchange_with_auth(std::move(request));
        if (!response) return std::unexpected(std::move(response.error()));
        return parse_response<T>(std::move(*response));
    }

    // The plain sequence: no token, no refresh, no retry; decoding failures quote the body.
    template <foundation::json::Readable T>
    ApiResult<T> send(Request request) const {
        auto body = exchange_plain(std::move(request));
        if (!body) return std::unexpected(std::move(body.error()));
        auto decoded = foundation::json::from_json_text<T>(*body);
        if (!decoded) {
            return std::unexpected(
                ApiClientError::invalid_url("Failed to parse response: " + decoded.error().message +
                                            ". Body: " + foundation::text::fold_line_breaks(*body)));
        }
        return std::move(*decoded);
    }

    // Decodes a 2xx answer; an empty body is read as the JSON text null.
    template <foundation::json::Readable T>
    static ApiResult<T> parse_response(Response response) {
        if (response.body.empty()) {
            auto decoded = foundation::json::from_json_text<T>("null");
            if (!decoded) {
                return std::unexpected(ApiClientError::invalid_url("Failed to parse empty response: " +
                                                                   decoded.error().message));
            }
            return std::move(*decoded);
        }
        const std::string_view text(reinterpret_cast<const char*>(response.body.data()),
                                    response.body.size());
        auto decoded = foundation::json::from_json_text<T>(text);
        if (!decoded) {
            return std::unexpected(
                ApiClientError::invalid_url("Failed to parse response: " + decoded.error().message));
        }
        return std::move(*decoded);
    }

  private:
    struct TokenStore;
    struct Shared {
        foundation::http::Client client;
        std::function<std::uint64_t()> clock;
    };

    struct HeldToken {
        std::string access;
        std::optional<std::uint64_t> exp;
    };
    std::optional<HeldToken> held_token() const;
    // Refreshes when the held token is due; whether the token may have changed.
    ApiResult<bool> refresh_if_expiring(const HeldToken& held, std::uint64_t refreshes_seen) const;
    // Renews the token `sent` unless a refresh has replaced it already; waits for one under way. A
    // refresh that failed after `refreshes_seen` was read is this caller's failure too.
    ApiResult<void> refresh_replacing(const std::string& sent, std::uint64_t refreshes_seen) const;
    // The exchange itself; the caller holds the store's refresh lock.
    ApiResult<void> refresh_holding_lock() const;
    // Sends with the bearer token; a 2xx answer, or the sequence's error.
    ApiResult<Response> exchange_with_auth(Request request) const;
    // Sends unchanged inside the "send" span; the 2xx body as text, or the sequence's error.
    ApiResult<std::string> exchange_plain(Request request) const;
    std::uint64_t now_seconds() const;

    foundation::url::Url base_url_;
    std::shared_ptr<TokenStore> tokens_;
    std::shared_ptr<const Shared> shared_;
};

}  // namespace quillmere_core::adapters::api

template <>
struct foundation::json::Codec<quillmere_core::adapters::api::NoContent> {
    static Result<quillmere_core::adapters::api::NoContent> read(const Node& n) {
        if (!n.is_null()) return std::unexpected(invalid_type(n, "unit"));
        return quillmere_core::adapters::api::NoContent{};
    }
};
