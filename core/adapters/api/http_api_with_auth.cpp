/*
 * Sends requests to the service and keeps the session's token pair fresh. An authenticated call
 * reads the held token, renews it when it is about to expire, sends, and after a 401 renews and
 * resends once; a plain call sends the request as it stands. Copies of an HttpApi share one token
 * store and one client, so a renewal or sign-in through one copy serves them all. Renewals run one
 * at a time under the store's refresh mutex, and callers that waited take over the outcome instead
 * of repeating the request.
 */
#include "core/adapters/api/http_api_with_auth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "api_types/error.hpp"
#include "foundation/encoding/encoding.hpp"
#include "foundation/json/node.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"

namespace quillmere_core::adapters::api {

namespace {

using foundation::http::Method;
using foundation::http::Response;
using foundation::http::TransportError;
namespace json = foundation::json;
namespace log = foundation::log;

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            // An empty phrase tells status_text to use its placeholder; 306 and 599 end here, for
            // example.
            return {};
    }
}

// The body as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(const foundation::http::Bytes& bytes) {
    std::string out;
    out.reserve(bytes.size());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = bytes[i];
        std::size_t len = 0;
        std::uint32_t min = 0;
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, min = 0x10000;
        }
        // The length test comes first, so a sequence cut off by the end of the body is invalid and
        // no byte past the end is read. A lead byte that matched no pattern, such as a stray 0x82,
        // still has len 0.
        bool valid = len != 0 && i + len <= n;
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
        // and 4. E2 82 AC starts with 2, becomes 0x82 after the second byte and 0x20AC after the
        // third.
        std::uint32_t cp = valid ? (b & (0xFF >> (len + 1))) : 0;
        for (std::size_t k = 1; valid && k < len; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (bytes[i + k] & 0x3F);
        }
        // Well-formed bits may still be no legal character: C0 80 decodes to 0, below the minimum
        // of 0x80 for two bytes; surrogates and values above 0x10FFFF are refused too.
        if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
        if (valid) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // Steps over one byte only, so the bytes after a bad lead are judged afresh: E2 82 41
            // becomes two replacement characters and then the letter A.
            ++i;
        }
    }
    return out;
}

// Borrows the body's bytes without copying, so the response must outlive the view.
std::string_view body_view(const Response& response) {
    return {reinterpret_cast<const char*>(response.body.data()), response.body.size()};
}

// A refusing answer of the authenticated, refresh and sign-in sequences: the service's error record,
// or a transport failure when the body is not one.
ApiClientError refusal(const Response& response) {
    auto error = json::from_json_text<api_types::error::ApiError>(body_view(response));
    if (!error) return ApiClientError::undecodable_body(error.error().message);
    return ApiClientError::api(std::move(*error));
}

void set_bearer(foundation::http::Request& request, const std::string& token) {
    // Setting the header again after a refresh replaces the earlier token, which the resend relies
    // on.
    request.headers.set("Authorization", "Bearer " + token, /*sensitive=*/true);
}

// What curl reads from the service at a time: one page, as the service answers with small records.
constexpr std::size_t kReceiveBufferBytes = 4096;

foundation::http::Client build_client(const HttpApiOptions& options) {
    foundation::http::ClientSettings settings;
    // The limits belong to the client and not to single requests, so they cover sign-in and token
    // refresh as well.
    settings.request_timeout = options.request_timeout;
    settings.max_response_bytes = options.max_response_bytes;
    // A far run keeps a handle, and its buffer, for each of its calls in flight (128): curl's default
    // of 16 KiB each held about 1.5 MiB of a far backup's peak.
    settings.receive_buffer_bytes = kReceiveBufferBytes;
    if (auto client = foundation::http::Client::create(settings)) return std::move(*client);
    // The fallback keeps construction infallible; it has no time-out.
    if (auto client = foundation::http::Client::create()) return std::move(*client);
    // curl cannot set up at all: nothing could be sent anyway.
    std::abort();
}

}  // namespace

