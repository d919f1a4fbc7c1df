/*
 * Runs the Microsoft sign-in through onedrive_oauth_flow, with the address builders and parsers it
 * needs. The flow checks the settings and service addresses, draws the PKCE pair and the state,
 * binds the loopback listener, opens the browser and waits for the redirect, whose query
 * parse_callback_path accepts or rejects. The accepted code is exchanged for tokens, and the
 * access token then reads the account and probes the app folder. The first failure ends the run
 * with its text, and the credentials carry the refresh token but not the access token.
 */
#include "shell/onedrive_auth/onedrive_sign_in.hpp"

#include <openssl/crypto.h>

#include <cstdlib>

#include "core/adapters/api/http_api_with_auth.hpp"
#include "core/adapters/storage/onedrive/onedrive_keys.hpp"
#include "foundation/json/codec.hpp"
#include "foundation/text/utf8.hpp"
#include "foundation/url/form.hpp"
#include "foundation/url/url.hpp"
#include "shell/oauth/pkce.hpp"
#include "shell/oauth/token_exchange.hpp"

namespace shell::onedrive_auth {

namespace {

namespace od = quillmere_core::adapters::storage::onedrive;
namespace http = foundation::http;
using foundation::url::form_urlencode;

// `sub` is the account's required identifier. The two optional members are both candidates for the
// email shown in the credentials.
struct MicrosoftUserInfo {
    std::string sub;
    std::optional<std::string> email;
    std::optional<std::string> preferred_username;
};
QM_JSON_RECORD(MicrosoftUserInfo, QM_FIELD(sub), QM_FIELD(email), QM_FIELD(preferred_username))

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    // getenv returns null for an unset variable, so that test must come first. A variable set to
    // an empty text passes both tests and is returned as empty, which keeps value_or from applying
    // the default.
    if (value == nullptr || !foundation::text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

// The sign-in sends its code, verifier and tokens to these: https only, plain http only on loopback.
std::expected<void, std::string> check_endpoint(std::string_view address) {
    auto url = foundation::url::Url::parse(address);
    // An address that does not parse and one that is refused give the same error, and `url` is
    // only dereferenced once parsing has succeeded.
    if (!url || !quillmere_core::adapters::api::check_service_url(*url)) {
        return std::unexpected("Microsoft service address must be an https URL: " + std::string(address));
    }
    return {};
}

std::string body_or_empty(const http::Response& response) {
    // An error body may hold any bytes. The lossy conversion keeps the resulting message valid
    // UTF-8.
    return foundation::text::utf8_lossy(response.body_text());
}

}  // namespace

CallbackCode::~CallbackCode() {
    wipe(code);
    wipe(state);
}

std::expected<LoopbackRedirectUri, std::string> parse_loopback_redirect_uri(std::string_view setting) {
    auto url = foundation::url::Url::parse(setting);
    if (!url) return std::unexpected("Invalid ONEDRIVE_REDIRECT_URI: " + url.error());
    if (!url->has_authority() || url->host().empty()) {
        return std::unexpected(std::string("ONEDRIVE_REDIRECT_URI must include a host"));
    }
    if (url->scheme() != "http" || (url->host() != "localhost" && url->host() != "127.0.0.1")) {
        return std::unexpected(std::string("ONEDRIVE_REDIRECT_URI must be an http localhost loopback URI."));
    }
    if (url->path() != kCallbackPath) {
        return std::unexpected("ONEDRIVE_REDIRECT_URI path must be " + std::string(kCallbackPath));
    }
    std::optional<std::uint16_t> port = url->port();
    // Port 80 is treated like no port at all, so the flow lets the system choose a free one. An
    // absent port compares unequal to 80 and stays absent.
    if (port == 80) port.reset();
    return LoopbackRedirectUri{url->scheme(), url->host(), url->path(), port};
}

std::string token_url(std::string_view authority, std::string_view tenant) {
    // Encoding turns a slash in the tenant into %2F, so the tenant stays one path segment.
    // Stripping the authority first avoids a double slash.
    return od::strip_trailing_slashes(authority) + "/" + form_urlencode(tenant) + "/oauth2/v2.0/token";
}

std::string userinfo_url(std::string_view graph_base) {
    auto url = foundation::url::Url::parse(graph_base);
    return url->scheme() + "://" + url->authority() + "/oidc/userinfo";
}

std::string app_folder_url(std::string_view graph_base) {
    // Appends directly, so `graph_base` must have no trailing slash. The flow strips it
    // beforehand.
    return std::string(graph_base) + "/me/drive/special/approot";
}

std::string build_authorization_url(std::string_view authority, std::string_view tenant,
                                    std::string_view client_id, std::string_view redirect_uri,
                                    std::string_view state, std::string_view code_challenge) {
    std::string url = od::strip_trailing_slashes(authority);
    // The query carries the challenge and the state but not the verifier, which is first sent with
    // the token request. The scope's spaces are encoded by form_urlencode like any other value.
    url += "/" + form_urlencode(tenant) + "/oauth2/v2.0/authorize?client_id=" + form_urlencode(client_id);
    url += "&response_type=code&redirect_uri=" + form_urlencode(redirect_uri);
    url += "&response_mode=query&scope=" + form_urlencode(kScope);
    url += "&state=" + form_urlencode(state);
    url += "&code_challenge=" + form_urlencode(code_challenge);
    url += "&code_challenge_method=S256&prompt=select_account";
    return url;
}

std::string_view build_client_id() {
    return QM_ONEDRIVE_CLIENT_ID;
}

OneDriveSignInSettings read_onedrive_sign_in_settings() {
    OneDriveSignInSettings settings;
    settings.client_id = environment("ONEDRIVE_CLIENT_ID").value_or(std::string(build_client_id()));
    settings.tenant = environment("ONEDRIVE_TENANT").value_or("common");
    settings.redirect_uri = resolve_onedrive_redirect_uri();
    return settings;
}

std::string resolve_onedrive_redirect_uri() {
    return environment("ONEDRIVE_REDIRECT_URI").value_or(std::string(kDefaultRedirectUri));
}

std::expected<CallbackCode, std::string> parse_callback_path(std::string_view target,
                                                             std::string_view expected_state) {
    auto query = oauth::parse_callback_query(target);
    if (!query) return std::unexpected(std::move(query.error()));
    // A reported error is looked at before the code, so a denied sign-in shows the service's
    // reason and not a missing code. When several errors are present, the last one is used.
    if (!query->errors.empty())
        return std::unexpected("Microsoft authorization denied: " + query->errors.back());
    if (!query->code) return std::unexpected(std::string("No authorization code in callback"));
    // The code is released only after the state matches the one this run sent, which ties the
    // callback to this sign-in. The dereference of query->state below relies on this check having
    // refused an absent state.
    if (auto checked = oauth::check_state(query->state, expected_state); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return CallbackCode(std::move(*query->code), std::move(*query->state));
}

std::expected<CallbackCode, std::string> wait_for_oauth_callback(oauth::LoopbackListener listener,
                                                                 std::string_view expected_state,
                                                                 std::chrono::milliseconds duration) {
    oauth::CallbackWait wait;
    wait.wait = duration;
    wait.read_timeout = duration;
    wait.timeout_text = "Timed out waiting for Microsoft OAuth callback";
    // The lambda captures `expected_state` by reference, which is enough because it is used only
    // while serve_callback runs. Its result becomes the result of the wait.
    return oauth::serve_callback(std::move(listener), wait, [&](std::string_view target) {
        return parse_callback_path(target, expected_state);
    });
}

std::expected<api_types::remote_storage::OneDriveCredentials, std::string> onedrive_oauth_flow(
    const Opener& opener, std::string_view client_id, std::string_view tenant_setting,
    std::string_view redirect_setting, const SignInOptions& options) {
    const std::string tenant = od::normalize_tenant(tenant_setting);
    auto redirect = parse_loopback_redirect_uri(redirect_setting);
    if (!redirect) return std::unexpected(std::move(redirect.error()));
    // Both bases are stripped once here, so the addresses that are checked are the same ones later
    // used for requests.
    const std::string authority = od::strip_trailing_slashes(options.endpoints.authority_base_url);
    const std::string graph = od::strip_trailing_slashes(options.endpoints.graph_base_url);
    // Both addresses are checked before any secret is drawn or the browser opens, so a bad setting
    // fails without the user signing in first.
    if (auto ok = check_endpoint(authority); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_endpoint(graph); !ok) return std::unexpected(std::move(ok.error()));

    auto pkce = oauth::make_pkce();
    if (!pkce) return std::unexpected(std::move(pkce.error()));
    auto state = oauth::make_state();
    if (!state) return std::unexpected(std::move(state.error()));

    // Port 0 asks the system for a free port. Binding comes before the browser opens, because the
    // redirect could otherwise arrive with nothing listening.
    auto listener = oauth::LoopbackListener::bind(redirect->port.value_or(0));
    if (!listener) return std::unexpected(std::move(listener.error()));
    auto bound_port = listener->local_port();
    if (!bound_port) return std::unexpected("File operation failed: " + bound_port.error());
    const std::string redirect_uri = redirect->scheme + "://" + redirect->host + ":" +
                                     std::to_string(redirect->port.value_or(*bound_port)) + redirect->path;

    std::string authorization_url = build_authorization_url(authority, tenant, client_id, redirect_uri,
                                                            oauth::as_text(*state), pkce->challenge);
    auto opened = opener(authorization_url);
    // The address contains the state, so it is wiped whether or not the browser opened. The opener
    // must therefore be finished with its reference when it returns.
    wipe(authorization_url);
    if (!opened) return std::unexpected("Failed to open browser: " + opened.error());

    // The listener is moved in and is closed when the wait ends, so the port is released before
    // the token request starts. The view of the state stays valid because `state` lives until the
    // flow returns.
    auto callback =
        wait_for_oauth_callback(std::move(*listener), oauth::as_text(*state), options.callback_wait);
    if (!callback) return std::unexpected(std::move(callback.error()));

    http::ClientSettings settings;
    settings.request_timeout = options.request_timeout;
    auto client = http::Client::create(settings);
    if (!client) return std::unexpected("Token exchange request failed: " + client.error().to_string());

    // The verifier proves that this request comes from whoever sent the challenge. `callback`
    // keeps its own copy of the code, which its destructor wipes.
    foundation::url::FormFields fields{{"client_id", std::string(client_id)},
                                       {"code", callback->code},
                                       {"redirect_uri", redirect_uri},
                                       {"grant_type", "authorization_code"},
                                       {"code_verifier", std::string(oauth::as_text(pkce->verifier))},
                                       {"scope", std::string(kScope)}};
    auto tokens =
        oauth::exchange_code(*client, token_url(authority, tenant), fields,
                             {"Token exchange request failed: ", "Microsoft token exchange failed: ",
                              "Failed to parse token response: "});
    // exchange_code takes the fields by const reference and cannot clear them, so the code and
    // verifier copies are wiped here, before the result is checked.
    for (auto& [name, value] : fields) wipe(value);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    // The refresh token is optional in the decoded answer, but the credentials are built from it.
    // Stopping here also makes the dereference below valid.
    if (!tokens->refresh_token) {
        return std::unexpected(
            std::string("No refresh token in response. Ensure offline_access is requested."));
    }

    // From here the access token is used for two reads, and it is wiped with `tokens` when the
    // flow returns. A transport failure and a non-2xx status are separate cases with their own
    // texts.
    auto info_answer = oauth::get_with_bearer(*client, userinfo_url(graph), tokens->access_token);
    if (!info_answer)
        return std::unexpected("Failed to fetch Microsoft user info: " + info_answer.error().to_string());
    if (!oauth::is_success(info_answer->status)) {
        return std::unexpected("Microsoft user info request failed: " + body_or_empty(*info_answer));
    }
    auto info = foundation::json::from_json_text<MicrosoftUserInfo>(body_or_empty(*info_answer));
    if (!info) return std::unexpected("Failed to parse Microsoft user info: " + info.error().to_string());

    // Only the status matters and the body of a good answer is ignored. A refusal here fails the
    // sign-in, so credentials are not returned for an account whose app folder does not answer.
    auto folder = oauth::get_with_bearer(*client, app_folder_url(graph), tokens->access_token);
    if (!folder)
        return std::unexpected("Failed to verify OneDrive app folder: " + folder.error().to_string());
    if (!oauth::is_success(folder->status)) {
        return std::unexpected("OneDrive app folder verification failed: " + body_or_empty(*folder));
    }

    api_types::remote_storage::OneDriveCredentials credentials;
    credentials.client_id = std::string(client_id);
    credentials.tenant = tenant;
    credentials.refresh_token = *tokens->refresh_token;
    credentials.microsoft_user_id = std::move(info->sub);
    // `email` wins when present, even if empty. Otherwise preferred_username is taken, and if that
    // is absent too, the credentials have no email and the sign-in still succeeds.
    credentials.microsoft_user_email =
        info->email ? std::move(info->email) : std::move(info->preferred_username);
    return credentials;
}

}  // namespace shell::onedrive_auth
