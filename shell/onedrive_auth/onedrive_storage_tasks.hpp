#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "api_types/remote_storage.hpp"
#include "core/app_env/app_env.hpp"
#include "core/domain/error.hpp"
#include "foundation/json/node.hpp"
#include "foundation/secret/secret_bytes.hpp"
#include "foundation/uuid/uuid.hpp"
#include "shell/oauth/drive_storage_task.hpp"
#include "shell/onedrive_auth/onedrive_sign_in.hpp"

// The bodies of the two OneDrive storage commands: connecting a OneDrive as a new storage and renewing
// the authorisation of one. They run the Microsoft sign-in in the browser, seal the credentials with the
// data key and hand them to the service; the refresh token leaves the device only sealed.
namespace shell::onedrive_auth {

using oauth::kCommandsTarget;
using oauth::kEncryptionLocked;
using TaskFailure = oauth::DriveTaskFailure;
using oauth::DataKeyReader;

// Reads the sign-in settings from the environment, signs in, and only then reads the data key (so a
// locked encryption is reported after the browser sign-in), seals {"OneDrive": {...}} and registers it
// unless the account already has a storage on that drive. Without a client id (no ONEDRIVE_CLIENT_ID
// and none built in) it fails before the browser opens, saying what to set.
std::expected<api_types::remote_storage::CreateRemoteStorageResponse, TaskFailure> add_onedrive_storage(
    const quillmere_core::app_env::AppEnv& env, const DataKeyReader& read_data_key, std::string storage_name,
    const Opener& opener, const SignInOptions& options = {});

// Signs in again with the stored client id and tenant, refuses another Microsoft account, and replaces
// the refresh token (and the account's identity where the sign-in gives one) in the stored settings.
std::expected<api_types::remote_storage::ReauthRemoteStorageResponse, TaskFailure> reauth_onedrive_storage(
    const quillmere_core::app_env::AppEnv& env, const DataKeyReader& read_data_key,
    const foundation::Uuid& storage_id, const Opener& opener, const SignInOptions& options = {});

// The message the shell shows for a failure (for tests and logs of this module's callers).
std::string failure_text(const TaskFailure& failure);

}  // namespace shell::onedrive_auth
