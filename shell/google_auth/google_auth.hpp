#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api_types/remote_storage.hpp"
#include "core/adapters/storage/google_drive/google_endpoints.hpp"
#include "foundation/http/http.hpp"
#include "shell/oauth/loopback_callback.hpp"

// Connecting a Google Drive: the browser sign-in (authorisation code with PKCE, loopback redirect), the
// account's identity and the backup root folder. Stores nothing; the calling command seals the record.
// Every failure is a text, which the command turns into its error.
namespace shell::google_auth {

inline constexpr std::string_view kLogTarget = "shell::google_auth";
inline constexpr std::string_view kDriveFileScope = "https://www.googleapis.com/auth/drive.file";
inline constexpr std::string_view kRootFolderName = "QuillMere Backups";

// Opens a web address in the user's default browser; answers at once.
using Opener = std::function<std::expected<void, std::string>(const std::string& url)>;

struct GoogleAuthOptions {
    quillmere_core::adapters::storage::GoogleEndpoints endpoints;
    oauth::CallbackWait callback = default_callback_wait();

    static oauth::CallbackWait default_callback_wait() {
        oauth::CallbackWait wait;
        wait.timeout_text = "Timed out waiting for Google OAuth callback";
        return wait;
    }
};

// The OAuth client a new Google Drive storage signs in with.
struct GoogleClientRegistration {
    std::string client_id;
    std::string client_secret;
};

// Looks up a variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// `GOOGLE_CLIENT_ID` and `GOOGLE_CLIENT_SECRET`, each replaced by the build's value
// (QM_GOOGLE_CLIENT_ID, QM_GOOGLE_CLIENT_SECRET; empty unless the build supplies them) when unset or not
// UTF-8. No secret is written in the source, so an unconfigured build has none: when either value is
// empty the answer is a text that says what to set.
std::expected<GoogleClientRegistration, std::string> google_client_registration(const EnvLookup& env = {});

// The consent page's address: client_id, redirect_uri, response_type=code, scope (drive.file, openid,
// email), access_type=offline, prompt=consent, code_challenge, code_challenge_method=S256 and state, in
// that order.
std::string build_authorization_url(std::string_view authorization_endpoint, std::string_view client_id,
                                    std::string_view redirect_uri, std::string_view code_challenge,
                                    std::string_view state);

// Serves the browser's one redirect on `listener` and answers its code. The state must match; without a
// code the first "error" member is reported as "Google authorization denied: {error}".
std::expected<std::string, std::string> wait_for_google_oauth_callback(
    oauth::LoopbackListener listener, std::string_view expected_state,
    const oauth::CallbackWait& wait = GoogleAuthOptions::default_callback_wait());

// The id of the first "QuillMere Backups" folder of the user's Drive that is not in the bin, else of a
// new one made at the top of the Drive.
std::expected<std::string, std::string> find_or_create_root_folder(
    const foundation::http::Client& client,
    const quillmere_core::adapters::storage::GoogleEndpoints& endpoints, std::string_view access_token);

// The whole sign-in. The result's client id and secret are the ones passed in; its refresh token, root
// folder and account identity come from the run.
std::expected<api_types::remote_storage::GoogleDriveCredentials, std::string> google_drive_oauth_flow(
    const Opener& opener, std::string client_id, std::string client_secret,
    const GoogleAuthOptions& options = {});

}  // namespace shell::google_auth
