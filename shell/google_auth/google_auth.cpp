/*
 * Signs a user in to Google Drive through the browser and collects what a storage record needs.
 * The flow runs in a fixed order: PKCE pair and state, loopback listener, browser, callback, token
 * exchange, account identity, root folder. Each step uses results of earlier ones, and the first
 * failure ends the run with a text. Answers about the account and the folder are read into small
 * JSON records. Choosing the client id and secret stands apart, as the flow takes both as
 * parameters.
 */
#include "shell/google_auth/google_auth.hpp"

#include <fmt/format.h>

#include <openssl/crypto.h>

#include <cstdlib>

#include "core/adapters/storage/cloud_drive/backend_error.hpp"
#include "foundation/json/codec.hpp"
#include "foundation/log/log.hpp"
#include "foundation/text/utf8.hpp"
#include "foundation/url/form.hpp"
#include "shell/oauth/pkce.hpp"
#include "shell/oauth/token_exchange.hpp"

#ifndef QM_GOOGLE_CLIENT_ID
#define QM_GOOGLE_CLIENT_ID ""
#endif
#ifndef QM_GOOGLE_CLIENT_SECRET
#define QM_GOOGLE_CLIENT_SECRET ""
#endif

namespace shell::google_auth {

namespace http = foundation::http;
namespace log = foundation::log;
namespace cloud_drive = quillmere_core::adapters::storage::cloud_drive;
using foundation::url::form_urlencode;

namespace {

// A limit on each request to Google, so that a stalled answer cannot hold the sign-in for ever.
constexpr std::chrono::seconds kRequestTimeout{60};

// Both members are required: an answer such as {"id":"1"} fails to parse with a missing `email`,
// so no credentials are made without a full identity.
struct GoogleUserInfo {
    std::string id;
    std::string email;
};
QM_JSON_RECORD(GoogleUserInfo, QM_FIELD(id), QM_FIELD(email))

struct FileResource {
    std::string id;
};
QM_JSON_RECORD(FileResource, QM_FIELD(id))

struct FileListResponse {
    // Optional so that an answer without the member reads as "no folder found" and leads to
    // creation, not to a parse error.
    std::optional<std::vector<FileResource>> files;
};
QM_JSON_RECORD(FileListResponse, QM_FIELD(files))

struct CreateFileResponse {
    std::string id;
};
QM_JSON_RECORD(CreateFileResponse, QM_FIELD(id))

template <class T>
foundation::json::Result<T> read_answer(const http::Response& response) {
    // Borrows the body's bytes without copying them, which works because the response outlives the
    // parse.
    const std::string_view text(reinterpret_cast<const char*>(response.body.data()), response.body.size());
    return foundation::json::from_json_text<T>(text);
}

std::string decode_error(const foundation::json::Error& error) {
    return fmt::format("error decoding response body: {}", error.to_string());
}

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied because a later change to the environment may invalidate the pointer. A variable that
    // is set but empty gives an empty text here, not nullopt.
    return std::string(value);
}

// Falls back to `built_in` only when the variable is unset or not UTF-8. A variable set to an
// empty text counts as set, so it hides the build's value and google_client_registration then
// refuses it.
std::string setting(const EnvLookup& env, const char* name, std::string_view built_in) {
    // An empty function, which is the default argument of google_client_registration, means the
    // process environment; tests pass a lookup of their own.
    auto value = env ? env(name) : process_env(name);
    if (!value || !foundation::text::is_valid_utf8(*value)) return std::string(built_in);
    return std::move(*value);
}

}  // namespace

std::expected<GoogleClientRegistration, std::string> google_client_registration(const EnvLookup& env) {
    GoogleClientRegistration registration{setting(env, "GOOGLE_CLIENT_ID", QM_GOOGLE_CLIENT_ID),
                                          setting(env, "GOOGLE_CLIENT_SECRET", QM_GOOGLE_CLIENT_SECRET)};
    if (registration.client_id.empty() || registration.client_secret.empty()) {
        return std::unexpected(
            "Google Drive sign-in is not configured: set GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET, or build "
            "with QM_GOOGLE_CLIENT_ID and QM_GOOGLE_CLIENT_SECRET");
    }
    return registration;
}

