#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api_types/remote_storage.hpp"
#include "core/adapters/storage/onedrive/onedrive_storage_adaptor.hpp"
#include "shell/oauth/loopback_callback.hpp"

// The Microsoft sign-in: the authorization-code flow with PKCE (S256) and a loopback redirect, ending in
// the OneDrive credentials that a storage task seals. Every failure is a text the shell reports as an
// internal command error. Nothing here logs: the address, the code, the verifier, the state and the
// tokens are secrets of one run.
namespace shell::onedrive_auth {

inline constexpr std::string_view kCallbackPath = "/api/storage/onedrive/callback";
inline constexpr std::string_view kDefaultRedirectUri = "http://localhost/api/storage/onedrive/callback";
inline constexpr std::string_view kScope = "openid profile email offline_access Files.ReadWrite.AppFolder";
// The application registered with the Microsoft identity platform for this build (QM_ONEDRIVE_CLIENT_ID);
// empty unless the build that ships the program supplies it.
std::string_view build_client_id();
inline constexpr std::string_view kClientIdNotConfigured =
    "Microsoft OneDrive sign-in is not configured: set ONEDRIVE_CLIENT_ID, or build with "
    "QM_ONEDRIVE_CLIENT_ID";

// The opener of the shell: hands an address to the system's default browser and returns at once.
using Opener = std::function<std::expected<void, std::string>(const std::string& url)>;

// A validated ONEDRIVE_REDIRECT_URI.
struct LoopbackRedirectUri {
    std::string scheme;                 // "http"
    std::string host;                   // "localhost" or "127.0.0.1"
    std::string path;                   // kCallbackPath
    std::optional<std::uint16_t> port;  // absent when none is written or it is 80

    bool operator==(const LoopbackRedirectUri&) const = default;
};

// Scheme and host compare in lower case; a query or fragment is dropped. Failures:
// "Invalid ONEDRIVE_REDIRECT_URI: {e}", "ONEDRIVE_REDIRECT_URI must include a host",
// "ONEDRIVE_REDIRECT_URI must be an http localhost loopback URI.", "ONEDRIVE_REDIRECT_URI path must be ...".
std::expected<LoopbackRedirectUri, std::string> parse_loopback_redirect_uri(std::string_view setting);

// "{authority}/{tenant}/oauth2/v2.0/token", the tenant form-encoded.
std::string token_url(std::string_view authority, std::string_view tenant);
// "/oidc/userinfo" on the host of `graph_base` (a valid URL), outside its v1.0 root.
std::string userinfo_url(std::string_view graph_base);
// The application's own folder, which the sign-in checks answers.
std::string app_folder_url(std::string_view graph_base);

// "{authority}/{tenant}/oauth2/v2.0/authorize?client_id=...&prompt=select_account", every value
// form-encoded, members in a fixed order.
std::string build_authorization_url(std::string_view authority, std::string_view tenant,
                                    std::string_view client_id, std::string_view redirect_uri,
                                    std::string_view state, std::string_view code_challenge);

// The sign-in settings from the environment; an unset variable or one that is not UTF-8 gives the
// default, a present one is used unchanged (even empty).
struct OneDriveSignInSettings {
    std::string client_id;     // ONEDRIVE_CLIENT_ID, else build_client_id()
    std::string tenant;        // ONEDRIVE_TENANT, else "common"
    std::string redirect_uri;  // ONEDRIVE_REDIRECT_URI, else kDefaultRedirectUri
};
OneDriveSignInSettings read_onedrive_sign_in_settings();
std::string resolve_onedrive_redirect_uri();

struct SignInOptions {
    // The identity platform and Graph; Microsoft's by default. User info is "/oidc/userinfo" on the
    // Graph host.
    quillmere_core::adapters::storage::OneDriveEndpoints endpoints{};
    std::chrono::milliseconds callback_wait = std::chrono::seconds(300);
    // Limit on each of the three requests to Microsoft.
    std::chrono::milliseconds request_timeout = std::chrono::seconds(60);
};

// Runs one sign-in: binds 127.0.0.1 before the browser opens, waits for the redirect, exchanges the code,
// reads the account and checks that the application folder answers.
std::expected<api_types::remote_storage::OneDriveCredentials, std::string> onedrive_oauth_flow(
    const Opener& opener, std::string_view client_id, std::string_view tenant,
    std::string_view redirect_setting, const SignInOptions& options = {});

// ---- the callback receiver ----

// The code and the state of an accepted callback. The code is wiped when dropped.
struct CallbackCode {
    std::string code;
    std::string state;

    CallbackCode() = default;
    CallbackCode(std::string c, std::string s) : code(std::move(c)), state(std::move(s)) {}
    CallbackCode(CallbackCode&&) = default;
    CallbackCode& operator=(CallbackCode&&) = default;
    ~CallbackCode();
};

// The query of the redirect: "Microsoft authorization denied: {error}", "No authorization code in
// callback", "No state in callback", "OAuth state mismatch — possible CSRF", or the code and state.
std::expected<CallbackCode, std::string> parse_callback_path(std::string_view target,
                                                             std::string_view expected_state);

// Serves the first connection to `listener` within `duration` (also the read limit of that connection)
// and answers the success or the failure page. The listener is closed when this returns.
std::expected<CallbackCode, std::string> wait_for_oauth_callback(oauth::LoopbackListener listener,
                                                                 std::string_view expected_state,
                                                                 std::chrono::milliseconds duration);

}  // namespace shell::onedrive_auth