std::string status_text(int status) {
    // An unlisted code keeps its number: 599 gives "599 <unknown status code>".
    const auto phrase = reason_phrase(status);
    return fmt::format("{:03} {}", status,
                       phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    // Dotted-quad 127.x.y.z.
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    std::size_t start = 0;
    // The bound is inclusive so that a trailing dot is noticed: in "127.0.0.1." the last start
    // equals the size, the part there is empty and the host is refused.
    while (start <= host.size()) {
        const auto dot = host.find('.', start);
        const auto part =
            host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Keeps names such as 127.example.com from passing as addresses, and leaves one to three
        // digits, so the stoi below cannot throw.
        if (part.empty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        if (std::stoi(std::string(part)) > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

// Schemes other than http and https are refused even on a loopback host.
std::expected<void, std::string> check_service_url(const foundation::url::Url& url) {
    if (url.scheme() == "https") return {};
    if (url.scheme() == "http" && is_loopback_host(url.host())) return {};
    return std::unexpected(fmt::format(
        "{}: the service must be reached over https (plain http only on a loopback host)", url.to_string()));
}

// The session state that copies of an HttpApi share. The mutex guards the token pair and its
// expiry, while refresh_mutex is held across a whole renewal, network exchange included. Where
// both are needed, refresh_mutex is taken first; taking them the other way round could deadlock.
struct HttpApi::TokenStore {
    mutable std::shared_mutex mutex;
    std::optional<api_types::auth::Tokens> tokens;
    // The access token's "exp" claim, read once when the token arrives instead of on every call.
    std::optional<std::uint64_t> access_exp;

    // One refresh at a time: the service rotates refresh tokens and honours only the first use of
    // each, so a second refresh with the same one would fail and end its caller's session.
    std::mutex refresh_mutex;
    // Refreshes finished, and how the last one ended; written with refresh_mutex held.
    std::atomic<std::uint64_t> refreshes_done{0};
    // A plain optional with no lock of its own, so reading it also needs refresh_mutex. Empty
    // after a successful refresh.
    std::optional<ApiClientError> last_refresh_error;
};

// The members of the braced Shared are initialised left to right, so the client is built before
// the clock is moved out of the options.
HttpApi::HttpApi(foundation::url::Url base_url, HttpApiOptions options)
    : base_url_(std::move(base_url)),
      tokens_(std::make_shared<TokenStore>()),
      shared_(std::make_shared<const Shared>(Shared{build_client(options), std::move(options.clock)})) {}

ApiResult<foundation::url::Url> HttpApi::get_url(std::string_view path) const {
    auto url = base_url_.join(path);
    if (!url) return std::unexpected(ApiClientError::invalid_url(url.error()));
    // The joined URL is checked, not the base: a path that is itself an absolute URL replaces
    // scheme and host under the RFC 3986 rules.
    if (auto safe = check_service_url(*url); !safe) {
        return std::unexpected(ApiClientError::invalid_url(safe.error()));
    }
    return std::move(*url);
}

foundation::http::Request HttpApi::get_request(const foundation::url::Url& url) {
    foundation::http::Request request;
    request.method = Method::Get;
    request.url = url.to_string();
    return request;
}

foundation::http::Request HttpApi::post_request(const foundation::url::Url& url) {
    foundation::http::Request request;
    request.method = Method::Post;
    request.url = url.to_string();
    return request;
}

// Reads the expiry without looking at the signature, as the value only decides when to refresh.
// With no result the token is still sent, and renewal is left to the 401 path.
std::optional<std::uint64_t> HttpApi::jwt_exp(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    // The second dot is optional here: "a.b.c" and "a.b" both yield "b" as the payload.
    std::string_view payload = token.substr(first + 1);
    if (const auto second = payload.find('.'); second != std::string_view::npos)
        payload = payload.substr(0, second);
    const auto bytes = foundation::encoding::base64url_decode(payload);
    if (!bytes) return std::nullopt;
    const auto node =
        json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!node || !node->is_object()) return std::nullopt;
    // The first "exp" member decides; a repeated claim is not ours to judge.
    for (const auto& member : node->as_object()) {
        if (member.key != "exp") continue;
        auto exp = json::from_node<std::uint64_t>(member.value);
        // An "exp" that is no unsigned integer ends the search, even if a later member of that
        // name would be readable.
        if (!exp) return std::nullopt;
        return *exp;
    }
    return std::nullopt;
}

std::optional<std::string> HttpApi::get_access_token() const {
    std::shared_lock lock(tokens_->mutex);
    if (!tokens_->tokens) return std::nullopt;
    return tokens_->tokens->access_token;
}

// Copies token and expiry under one lock, so the two belong together even while another thread
// stores a new pair.
std::optional<HttpApi::HeldToken> HttpApi::held_token() const {
    std::shared_lock lock(tokens_->mutex);
    if (!tokens_->tokens) return std::nullopt;
    return HeldToken{tokens_->tokens->access_token, tokens_->access_exp};
}

void HttpApi::update_token(api_types::auth::Tokens tokens) const {
    // Has to happen before the move below, which takes the token's text away. Doing it outside the
    // lock also keeps readers from waiting on the decoding.
    auto exp = jwt_exp(tokens.access_token);
    std::unique_lock lock(tokens_->mutex);
    tokens_->tokens = std::move(tokens);
    tokens_->access_exp = exp;
}

std::uint64_t HttpApi::now_seconds() const {
    if (shared_->clock) return shared_->clock();
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A negative count cast to unsigned would become a huge time and make each token look expired.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Renews unconditionally once it has the lock, even if the refresh it waited for has just
// succeeded; refresh_replacing is the variant that skips needless work.
ApiResult<void> HttpApi::refresh_access_token() const {
    std::lock_guard refreshing(tokens_->refresh_mutex);
    return refresh_holding_lock();
}

ApiResult<void> HttpApi::refresh_holding_lock() const {
    // The lambda gathers the exits into one result, so that an early failure is recorded and
    // counted below just as a completed exchange is.
    auto result = [&]() -> ApiResult<void> {
        std::optional<std::string> refresh_token;
        {
            // The lock covers the copy alone. Held any longer it would block writers during the
            // network call, and update_token below would deadlock waiting for exclusive access to
            // the same mutex.
            std::shared_lock lock(tokens_->mutex);
            if (tokens_->tokens) refresh_token = tokens_->tokens->refresh_token;
        }
        if (!refresh_token) return std::unexpected(ApiClientError::invalid_url("Not authenticated"));
        auto url = get_url("auth/refresh");
        if (!url) return std::unexpected(std::move(url.error()));

        const auto request = post_json(*url, api_types::auth::RefreshRequest{std::move(*refresh_token)});
        // Sent straight through the client: exchange_with_auth could answer a 401 with another
        // refresh, which would wait for the refresh_mutex this thread already holds.
        auto response = shared_->client.send(request);
        if (!response) return std::unexpected(ApiClientError::transport(std::move(response.error())));
        if (!is_success(response->status)) return std::unexpected(refusal(*response));
        auto tokens = json::from_json_text<api_types::auth::Tokens>(body_view(*response));
        if (!tokens) return std::unexpected(ApiClientError::undecodable_body(tokens.error().message));
        update_token(std::move(*tokens));
        return {};
    }();
    if (result) {
        tokens_->last_refresh_error.reset();
    } else {
        // Kept for the callers queued on refresh_mutex, which return this error instead of
        // presenting the same refresh token again.
        tokens_->last_refresh_error = result.error();
    }
    // Counted last, after the new pair is stored, so a caller that reads the new count also finds
    // the new token. Failures count too; otherwise waiting callers could not tell that a refresh
    // had been tried.
    tokens_->refreshes_done.fetch_add(1);
    return result;
}

// Say A and B both sent T1 after reading a count of 5, and both got a 401. A refreshes first,
// storing T2 and raising the count to 6. B then finds T2 in place of T1 and returns without a
// request. Had A failed, B would find T1 still held and the count changed, and would return A's
// error. A caller that starts later reads 6 and tries anew.
ApiResult<void> HttpApi::refresh_replacing(const std::string& sent, std::uint64_t refreshes_seen) const {
    std::lock_guard refreshing(tokens_->refresh_mutex);
    {
        // Any replacement of the token counts here, one stored by a sign-in included, since only
        // the token text is compared.
        std::shared_lock lock(tokens_->mutex);
        // A refresh finished while this caller waited or was on the wire: it goes on with that token.
        if (tokens_->tokens && tokens_->tokens->access_token != sent) return {};
    }
    // The refresh this caller waited for failed: the same refresh token would fail the same way.
    if (tokens_->refreshes_done.load() != refreshes_seen && tokens_->last_refresh_error)
        return std::unexpected(*tokens_->last_refresh_error);
    // The token is still the one sent and there is no failure to share, so this caller does the
    // refresh itself, with refresh_mutex already held.
    return refresh_holding_lock();
}

ApiResult<void> HttpApi::refresh_if_expiring_soon() const {
    const auto held = held_token();
    // Holding no tokens is a success with nothing to do, whereas refresh_access_token reports "Not
    // authenticated" in that case.
    if (!held) return {};
    auto refreshed = refresh_if_expiring(*held, tokens_->refreshes_done.load());
    if (!refreshed) return std::unexpected(std::move(refreshed.error()));
    return {};
}

// True means the caller's copy of the token may be stale and must be read again; false means no
// refresh was needed or the expiry is unknown.
ApiResult<bool> HttpApi::refresh_if_expiring(const HeldToken& held, std::uint64_t refreshes_seen) const {
    const auto& exp = held.exp;
    if (!exp) return false;
    // With now at 1000, an expiry of 1061 is 61 seconds away and the token is kept; at 1060 the
    // margin of 60 is reached and it is renewed.
    const std::uint64_t now = now_seconds();
    // Written so that a clock near the top of the range cannot wrap.
    if (*exp > now && *exp - now > kRefreshMarginSeconds) return false;
    // An expired token is logged as 0, because the unsigned subtraction would wrap.
    const std::uint64_t expires_in = *exp > now ? *exp - now : 0;
    log::debug(kLogTarget, "Proactively refreshing token before it expires", {{"expires_in", expires_in}});
    if (auto refreshed = refresh_replacing(held.access, refreshes_seen); !refreshed)
        return std::unexpected(std::move(refreshed.error()));
    return true;
}

ApiResult<api_types::auth::LoginResponse> HttpApi::login(api_types::auth::LoginRequest request) const {
    auto url = get_url("auth/login");
    if (!url) return std::unexpected(std::move(url.error()));
    const auto http_request = post_json(*url, request);
    auto response = shared_->client.send(http_request);
    if (!response) return std::unexpected(ApiClientError::transport(std::move(response.error())));
    if (!is_success(response->status)) return std::unexpected(refusal(*response));
    auto answer = json::from_json_text<api_types::auth::LoginResponse>(body_view(*response));
    if (!answer) return std::unexpected(ApiClientError::undecodable_body(answer.error().message));
    // The tokens are copied rather than moved, since the whole answer still goes back to the
    // caller.
    update_token(api_types::auth::Tokens{answer->access_token, answer->refresh_token});
    return std::move(*answer);
}

// Takes the request by value because it sets the bearer header on it and may send it twice. There
// is one resend at most, so a service that keeps answering 401 cannot cause a loop.
ApiResult<Response> HttpApi::exchange_with_auth(Request request) const {
    // Read before the token: a refresh that ends after this is one this call may join.
    std::uint64_t refreshes_seen = tokens_->refreshes_done.load();
    auto held = held_token();
    if (held) {
        auto refreshed = refresh_if_expiring(*held, refreshes_seen);
        // A failed early refresh ends the call before the request is sent, even if the old token
        // has some seconds left.
        if (!refreshed) return std::unexpected(std::move(refreshed.error()));
        // The local copy still holds the old token, so it is read again after a refresh.
        if (*refreshed) held = held_token();
    }
    if (!held) return std::unexpected(ApiClientError::invalid_url("Not authenticated"));

    set_bearer(request, held->access);
    auto response = shared_->client.send(request);
    if (!response) return std::unexpected(ApiClientError::transport(std::move(response.error())));
    if (is_success(response->status)) return std::move(*response);

    if (response->status == 401) {
        log::debug(kLogTarget, "Got 401, attempting token refresh");
        // The count still dates from the start of the call. If the early refresh above succeeded,
        // the count has moved on but no error is stored, so a second refresh can still go ahead; a
        // failure stored by another caller since then is returned instead.
        if (auto refreshed = refresh_replacing(held->access, refreshes_seen); !refreshed)
            return std::unexpected(std::move(refreshed.error()));
        held = held_token();
        if (!held) return std::unexpected(ApiClientError::invalid_url("Not authenticated"));
        // Replaces the first token: the resend carries the new one only.
        set_bearer(request, held->access);
        response = shared_->client.send(request);
        if (!response) return std::unexpected(ApiClientError::transport(std::move(response.error())));
        if (is_success(response->status)) return std::move(*response);
    }
    // Reached by errors other than 401 directly, and by a resend that failed with any status, a
    // second 401 included.
    return std::unexpected(refusal(*response));
}

ApiResult<std::string> HttpApi::exchange_plain(Request request) const {
    log::Span span(kLogTarget, "send");
    log::debug(kLogTarget, "Sending request...");
    auto response = shared_->client.send(request);
    if (!response) {
        log::error(kLogTarget, fmt::format("Request failed: {}", response.error().to_string()));
        return std::unexpected(ApiClientError::transport(std::move(response.error())));
    }
    const std::string status = status_text(response->status);
    log::debug(kLogTarget, fmt::format("Received response with status: {}", status));
    // Converted before the status is looked at, as both outcomes need text: a success returns it
    // and a failure may quote it. Invalid bytes therefore reach the JSON reader as U+FFFD.
    std::string body = lossy_utf8(response->body);
    if (is_success(response->status)) return body;

    auto error = json::from_json_text<api_types::error::ApiError>(body);
    if (!error) {
        // A refusal may carry something other than the service's error record, such as an HTML
        // page from a proxy. The message then keeps the parse error, the status and the body,
        // where the authenticated sequence passes on the parse error alone.
        return std::unexpected(ApiClientError::invalid_url(
            fmt::format("Failed to parse error response: {}. Status: {}. Body: {}", error.error().message,
                        status, foundation::text::fold_line_breaks(body))));
    }
    return std::unexpected(ApiClientError::api(std::move(*error)));
}

}  // namespace quillmere_core::adapters::api
