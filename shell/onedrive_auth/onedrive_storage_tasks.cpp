/*
 * Carries out the two OneDrive storage commands by joining the browser sign-in to the drive
 * storage code shared in oauth. Adding takes the client id, tenant and redirect from the settings,
 * signs in, and passes the credentials on for registration. Renewing hands the shared code a
 * OneDriveReauth type and a callback that signs in with the stored credentials. Failures of either
 * path come back as a TaskFailure, which failure_text turns into a message.
 */
#include "shell/onedrive_auth/onedrive_storage_tasks.hpp"

namespace shell::onedrive_auth {

namespace {

namespace rs = api_types::remote_storage;

// Lets a caller name only the answer type: a plain string converts to TaskFailure at the call, and
// the result to the matching expected.
template <typename T>
std::expected<T, TaskFailure> failed(TaskFailure failure) {
    return std::unexpected(std::move(failure));
}

// Supplies what is particular to OneDrive to the shared reauth template: the credentials type, the
// texts, access to the account's identity, and the merge of old and new credentials.
struct OneDriveReauth {
    using Credentials = rs::OneDriveCredentials;
    static constexpr std::string_view span = "reauth_onedrive_storage";
    static constexpr std::string_view start = "Starting Microsoft OneDrive reauth for storage: ";
    static constexpr std::string_view not_this_drive =
        "Storage is not Microsoft OneDrive \u2014 cannot reauth";
    static constexpr std::string_view success = "Microsoft OneDrive storage reauth successful";

    static const std::optional<std::string>& user_id(const Credentials& c) { return c.microsoft_user_id; }
    static const std::optional<std::string>& user_email(const Credentials& c) {
        return c.microsoft_user_email;
    }
    static std::string other_account(const std::string& expected, const std::string& got) {
        return "Different Microsoft account detected. Expected account: " + expected + " but got: " + got +
               ". Please sign in with the same OneDrive account to prevent restore failures.";
    }
    // The stored client id and tenant stay, untrimmed: later refreshes must use the registration the
    // storage was authorised with.
    static Credentials renewed(const Credentials& stored, Credentials fresh) {
        Credentials record;
        record.client_id = stored.client_id;
        record.tenant = stored.tenant;
        record.refresh_token = std::move(fresh.refresh_token);
        // Id and email fall back separately. If the new sign-in gives an id but no email, the new
        // id is stored beside the old email.
        record.microsoft_user_id =
            fresh.microsoft_user_id ? fresh.microsoft_user_id : stored.microsoft_user_id;
        record.microsoft_user_email =
            fresh.microsoft_user_email ? fresh.microsoft_user_email : stored.microsoft_user_email;
        return record;
    }
};

}  // namespace

std::string failure_text(const TaskFailure& failure) {
    return oauth::drive_failure_text(failure);
}

std::expected<rs::CreateRemoteStorageResponse, TaskFailure> add_onedrive_storage(
    const quillmere_core::app_env::AppEnv& env, const DataKeyReader& read_data_key, std::string storage_name,
    const Opener& opener, const SignInOptions& options) {
    using Answer = rs::CreateRemoteStorageResponse;
    foundation::log::Span span(kCommandsTarget, "add_onedrive_storage", {{"storage_name", storage_name}});
    foundation::log::info(kCommandsTarget, "Starting Microsoft OneDrive storage setup: " + storage_name);
    const auto settings = read_onedrive_sign_in_settings();
    // Checked before the flow starts, so no browser opens for a sign-in that cannot work. It also
    // catches a variable set to an empty string, which the settings pass through unchanged.
    if (settings.client_id.empty()) return failed<Answer>(std::string(kClientIdNotConfigured));
    auto credentials =
        onedrive_oauth_flow(opener, settings.client_id, settings.tenant, settings.redirect_uri, options);
    if (!credentials) return failed<Answer>(std::move(credentials.error()));

    return oauth::register_drive_storage(env, read_data_key, std::move(storage_name),
                                         rs::RemoteStorageConfig(std::move(*credentials)));
}

std::expected<rs::ReauthRemoteStorageResponse, TaskFailure> reauth_onedrive_storage(
    const quillmere_core::app_env::AppEnv& env, const DataKeyReader& read_data_key,
    const foundation::Uuid& storage_id, const Opener& opener, const SignInOptions& options) {
    return oauth::reauth_drive_storage<OneDriveReauth>(
        env, read_data_key, storage_id,
        [&](const rs::OneDriveCredentials& stored) -> std::expected<rs::OneDriveCredentials, std::string> {
            // Read only once the storage is known to be a OneDrive one.
            const std::string redirect = resolve_onedrive_redirect_uri();
            return onedrive_oauth_flow(opener, stored.client_id, stored.tenant, redirect, options);
        });
}

}  // namespace shell::onedrive_auth
