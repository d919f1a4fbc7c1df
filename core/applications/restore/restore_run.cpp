#include "core/applications/restore/restore_run.hpp"

#include <algorithm>
#include <string_view>

#include "core/adapters/aes_gcm_encryptor.hpp"
#include "core/model/base.hpp"

namespace quillmere_core::applications::restore {

Result<api_types::remote_storage::RemoteStorageConfig> open_storage_settings(
    const api_types::common::Base64EncryptedData& sealed, std::span<const std::uint8_t> dek) {
    auto data = model::EncryptedData::try_from(sealed);
    if (!data) return fail(std::move(data.error()));
    auto encryptor = adapters::AesGcmEncryptor::create(dek);
    if (!encryptor) return fail(std::move(encryptor.error()));
    auto plain = encryptor->decrypt(*data);
    if (!plain) return fail(std::move(plain.error()));
    // The plaintext holds credentials: wiped once read, and a reading error never quotes it.
    auto config = api_types::remote_storage::read_remote_storage_config(
        std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    std::fill(plain->begin(), plain->end(), std::uint8_t{0});
    if (!config) return fail(AppError::from_json(config.error().to_string()));
    return std::move(*config);
}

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