// The endpoint is written as it stands and followed by "?", so it must not bring a query of its
// own. The values that vary are form-encoded.
std::string build_authorization_url(std::string_view authorization_endpoint, std::string_view client_id,
                                    std::string_view redirect_uri, std::string_view code_challenge,
                                    std::string_view state) {
    // The blanks between the scopes become "+" in the address, as in "drive.file+openid+email".
    const std::string scope = fmt::format("{} openid email", kDriveFileScope);
    return fmt::format(
        "{}?client_id={}&redirect_uri={}&response_type=code&scope={}&access_type=offline&prompt=consent"
        "&code_challenge={}&code_challenge_method=S256&state={}",
        authorization_endpoint, form_urlencode(client_id), form_urlencode(redirect_uri),
        form_urlencode(scope), form_urlencode(code_challenge), form_urlencode(state));
}

// Takes over the listener and moves it into serve_callback, so the caller cannot serve a second
// redirect on it.
std::expected<std::string, std::string> wait_for_google_oauth_callback(oauth::LoopbackListener listener,
                                                                       std::string_view expected_state,
                                                                       const oauth::CallbackWait& wait) {
    return oauth::serve_callback(
        std::move(listener), wait, [&](std::string_view target) -> std::expected<std::string, std::string> {
            auto query = oauth::parse_callback_query(target);
            if (!query) return std::unexpected(std::move(query.error()));
            // Errors are read only when there is no code, so a code beside an error is still used.
            // A refusal is reported without looking at the state, since there is nothing to
            // exchange.
            if (!query->code) {
                if (!query->errors.empty())
                    return std::unexpected("Google authorization denied: " + query->errors.front());
                return std::unexpected("No authorization code in callback");
            }
            // Has to stand before the return below: the code leaves this function only once the
            // state has matched, so a callback from some other sign-in does not reach the token
            // exchange.
            if (auto state = oauth::check_state(query->state, expected_state); !state)
                return std::unexpected(std::move(state.error()));
            return std::move(*query->code);
        });
}

std::expected<std::string, std::string> find_or_create_root_folder(
    const http::Client& client, const quillmere_core::adapters::storage::GoogleEndpoints& endpoints,
    std::string_view access_token) {
    // The name is placed between single quotes without escaping, which holds as long as
    // kRootFolderName contains no quote or backslash.
    const std::string q =
        fmt::format("name = '{}' and mimeType = 'application/vnd.google-apps.folder' and trashed = false",
                    kRootFolderName);
    // "files(id)" asks for the ids alone, which is all that FileResource reads.
    const std::string search_url =
        endpoints.files_url() + "?" + foundation::url::form_encode({{"q", q}, {"fields", "files(id)"}});
    auto found = oauth::get_with_bearer(client, search_url, access_token);
    if (!found) return std::unexpected("Drive folder search failed: " + found.error().to_string());
    if (!oauth::is_success(found->status))
        return std::unexpected("Drive folder search failed: " + cloud_drive::body_text(*found));
    auto list = read_answer<FileListResponse>(*found);
    if (!list) return std::unexpected("Failed to parse folder search: " + decode_error(list.error()));
    // A missing list and an empty one both go on to creating the folder.
    if (list->files && !list->files->empty()) {
        std::string id = std::move(list->files->front().id);
        log::info(kLogTarget, fmt::format("Found existing QuillMere Backups folder: {}", id));
        return id;
    }

    http::Request create;
    create.method = http::Method::Post;
    create.url = endpoints.files_url();
    cloud_drive::set_bearer(create.headers, access_token);
    create.headers.set("Content-Type", "application/json");
    // Names no parent, which is why Drive puts the new folder at the top.
    nlohmann::ordered_json body;
    body["mimeType"] = "application/vnd.google-apps.folder";
    body["name"] = kRootFolderName;
    const std::string text = foundation::json::dump(body);
    create.body.assign(text.begin(), text.end());
    auto created = client.send(create);
    if (!created) return std::unexpected("Drive folder creation failed: " + created.error().to_string());
    if (!oauth::is_success(created->status))
        return std::unexpected("Drive folder creation failed: " + cloud_drive::body_text(*created));
    auto answer = read_answer<CreateFileResponse>(*created);
    if (!answer) return std::unexpected("Failed to parse folder creation: " + decode_error(answer.error()));
    log::info(kLogTarget, fmt::format("Created QuillMere Backups folder: {}", answer->id));
    return std::move(answer->id);
}

