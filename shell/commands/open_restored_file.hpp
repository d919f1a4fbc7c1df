#pragma once

#include <functional>
#include <optional>
#include <string>

#include "api_types/remote_storage.hpp"
#include "core/domain/error.hpp"
#include "core/ports/api/remote_storage_api_port.hpp"
#include "foundation/secret/secret_bytes.hpp"
#include "foundation/uuid/uuid.hpp"
#include "shell/commands/command_failure.hpp"
#include "shell/platform/opener.hpp"

// Opening one file of a restore report: a file restored to the computer or into a local-folder storage
// with its default application, a file restored into a cloud drive at the drive's own page for it.
namespace shell::commands {

struct OpenRestoredFileArgs {
    std::string destination_type;
    std::optional<foundation::Uuid> destination_storage_id;
    std::string destination_path;
};

// The web page of a file restored into a cloud drive, from its settings, the storage id and the object
// key ("quillmere-restored/{user_id}/…"). The drives' adaptors answer it.
using RestoredFileWebUrl = std::function<quillmere_core::Result<std::string>(
    const api_types::remote_storage::RemoteStorageConfig& settings, const foundation::Uuid& storage_id,
    const std::string& key)>;

struct OpenRestoredFileDeps {
    platform::Opener& opener;
    // A copy of the data-key slot, taken only for storage destinations.
    std::function<std::optional<foundation::SecretArray<32>>()> data_key;
    const quillmere_core::ports::api::RemoteStorageApiPort& storages;
    // Absent while the cloud drives' adaptors are not built in: such a storage then fails as not supported.
    RestoredFileWebUrl web_url;
};

// Refused paths and addresses fail like an opener failure ("Cannot open restored file: …"):
//  - a file restored to the computer: the path must be absolute, without a ".." segment or a NUL;
//  - a local-folder storage: the key must be relative, of plain names, and so stays below the root;
//  - a cloud drive: the page must be an https address on the drive's own host.
CommandOutcome<void> open_restored_file(const OpenRestoredFileArgs& args, const OpenRestoredFileDeps& deps);

// True for https addresses on the drive's web host (Google Drive: drive.google.com, docs.google.com;
// OneDrive: onedrive.live.com and *.sharepoint.com).
bool is_drive_web_url(api_types::remote_storage::RemoteStorageType type, const std::string& url);

}  // namespace shell::commands
