#include "shell/onedrive_auth/onedrive_storage_tasks.hpp"

#include <openssl/crypto.h>

#include <span>

#include "core/adapters/aes_gcm_encryptor.hpp"
#include "core/domain/api_client_error_conversion.hpp"
#include "core/model/base.hpp"
#include "foundation/json/codec.hpp"
#include "foundation/log/log.hpp"

namespace shell::onedrive_auth {

namespace {

namespace rs = api_types::remote_storage;
using quillmere_core::AppError;
using quillmere_core::adapters::AesGcmEncryptor;

template <typename T>
std::expected<T, TaskFailure> failed(TaskFailure failure) {
    return std::unexpected(std::move(failure));
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The settings written as JSON and sealed; the plaintext is wiped.
std::expected<api_types::common::Base64EncryptedData, TaskFailure> seal(const AesGcmEncryptor& encryptor,
                                                                        rs::OneDriveCredentials credentials) {
    std::string json = foundation::json::to_json_text(rs::RemoteStorageConfig(std::move(credentials)));
    auto sealed = encryptor.encrypt(bytes_of(json));
    OPENSSL_cleanse(json.data(), json.size());
    if (!sealed) return failed<api_types::common::Base64EncryptedData>(std::move(sealed.error()));
    return quillmere_core::model::to_base64(std::move(*sealed));
}

}  // namespace

std::string failure_text(const TaskFailure& failure) {
    if (const auto* text = std::get_if<std::string>(&failure)) return *text;
    if (const auto* error = std::get_if<AppError>(&failure)) return error->to_string();
    return std::get<foundation::json::Error>(failure).to_string();
}

std::expected<rs::CreateRemoteStorageResponse, TaskFailure> add_onedrive_storage(
    const quillmere_core::app_env::AppEnv& env, const DataKeyReader& read_data_key, std::string storage_name,
    const Opener& opener, const SignInOptions& options) {
    using Answer = rs::CreateRemoteStorageResponse;
    foundation::log::Span span(kCommandsTarget, "add_onedrive_storage", {{"storage_name", storage_name}});
    foundation::log::info(kCommandsTarget, "Starting Microsoft OneDrive storage setup: " + storage_name);
    const auto settings = read_onedrive_sign_in_settings();
    auto credentials =
        onedrive_oauth_flow(opener, settings.client_id, settings.tenant, settings.redirect_uri, options);
    if (!credentials) return failed<Answer>(std::move(credentials.error()));

    const auto key = read_data_key();
    if (!key) return failed<Answer>(std::string(kEncryptionLocked));
    auto encryptor = AesGcmEncryptor::create(std::span(key->data(), key->size()));
    if (!encryptor) return failed<Answer>(std::move(encryptor.error()));
    auto config = seal(*encryptor, std::move(*credentials));
    if (!config) return failed<Answer>(std::move(config.error()));

    rs::CreateRemoteStorageRequest request{storage_name, rs::RemoteStorageType::OneDrive, std::move(*config)};
    auto created = env.remote_storage_api.create(std::move(request));
    if (!created) return failed<Answer>(quillmere_core::from_api_client_error(std::move(created.error())));
    foundation::log::info(kCommandsTarget, "Remote storage registered",
                          {{"storage_id", created->id},
                           {"name", storage_name},
                           {"storage_type", rs::to_string(rs::RemoteStorageType::OneDrive)}});
    return std::move(*created);
}

std::expected<rs::ReauthRemoteStorageResponse, TaskFailure> reauth_onedrive_storage(
    const quillmere_core::app_env::AppEnv& env, const DataKeyReader& read_data_key,
    const foundation::Uuid& storage_id, const Opener& opener, const SignInOptions& options) {
    using Answer = rs::ReauthRemoteStorageResponse;
    foundation::log::Span span(kCommandsTarget, "reauth_onedrive_storage", {{"storage_id", storage_id}});
    foundation::log::info(kCommandsTarget,
                          "Starting Microsoft OneDrive reauth for storage: " + storage_id.to_string());

    const auto key = read_data_key();
    if (!key) return failed<Answer>(std::string(kEncryptionLocked));

    auto fetched = env.remote_storage_api.get_by_id({storage_id});
    if (!fetched) return failed<Answer>("Failed to fetch storage: " + fetched.error().to_string());
    auto sealed = quillmere_core::model::EncryptedData::try_from(std::move(fetched->storage.config));
    if (!sealed) return failed<Answer>("Failed to parse encrypted config: " + sealed.error().to_string());
    auto encryptor = AesGcmEncryptor::create(std::span(key->data(), key->size()));
    if (!encryptor) return failed<Answer>(std::move(encryptor.error()));
    auto plain = encryptor->decrypt(*sealed);
    if (!plain) return failed<Answer>(std::move(plain.error()));
    auto stored_config = rs::read_remote_storage_config(
        std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    OPENSSL_cleanse(plain->data(), plain->size());
    if (!stored_config) return failed<Answer>(std::move(stored_config.error()));
    auto* stored = std::get_if<rs::OneDriveCredentials>(&*stored_config);
    if (stored == nullptr)
        return failed<Answer>(std::string("Storage is not Microsoft OneDrive \u2014 cannot reauth"));

    const std::string redirect = resolve_onedrive_redirect_uri();
    auto renewed = onedrive_oauth_flow(opener, stored->client_id, stored->tenant, redirect, options);
    if (!renewed) return failed<Answer>(std::move(renewed.error()));

    if (stored->microsoft_user_id && renewed->microsoft_user_id &&
        *stored->microsoft_user_id != *renewed->microsoft_user_id) {
        return failed<Answer>("Different Microsoft account detected. Expected account: " +
                              stored->microsoft_user_email.value_or("unknown") +
                              " but got: " + renewed->microsoft_user_email.value_or("unknown") +
                              ". Please sign in with the same OneDrive account to prevent restore failures.");
    }

    rs::OneDriveCredentials record;
    record.client_id = stored->client_id;
    record.tenant = stored->tenant;
    record.refresh_token = std::move(renewed->refresh_token);
    record.microsoft_user_id =
        renewed->microsoft_user_id ? renewed->microsoft_user_id : stored->microsoft_user_id;
    record.microsoft_user_email =
        renewed->microsoft_user_email ? renewed->microsoft_user_email : stored->microsoft_user_email;
    OPENSSL_cleanse(stored->refresh_token.data(), stored->refresh_token.size());
    auto config = seal(*encryptor, std::move(record));
    if (!config) return failed<Answer>(std::move(config.error()));

    auto answered = env.remote_storage_api.reauth({storage_id, std::move(*config)});
    if (!answered) return failed<Answer>("Failed to reauth storage: " + answered.error().to_string());
    foundation::log::info(kCommandsTarget, "Microsoft OneDrive storage reauth successful");
    return std::move(*answered);
}

}  // namespace shell::onedrive_auth