// The id and secret are taken by value: they are copied into the address and the exchange, and
// moved into the result only at the very end.
std::expected<api_types::remote_storage::GoogleDriveCredentials, std::string> google_drive_oauth_flow(
    const Opener& opener, std::string client_id, std::string client_secret,
    const GoogleAuthOptions& options) {
    auto pkce = oauth::make_pkce();
    if (!pkce) return std::unexpected(std::move(pkce.error()));
    auto state = oauth::make_state();
    if (!state) return std::unexpected(std::move(state.error()));

    auto listener = oauth::LoopbackListener::bind(0);
    if (!listener) return std::unexpected(std::move(listener.error()));
    auto port = listener->local_port();
    if (!port) return std::unexpected("File operation failed: " + port.error());
    const std::string redirect_uri = fmt::format("http://localhost:{}/callback", *port);

    const std::string url = build_authorization_url(options.endpoints.authorization, client_id, redirect_uri,
                                                    pkce->challenge, oauth::as_text(*state));
    // A browser that cannot be opened ends the run at once, without waiting for the callback's
    // timeout.
    if (auto opened = opener(url); !opened)
        return std::unexpected("Failed to open browser: " + opened.error());

    auto code =
        wait_for_google_oauth_callback(std::move(*listener), oauth::as_text(*state), options.callback);
    if (!code) return std::unexpected(std::move(code.error()));

    http::ClientSettings settings;
    // Applies to each request made with this client. The time the user spends in the browser is
    // limited separately, by options.callback.
    settings.request_timeout = kRequestTimeout;
    auto client = http::Client::create(settings);
    if (!client) return std::unexpected("Token exchange request failed: " + client.error().to_string());

    // The redirect_uri must be the same text that went into the consent address, and the verifier
    // must belong to the challenge sent there, or the exchange is refused.
    auto tokens = oauth::exchange_code(*client, options.endpoints.token,
                                       {{"code", *code},
                                        {"client_id", client_id},
                                        {"client_secret", client_secret},
                                        {"redirect_uri", redirect_uri},
                                        {"grant_type", "authorization_code"},
                                        {"code_verifier", std::string(oauth::as_text(pkce->verifier))}});
    // Wipes this copy of the code as soon as the exchange has read it, and before the result is
    // looked at, so the failure path wipes it too.
    if (!code->empty()) OPENSSL_cleanse(code->data(), code->size());
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    // Checked before anything else is asked of Google, so a run that cannot give lasting
    // credentials creates no folder in the user's Drive.
    if (!tokens->refresh_token)
        return std::unexpected("No refresh token in response — ensure prompt=consent");

    auto info_answer = oauth::get_with_bearer(*client, options.endpoints.userinfo, tokens->access_token);
    if (!info_answer)
        return std::unexpected("Failed to fetch Google userinfo: " + info_answer.error().to_string());
    if (!oauth::is_success(info_answer->status))
        return std::unexpected("Google userinfo request failed: " + cloud_drive::body_text(*info_answer));
    auto info = read_answer<GoogleUserInfo>(*info_answer);
    if (!info) return std::unexpected("Failed to parse Google userinfo: " + decode_error(info.error()));
    // Writes the account's id and email only; the tokens, the code and the client secret are left
    // out of the log.
    log::info(kLogTarget, "Captured Google account identity",
              {{"google_user_id", info->id}, {"google_user_email", info->email}});

    // The last step that can fail, and the only one that may change the user's Drive, so an
    // earlier failure leaves the Drive as it was.
    auto root = find_or_create_root_folder(*client, options.endpoints, tokens->access_token);
    if (!root) return std::unexpected(std::move(root.error()));

    api_types::remote_storage::GoogleDriveCredentials credentials;
    credentials.client_id = std::move(client_id);
    credentials.client_secret = std::move(client_secret);
    credentials.refresh_token = std::move(*tokens->refresh_token);
    credentials.root_folder_id = std::move(*root);
    credentials.google_user_id = std::move(info->id);
    credentials.google_user_email = std::move(info->email);
    return credentials;
}

}  // namespace shell::google_auth
