#include "core/applications/restore/restore_run.hpp"

#include <algorithm>
#include <string_view>

namespace quillmere_core::applications::restore {

std::string storage_type_text(const api_types::remote_storage::RemoteStorageConfig& config) {
    static constexpr std::string_view names[] = {"S3", "GoogleDrive", "LocalFilesystem", "Sftp", "OneDrive"};
    return std::string(names[config.index()]);
}

}  // namespace quillmere_core::applications::restore

#include "core/app_env/app_env.hpp"

namespace quillmere_core::applications::restore {

// The program's environment; instantiated here so the engine is compiled against it once.
template foundation::Receiver<RestoreResult> start_restore<app_env::AppEnv>(
    app_env::AppEnv, std::span<const std::uint8_t, 32>, foundation::Uuid, std::vector<RestoreFileSelection>,
    RestoreTarget, OverwriteBehavior, RestoreRunOptions);

}  // namespace quillmere_core::applications::restore
