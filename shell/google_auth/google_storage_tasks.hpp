#pragma once

#include <expected>
#include <string>

#include "api_types/remote_storage.hpp"
#include "core/app_env/app_env.hpp"
#include "foundation/uuid/uuid.hpp"
#include "shell/google_auth/google_auth.hpp"
#include "shell/oauth/drive_storage_task.hpp"

// The bodies of the two Google Drive storage commands: connecting a Drive as a new storage and renewing
// the authorisation of one. The refresh token and the client secret leave the device only sealed.
namespace shell::google_auth {

// Signs in with GOOGLE_CLIENT_ID / GOOGLE_CLIENT_SECRET (else the build's registration), and only then
// reads the data key, so a locked encryption is reported after the browser sign-in; seals
// {"GoogleDrive": {...}} and registers it unless the account already has a storage on that folder.
std::expected<api_types::remote_storage::CreateRemoteStorageResponse, oauth::DriveTaskFailure>
add_google_drive_storage(const quillmere_core::app_env::AppEnv& env,
                         const oauth::DataKeyReader& read_data_key, std::string storage_name,
                         const Opener& opener, const GoogleAuthOptions& options = {},
                         const EnvLookup& env_lookup = {});

// Signs in again with the client registration stored in the storage, refuses another Google account, and
// replaces the refresh token (and the identity where the sign-in gives one); the folder stays.
std::expected<api_types::remote_storage::ReauthRemoteStorageResponse, oauth::DriveTaskFailure>
reauth_google_drive_storage(const quillmere_core::app_env::AppEnv& env,
                            const oauth::DataKeyReader& read_data_key, const foundation::Uuid& storage_id,
                            const Opener& opener, const GoogleAuthOptions& options = {});

}  // namespace shell::google_auth
