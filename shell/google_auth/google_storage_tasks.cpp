/*
 * Connects a Google Drive as a new storage and renews the sign-in of an existing one. Both tasks
 * get their credentials from the same browser flow and leave the storage record to the shared
 * oauth helpers. Adding finds a client registration, signs in and then registers, and a failure at
 * either of the first two steps returns before anything is registered. Renewing supplies the
 * shared helper with a sign-in function and a type holding the Google-specific texts and rules.
 */
#include "shell/google_auth/google_storage_tasks.hpp"

namespace shell::google_auth {

namespace {

namespace rs = api_types::remote_storage;
using oauth::DriveTaskFailure;

// The Google-specific part of oauth::reauth_drive_storage, passed as a template argument. It has
// only static members, so no object of it is needed.
struct GoogleDriveReauth {
    using Credentials = rs::GoogleDriveCredentials;
    static constexpr std::string_view span = "reauth_google_drive_storage";
    static constexpr std::string_view start = "Starting Google Drive reauth for storage: ";
    static constexpr std::string_view not_this_drive = "Storage is not Google Drive \u2014 cannot reauth";
    static constexpr std::string_view success = "Google Drive storage reauth successful";

    // Both accessors return references into the credentials given, valid only as long as those
    // are. Either value may be empty.
    static const std::optional<std::string>& user_id(const Credentials& c) { return c.google_user_id; }
    static const std::optional<std::string>& user_email(const Credentials& c) { return c.google_user_email; }
    static std::string other_account(const std::string& expected, const std::string& got) {
        return "Different Google account detected. Expected account: " + expected + " but got: " + got +
               ". Please sign in with the same Google account to prevent data loss.";
    }
    // The registration and the folder stay: the storage's objects live in that folder, and a new sign-in
    // may have found or made another one.
    static Credentials renewed(const Credentials& stored, Credentials fresh) {
        Credentials record;
        record.client_id = stored.client_id;
        record.client_secret = stored.client_secret;
        record.refresh_token = std::move(fresh.refresh_token);
        record.root_folder_id = stored.root_folder_id;
        // A sign-in that gives no identity must not erase the known one: with "A" stored and
        // nothing fresh, "A" stays. The email follows the same rule on its own.
        record.google_user_id = fresh.google_user_id ? fresh.google_user_id : stored.google_user_id;
        record.google_user_email =
            fresh.google_user_email ? fresh.google_user_email : stored.google_user_email;
        return record;
    }
};

}  // namespace

std::expected<rs::CreateRemoteStorageResponse, DriveTaskFailure> add_google_drive_storage(
    const quillmere_core::app_env::AppEnv& env, const oauth::DataKeyReader& read_data_key,
    std::string storage_name, const Opener& opener, const GoogleAuthOptions& options,
    const EnvLookup& env_lookup) {
    using Answer = std::expected<rs::CreateRemoteStorageResponse, DriveTaskFailure>;
    foundation::log::Span span(oauth::kCommandsTarget, "add_google_drive_storage",
                               {{"storage_name", storage_name}});
    foundation::log::info(oauth::kCommandsTarget, "Starting Google Drive storage setup: " + storage_name);
    auto registration = google_client_registration(env_lookup);
    if (!registration) return Answer(std::unexpect, std::move(registration.error()));
    auto credentials = google_drive_oauth_flow(opener, std::move(registration->client_id),
                                               std::move(registration->client_secret), options);
    if (!credentials) return Answer(std::unexpect, std::move(credentials.error()));

    // The key reader is passed on without having been called here, so a failed sign-in never asks
    // for the data key.
    return oauth::register_drive_storage(env, read_data_key, std::move(storage_name),
                                         rs::RemoteStorageConfig(std::move(*credentials)));
}

std::expected<rs::ReauthRemoteStorageResponse, DriveTaskFailure> reauth_google_drive_storage(
    const quillmere_core::app_env::AppEnv& env, const oauth::DataKeyReader& read_data_key,
    const foundation::Uuid& storage_id, const Opener& opener, const GoogleAuthOptions& options) {
    // The sign-in uses the stored client, not the environment's, because a refresh token works
    // only with the client it was issued to, and `renewed` keeps the stored one. The lambda
    // captures by reference, so it must not outlive this call.
    return oauth::reauth_drive_storage<GoogleDriveReauth>(
        env, read_data_key, storage_id,
        [&](const rs::GoogleDriveCredentials& stored)
            -> std::expected<rs::GoogleDriveCredentials, std::string> {
            return google_drive_oauth_flow(opener, stored.client_id, stored.client_secret, options);
        });
}

}  // namespace shell::google_auth
