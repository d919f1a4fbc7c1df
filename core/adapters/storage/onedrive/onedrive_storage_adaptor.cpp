/*
 * Stores, reads, deletes and lists objects in a OneDrive application folder over HTTP with OAuth
 * bearer tokens. Each operation first turns its key into an address, so a bad key fails without a
 * request, and then runs inside with_retry, which supplies the token and handles an expired one.
 * Failures travel as BackendError and become the application's error type in finish. State holds
 * the tokens, base addresses and HTTP client; create fills it and must complete one token refresh
 * before an adaptor is handed out.
 */
#include "core/adapters/storage/onedrive/onedrive_storage_adaptor.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>

#include "core/adapters/api/http_api_with_auth.hpp"
#include "core/adapters/storage/cloud_drive/backend_error.hpp"
#include "core/adapters/storage/onedrive/onedrive_keys.hpp"
#include "foundation/http/http.hpp"
#include "foundation/json/codec.hpp"
#include "foundation/log/log.hpp"
#include "foundation/url/form.hpp"
#include "foundation/url/url.hpp"

namespace quillmere_core::adapters::storage {

namespace od = onedrive;
namespace http = foundation::http;
using BackendError = cloud_drive::OneDriveBackendError;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(60);
// offline_access is the scope that asks for a refresh token, without which a session could not be
// renewed. The AppFolder scope matches the approot addresses built for the keys.
constexpr std::string_view kScope = "openid profile email offline_access Files.ReadWrite.AppFolder";
// Graph answers a content download with a redirect to a pre-authenticated address; a longer chain is
// not a download.
constexpr int kMaxDownloadRedirects = 5;

struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
};
// A token answer may leave out refresh_token; the stored one then stays in use.
QM_JSON_RECORD(TokenResponse, QM_FIELD(access_token), QM_FIELD_DEFAULT_IF_MISSING(refresh_token))

struct DriveItem {
    std::string name;
    std::optional<std::string> web_url;
};
// This record is read from full listing entries and also from the lookup that selects just webUrl.
// That second answer need not carry a name, so a missing one must not fail the parse.
QM_JSON_RECORD(DriveItem, ::foundation::json::default_if_missing("name", &Self::name),
               QM_FIELD_AS(web_url, "webUrl"))

struct DriveChildrenResponse {
    std::vector<DriveItem> value;
    std::optional<std::string> next_link;
};
QM_JSON_RECORD(DriveChildrenResponse, QM_FIELD_DEFAULT_IF_MISSING(value),
               QM_FIELD_AS(next_link, "@odata.nextLink"))

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// The view points into the response body, so the response must outlive it and the body must stay
// unchanged while it is read.
std::string_view body_view(const http::Response& response) {
    return {reinterpret_cast<const char*>(response.body.data()), response.body.size()};
}

// OPENSSL_cleanse is used because a plain overwrite just before a clear may be dropped by the
// optimizer. Cleansing has to come before clear(), which sets the size to 0.
void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// Same scheme, host and port.
bool same_origin(const foundation::url::Url& a, const foundation::url::Url& b) {
    // Comparing the port with its default filled in makes an https address without a port equal to
    // one that writes 443.
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port_or_default() == b.port_or_default();
}

}  // namespace

struct OneDriveStorageAdaptor::State {
    std::string client_id;
    std::string tenant;
    std::string graph_base_url;
    std::string authority_base_url;
    // Parsed form of graph_base_url, kept for origin comparisons; the string form is what
    // addresses are built from.
    foundation::url::Url graph_origin;
    http::Client http_client;
    // Read without a lock, so it has to be settled before the adaptor is shared.
    // create_for_restored_files sets it before returning.
    bool restored_files_mode = false;

    // Each token has its own mutex. The two are not held together, and neither is held during a
    // request, so a slow sign-in server does not block readers of the current token.
    mutable std::shared_mutex access_mutex;
    std::string access_token;
    mutable std::shared_mutex refresh_mutex;
    std::string refresh_token;

    // Takes just the two members that need a finished value; create assigns the strings
    // afterwards, before the first refresh.
    State(foundation::url::Url origin, http::Client client)
        : graph_origin(std::move(origin)), http_client(std::move(client)) {}
    ~State() {
        wipe(access_token);
        wipe(refresh_token);
    }

    std::string token_url() const { return od::token_url(authority_base_url, tenant); }

    // Returns a copy made under the lock. A refresh can wipe and replace the member while a
    // request still uses the old value.
    std::string current_token() const {
        std::shared_lock lock(access_mutex);
        return access_token;
    }

