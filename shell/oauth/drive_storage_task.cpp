/*
 * Seals a drive's settings and finishes the registration of a new drive, carrying failures of
 * different layers in one variant that can be turned into text. Registration obtains the data key
 * through a callback and checks it before the core task runs; sealing works with an encryptor its
 * caller has already made, as the re-authorisation template does.
 */
#include "shell/oauth/drive_storage_task.hpp"

#include "core/applications/config/tasks.hpp"

namespace shell::oauth {

std::string drive_failure_text(const DriveTaskFailure& failure) {
    if (const auto* text = std::get_if<std::string>(&failure)) return *text;
    if (const auto* error = std::get_if<quillmere_core::AppError>(&failure)) return error->to_string();
    // The two tests above leave only the JSON error; a further alternative in the variant would
    // need a branch of its own before this line.
    return std::get<foundation::json::Error>(failure).to_string();
}

std::expected<api_types::common::Base64EncryptedData, DriveTaskFailure> seal_storage_settings(
    const quillmere_core::adapters::AesGcmEncryptor& encryptor,
    api_types::remote_storage::RemoteStorageConfig settings) {
    std::string json = foundation::json::to_json_text(settings);
    auto sealed =
        encryptor.encrypt(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    // Done before the result is looked at, so the JSON text is wiped on the failure path too.
    OPENSSL_cleanse(json.data(), json.size());
    if (!sealed) return std::unexpected(DriveTaskFailure(std::move(sealed.error())));
    return quillmere_core::model::to_base64(std::move(*sealed));
}

std::expected<api_types::remote_storage::CreateRemoteStorageResponse, DriveTaskFailure>
register_drive_storage(const quillmere_core::app_env::AppEnv& env, const DataKeyReader& read_data_key,
                       std::string storage_name,
                       const api_types::remote_storage::RemoteStorageConfig& settings) {
    const auto key = read_data_key();
    if (!key) return std::unexpected(DriveTaskFailure(std::string(kEncryptionLocked)));
    // The span of fixed extent 32 below has undefined behaviour for a key of another size, so the
    // length is checked first.
    if (key->size() != 32)
        return std::unexpected(DriveTaskFailure(quillmere_core::AppError::internal("Invalid key length")));
    const foundation::SecretArray<32> data_key(std::span<const std::uint8_t, 32>(key->data(), 32));
    auto created = quillmere_core::applications::config::tasks::add_storage(
        env, data_key, std::move(storage_name), settings);
    if (!created) return std::unexpected(DriveTaskFailure(std::move(created.error())));
    return std::move(*created);
}

}  // namespace shell::oauth