    static http::Request bearer(http::Method method, std::string url, const std::string& token) {
        http::Request request;
        request.method = method;
        request.url = std::move(url);
        cloud_drive::set_bearer(request.headers, token);
        return request;
    }

    // A failed Graph answer: 401 and 404 unread and unlogged; anything else read, logged and worded.
    static BackendError graph_error(const http::Response& response, std::string_view context) {
        return BackendError::from_response(response, context);
    }

    static BackendError decode_error(const foundation::json::Error& error) {
        return BackendError::other("decode", "error decoding response body: " + error.to_string());
    }

    // Trades the stored refresh token for a new access token. On success the access token is
    // replaced, and the refresh token too if the answer brings one; on failure both stay as they
    // were. The kind of the returned error matters: create and with_retry act on it.
    std::expected<void, BackendError> refresh_access_token() {
        foundation::log::debug(kOneDriveLogTarget, "Refreshing Microsoft OneDrive OAuth access token");
        std::string refresh;
        {
            std::shared_lock lock(refresh_mutex);
            refresh = refresh_token;
        }
        auto request = cloud_drive::form_post(token_url(), {{"client_id", client_id},
                                                            {"refresh_token", refresh},
                                                            {"grant_type", "refresh_token"},
                                                            {"scope", std::string(kScope)}});
        // The form is built by now, so the local copy is wiped before the network wait rather than
        // after it.
        wipe(refresh);
        auto response = http_client.send(request);
        // The request body holds the refresh token. Wiping it ahead of the error check covers a
        // failed send as well.
        cloud_drive::wipe_body(request);
        if (!response) return std::unexpected(BackendError::from_transport(response.error()));
        if (is_success(response->status)) {
            auto token = foundation::json::from_json_text_redacted<TokenResponse>(body_view(*response));
            std::fill(response->body.begin(), response->body.end(), std::uint8_t{0});
            if (!token) return std::unexpected(decode_error(token.error()));
            {
                std::unique_lock lock(access_mutex);
                wipe(access_token);
                access_token = std::move(token->access_token);
            }
            // The server may rotate the refresh token. Overwriting without this check would lose
            // the old token whenever the answer omits a new one, and the next refresh would have
            // nothing to send.
            if (token->refresh_token) {
                std::unique_lock lock(refresh_mutex);
                wipe(refresh_token);
                refresh_token = std::move(*token->refresh_token);
            }
            foundation::log::info(kOneDriveLogTarget,
                                  "Microsoft OneDrive OAuth access token refreshed successfully");
            return {};
        }
        const std::string body = cloud_drive::body_text(*response);
        foundation::log::error(kOneDriveLogTarget, "Microsoft OneDrive OAuth token refresh failed",
                               {{"status", api::status_text(response->status)}, {"body", body}});
        // OAuth reports a refused grant, such as an expired or revoked refresh token, with status
        // 400, so 400 counts as expired sign-in here just like 401.
        if (response->status == 400 || response->status == 401) {
            return std::unexpected(BackendError::auth_expired(ErrorSource{"http", body}));
        }
        std::string text = cloud_drive::readable_failure_text(cloud_drive::OneDriveTraits::name,
                                                              response->status, body, "token refresh");
        // Throttling and server faults say nothing about the credentials, so they are marked
        // transient: 429 and 503 land here, while 403 falls through to the general error below.
        if (response->status == 429 || (response->status >= 500 && response->status <= 599)) {
            return std::unexpected(BackendError::transient(std::move(text)));
        }
        return std::unexpected(BackendError::other("http", std::move(text)));
    }

    // Runs `attempt` with the current token; after a 401, refreshes once and runs it exactly once more.
    template <typename F>
    auto with_retry(F&& attempt) -> decltype(attempt(std::string())) {
        // The attempt may be called twice, so it must not use up what it captures and must build
        // its request anew from the token it is given.
        auto first = attempt(current_token());
        // Success and every failure other than an expired sign-in go straight back. A 404 or 500,
        // for instance, causes no refresh.
        if (first || first.error().kind() != cloud_drive::FailureKind::AuthExpired) return first;
        foundation::log::warn(kOneDriveLogTarget, "Microsoft OneDrive 401 \u2014 refreshing access token");
        // If the refresh fails, its error replaces the original 401, so the caller learns why the
        // session could not be renewed.
        if (auto refreshed = refresh_access_token(); !refreshed)
            return std::unexpected(std::move(refreshed.error()));
        // The token is read again because the refresh has replaced it. A second 401 goes back to
        // the caller, which rules out an endless refresh loop.
        return attempt(current_token());
    }

    // Just a transport failure is an error here. An answer with any status, 302 and 404 included,
    // is returned as a value for the caller to judge.
    std::expected<http::Response, BackendError> send(const http::Request& request) const {
        auto response = http_client.send(request);
        if (!response) return std::unexpected(BackendError::from_transport(response.error()));
        return std::move(*response);
    }

    // Where a download redirect may lead: any https address, and plain http only on a loopback Graph
    // origin (a stand-in). The bearer token is never sent along.
    std::expected<foundation::url::Url, BackendError> redirect_target(const std::string& from,
                                                                      std::string_view location) const {
        // Location may be relative, so it is resolved against the address that sent it: "/b" keeps
        // the host of `from`. A base that does not parse takes the same error path as a bad
        // target.
        auto base = foundation::url::Url::parse(from);
        auto target = base ? base->join(location) : std::unexpected(base.error());
        if (!target)
            return std::unexpected(
                BackendError::other("url", "invalid download redirect: " + target.error()));
        if (target->scheme() == "https") return std::move(*target);
        // With a Graph origin on http port 8080, a target on the same host and port is accepted,
        // and one on port 9090 is refused.
        if (target->scheme() == "http" && graph_origin.scheme() == "http" &&
            same_origin(*target, graph_origin)) {
            return std::move(*target);
        }
        return std::unexpected(
            BackendError::other("url", "download redirect to a non-https address refused"));
    }
};

Result<OneDriveStorageAdaptor> OneDriveStorageAdaptor::create(
    api_types::remote_storage::OneDriveCredentials credentials, const foundation::Uuid& storage_id,
    const OneDriveEndpoints& endpoints) {
    auto client = http::Client::create([] {
        http::ClientSettings settings;
        settings.request_timeout = kRequestTimeout;
        return settings;
    }());
    if (!client) {
        return fail(AppError::internal("failed to build HTTP client",
                                       ErrorSource{"http", client.error().to_string()}));
    }
    // The paths added later begin with "/", so a slash left here would be doubled. The stripped
    // form is also the one that gets checked and stored.
    const std::string graph_base = od::strip_trailing_slashes(endpoints.graph_base_url);
    const std::string authority = od::strip_trailing_slashes(endpoints.authority_base_url);
    // Both addresses receive credentials: https only, plain http only on loopback.
    auto graph_url = foundation::url::Url::parse(graph_base);
    auto authority_url = foundation::url::Url::parse(authority);
    // An address that does not parse and one that check_service_url refuses give the same message.
    // Both checks come before the refresh below, which sends the first secret.
    if (!graph_url || !api::check_service_url(*graph_url)) {
        return fail(AppError::validation("Microsoft Graph address must be an https URL"));
    }
    if (!authority_url || !api::check_service_url(*authority_url)) {
        return fail(AppError::validation("Microsoft sign-in address must be an https URL"));
    }
    auto state = std::make_shared<State>(std::move(*graph_url), std::move(*client));
    state->refresh_token = std::move(credentials.refresh_token);
    // A moved-from string may still hold its old characters, so it is wiped explicitly.
    wipe(credentials.refresh_token);
    state->tenant = od::normalize_tenant(credentials.tenant);
    state->client_id = std::move(credentials.client_id);
    state->graph_base_url = graph_base;
    state->authority_base_url = authority;
    // The credentials bring a refresh token but no access token, so this call obtains the first
    // one and also proves that the sign-in works. It must follow the assignments above, because
    // the request reads client_id, tenant, authority_base_url and refresh_token.
    if (auto refreshed = state->refresh_access_token(); !refreshed) {
        // Handled apart from other failures because this error has to name the storage whose
        // sign-in has lapsed.
        if (refreshed.error().kind() == cloud_drive::FailureKind::AuthExpired) {
            foundation::log::warn(kOneDriveLogTarget, "Microsoft OneDrive refresh token expired or revoked",
                                  {{"storage_id", storage_id}});
            return fail(AppError::auth_token_expired(storage_id));
        }
        return fail(refreshed.error().to_app_error());
    }
    return OneDriveStorageAdaptor(std::move(state));
}

Result<OneDriveStorageAdaptor> OneDriveStorageAdaptor::create_for_restored_files(
    api_types::remote_storage::OneDriveCredentials credentials, const foundation::Uuid& storage_id,
    const OneDriveEndpoints& endpoints) {
    auto adaptor = create(std::move(credentials), storage_id, endpoints);
    // Setting the mode after create is early enough: the refresh inside create builds no drive
    // path.
    if (adaptor) adaptor->state_->restored_files_mode = true;
    return adaptor;
}

// The result is a snapshot. A later refresh replaces the stored token but not the copy given out
// here.
std::string OneDriveStorageAdaptor::get_token() const {
    return state_->current_token();
}

namespace {

// Adds the whole key to the refusal reason, which by itself does not say which key was at fault.
std::expected<std::string, BackendError> drive_path(const ports::ObjectKey& key, bool restored) {
    auto path = od::drive_path_for_key(key.as_str(), restored);
    if (!path)
        return std::unexpected(
            BackendError::other("key", od::invalid_key_text(key.as_str(), path.error().reason)));
    return std::move(*path);
}

template <typename T>
Result<T> finish(std::expected<T, BackendError> outcome) {
    // Last step of each operation, where a BackendError becomes an AppError. The void case needs
    // its own branch because there is no value to move out.
    if (!outcome) return fail(outcome.error().to_app_error());
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*outcome);
    }
}

}  // namespace

Result<std::string> OneDriveStorageAdaptor::metadata_url(const ports::ObjectKey& key) const {
    auto path = drive_path(key, state_->restored_files_mode);
    if (!path) return fail(path.error().to_app_error());
    return od::item_url(state_->graph_base_url, *path);
}

Result<std::string> OneDriveStorageAdaptor::content_url(const ports::ObjectKey& key) const {
    auto path = drive_path(key, state_->restored_files_mode);
    if (!path) return fail(path.error().to_app_error());
    return od::content_url(state_->graph_base_url, *path);
}

Result<void> OneDriveStorageAdaptor::put(const ports::ObjectKey& key, std::vector<std::uint8_t> data) {
    // The address does not depend on the token, so it is built once, outside the attempt, and
    // serves the retry too.
    auto url = content_url(key);
    if (!url) return fail(std::move(url.error()));
    State& s = *state_;
    return finish(s.with_retry([&](const std::string& token) -> std::expected<void, BackendError> {
        auto request = State::bearer(http::Method::Put, *url, token);
        request.headers.set("Content-Type", "application/octet-stream");
        // Copied, not moved: after a 401 the attempt runs again, and a moved buffer would make the
        // second upload empty.
        request.body = data;
        auto response = s.send(request);
        if (!response) return std::unexpected(std::move(response.error()));
        if (is_success(response->status)) return {};
        return std::unexpected(State::graph_error(*response, "file upload"));
    }));
}

Result<std::vector<std::uint8_t>> OneDriveStorageAdaptor::get(const ports::ObjectKey& key) {
    auto url = content_url(key);
    if (!url) return fail(std::move(url.error()));
    State& s = *state_;
    return finish(
        s.with_retry([&](const std::string& token) -> std::expected<std::vector<std::uint8_t>, BackendError> {
            auto response = s.send(State::bearer(http::Method::Get, *url, token));
            // Tracks the address of the latest answer, so that a relative Location further down
            // the chain resolves against the right host.
            std::string current = *url;
            for (int hop = 0; response && response->status >= 300 && response->status <= 399; ++hop) {
                const auto location = response->headers.get("Location");
                // Hops 0 to 4 follow five redirects; a sixth ends the loop at hop 5. That answer,
                // like one without a Location, still has its 3xx status and is reported as a
                // failed download below.
                if (!location || hop == kMaxDownloadRedirects) break;
                auto target = s.redirect_target(current, *location);
                if (!target) return std::unexpected(std::move(target.error()));
                current = target->to_string();
                // Built from scratch instead of through bearer, so no Authorization header is set
                // on it.
                http::Request follow;
                follow.url = current;
                response = s.send(follow);
            }
            if (!response) return std::unexpected(std::move(response.error()));
            if (is_success(response->status)) return std::move(response->body);
            return std::unexpected(State::graph_error(*response, "file download"));
        }));
}

Result<void> OneDriveStorageAdaptor::delete_(const ports::ObjectKey& key) {
    auto url = metadata_url(key);
    if (!url) return fail(std::move(url.error()));
    State& s = *state_;
    return finish(s.with_retry([&](const std::string& token) -> std::expected<void, BackendError> {
        auto response = s.send(State::bearer(http::Method::Delete, *url, token));
        if (!response) return std::unexpected(std::move(response.error()));
        // A 404 means the object is already gone, which is the state asked for. Deleting the same
        // key twice therefore succeeds.
        if (is_success(response->status) || response->status == 404) return {};
        return std::unexpected(State::graph_error(*response, "file delete"));
    }));
}

Result<bool> OneDriveStorageAdaptor::exists(const ports::ObjectKey& key) {
    auto url = metadata_url(key);
    if (!url) return fail(std::move(url.error()));
    State& s = *state_;
    return finish(s.with_retry([&](const std::string& token) -> std::expected<bool, BackendError> {
        auto response = s.send(State::bearer(http::Method::Get, *url, token));
        if (!response) return std::unexpected(std::move(response.error()));
        if (is_success(response->status)) return true;
        // Just a 404 answers "no". Other failures stay errors, so an outage is not taken for a
        // missing object.
        if (response->status == 404) return false;
        return std::unexpected(State::graph_error(*response, "file metadata lookup"));
    }));
}

Result<std::vector<ports::ObjectKey>> OneDriveStorageAdaptor::list(const ports::ObjectKey& prefix) {
    const std::string_view text = prefix.as_str();
    // The prefix must have the full chunk key shape, with both halves present. Of the two, user_id
    // is what goes into the address.
    auto parts = od::parse_object_key(text);
    if (!parts)
        return finish(std::expected<std::vector<ports::ObjectKey>, BackendError>(
            std::unexpected(BackendError::other("key", od::invalid_key_text(text, parts.error().reason)))));
    const std::string user_id(parts->user_id);
    const std::string first_page = od::children_url(state_->graph_base_url, user_id);
    State& s = *state_;
    return finish(s.with_retry(
        [&](const std::string& token) -> std::expected<std::vector<ports::ObjectKey>, BackendError> {
            // The list, the next address and the seen links live inside the attempt. If a later
            // page answers 401, the retry starts over from the first page with empty results, so
            // no key is returned twice.
            std::vector<ports::ObjectKey> keys;
            std::string next = first_page;
            std::set<std::string> seen_links{first_page};
            while (true) {
                auto response = s.send(State::bearer(http::Method::Get, next, token));
                if (!response) return std::unexpected(std::move(response.error()));
                // On the first page this means that the user has no chunk folder, and the result
                // is an empty list rather than an error.
                if (response->status == 404) return keys;
                if (!is_success(response->status))
                    return std::unexpected(State::graph_error(*response, "file list"));
                auto page = foundation::json::from_json_text<DriveChildrenResponse>(body_view(*response));
                if (!page) return std::unexpected(State::decode_error(page.error()));
                // The raw user id is joined to the item name, giving keys in the unencoded form
                // that the other operations take.
                for (const auto& item : page->value) keys.emplace_back(user_id + "/" + item.name);
                if (!page->next_link) return keys;
                // The next page gets the bearer token, so it must stay on the Graph origin.
                auto link = foundation::url::Url::parse(*page->next_link);
                if (!link || !same_origin(*link, s.graph_origin)) {
                    return std::unexpected(
                        BackendError::other("url", "OneDrive listing page outside Microsoft Graph refused"));
                }
                // A link met before would list the same pages again, for ever.
                if (!seen_links.insert(*page->next_link).second)
                    return std::unexpected(
                        BackendError::other("answer", "OneDrive listing repeated a next-page link"));
                // The set also counts the first page, so its size is the number of pages including
                // the one about to be fetched. With a limit of 3, the third link makes the size 4
                // and is refused before any request.
                if (seen_links.size() > cloud_drive::kMaxListingPages)
                    return std::unexpected(
                        BackendError::other("answer", fmt::format("OneDrive listing has more than {} pages",
                                                                  cloud_drive::kMaxListingPages)));
                next = *page->next_link;
            }
        }));
}

Result<std::string> OneDriveStorageAdaptor::web_url_for_restored_file(const ports::ObjectKey& key) {
    auto url = metadata_url(key);
    if (!url) return fail(std::move(url.error()));
    // A "?" inside the key is already encoded as "%3F", so the one added here is sure to start the
    // query.
    const std::string address = *url + "?" + foundation::url::form_encode({{"$select", "webUrl"}});
    State& s = *state_;
    return finish(s.with_retry([&](const std::string& token) -> std::expected<std::string, BackendError> {
        auto response = s.send(State::bearer(http::Method::Get, address, token));
        if (!response) return std::unexpected(std::move(response.error()));
        if (!is_success(response->status))
            return std::unexpected(State::graph_error(*response, "file metadata lookup"));
        auto item = foundation::json::from_json_text<DriveItem>(body_view(*response));
        if (!item) return std::unexpected(State::decode_error(item.error()));
        // A success answer without the link is an error, so that the caller does not receive an
        // empty address.
        if (!item->web_url)
            return std::unexpected(BackendError::other("text", "OneDrive did not return a webUrl"));
        return std::move(*item->web_url);
    }));
}

}  // namespace quillmere_core::adapters::storage
