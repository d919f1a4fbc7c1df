#pragma once

#include <openssl/crypto.h>

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "api_types/remote_storage.hpp"
#include "core/adapters/aes_gcm_encryptor.hpp"
#include "core/app_env/app_env.hpp"
#include "core/domain/error.hpp"
#include "core/model/base.hpp"
#include "foundation/json/codec.hpp"
#include "foundation/log/log.hpp"
#include "foundation/secret/secret_bytes.hpp"
#include "foundation/uuid/uuid.hpp"

// What the cloud drives' storage commands share: their failure form, the data-key copy, and the
// re-authorisation of a stored drive, which differs between the drives only in its texts, its
// credential record and its sign-in.
namespace shell::oauth {

inline constexpr std::string_view kCommandsTarget = "shell::commands";

inline constexpr std::string_view kEncryptionLocked =
    "Encryption not unlocked. Please enter your encryption password first.";

// A failure as the shell's command error is made from it: a plain text (kind "internal"), a core error
// (converted by its kind) or a JSON error ("Failed to process data. Please try again.").
using DriveTaskFailure = std::variant<std::string, quillmere_core::AppError, foundation::json::Error>;

// A copy of the 32-byte data key, taken under the slot's read lock; nothing while encryption is locked.
using DataKeyReader = std::function<std::optional<foundation::SecretBytes>()>;

// The message the shell shows for a failure.
std::string drive_failure_text(const DriveTaskFailure& failure);

// The settings written as JSON and sealed with the data key; the plaintext is wiped.
std::expected<api_types::common::Base64EncryptedData, DriveTaskFailure> seal_storage_settings(
    const quillmere_core::adapters::AesGcmEncryptor& encryptor,
    api_types::remote_storage::RemoteStorageConfig settings);

// The end of adding a drive, after its sign-in: copies the data key (a locked encryption fails here, so
// after the browser), then seals and registers the settings through the one-location check.
std::expected<api_types::remote_storage::CreateRemoteStorageResponse, DriveTaskFailure>
register_drive_storage(const quillmere_core::app_env::AppEnv& env, const DataKeyReader& read_data_key,
                       std::string storage_name,
                       const api_types::remote_storage::RemoteStorageConfig& settings);

// The drive-specific parts of a re-authorisation. `Credentials` is the drive's record; the traits give:
//   span, start (followed by the storage id), not_this_drive, success: the texts;
//   user_id(c), user_email(c): the compared and the shown identity members;
//   other_account(expected, got): the refusal of another account;
//   renewed(stored, fresh): the stored record with the fresh refresh token and identity.
template <class Traits>
std::expected<api_types::remote_storage::ReauthRemoteStorageResponse, DriveTaskFailure> reauth_drive_storage(
    const quillmere_core::app_env::AppEnv& env, const DataKeyReader& read_data_key,
    const foundation::Uuid& storage_id,
    const std::function<std::expected<typename Traits::Credentials, std::string>(
        const typename Traits::Credentials& stored)>& sign_in) {
    namespace rs = api_types::remote_storage;
    using Answer = rs::ReauthRemoteStorageResponse;
    using Credentials = typename Traits::Credentials;
    auto failed = [](DriveTaskFailure failure) {
        return std::expected<Answer, DriveTaskFailure>(std::unexpect, std::move(failure));
    };

    foundation::log::Span span(kCommandsTarget, Traits::span, {{"storage_id", storage_id}});
    foundation::log::info(kCommandsTarget, std::string(Traits::start) + storage_id.to_string());

    // Nothing is sent and no browser opens while the encryption is locked.
    const auto key = read_data_key();
    if (!key) return failed(std::string(kEncryptionLocked));

    auto fetched = env.remote_storage_api.get_by_id({storage_id});
    if (!fetched) return failed("Failed to fetch storage: " + fetched.error().to_string());
    auto sealed = quillmere_core::model::EncryptedData::try_from(std::move(fetched->storage.config));
    if (!sealed) return failed("Failed to parse encrypted config: " + sealed.error().to_string());
    auto encryptor = quillmere_core::adapters::AesGcmEncryptor::create(std::span(key->data(), key->size()));
    if (!encryptor) return failed(std::move(encryptor.error()));
    auto plain = encryptor->decrypt(*sealed);
    if (!plain) return failed(std::move(plain.error()));
    auto stored_config = rs::read_remote_storage_config(
        std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    OPENSSL_cleanse(plain->data(), plain->size());
    if (!stored_config) return failed(std::move(stored_config.error()));
    auto* stored = std::get_if<Credentials>(&*stored_config);
    if (stored == nullptr) return failed(std::string(Traits::not_this_drive));

    auto fresh = sign_in(*stored);
    if (!fresh) return failed(std::move(fresh.error()));

    // Another account would hold none of the storage's objects: its restores would fail.
    const auto& stored_id = Traits::user_id(*stored);
    const auto& fresh_id = Traits::user_id(*fresh);
    if (stored_id && fresh_id && *stored_id != *fresh_id) {
        return failed(Traits::other_account(Traits::user_email(*stored).value_or("unknown"),
                                            Traits::user_email(*fresh).value_or("unknown")));
    }

    Credentials record = Traits::renewed(*stored, std::move(*fresh));
    OPENSSL_cleanse(stored->refresh_token.data(), stored->refresh_token.size());
    auto config = seal_storage_settings(*encryptor, rs::RemoteStorageConfig(std::move(record)));
    if (!config) return failed(std::move(config.error()));

    auto answered = env.remote_storage_api.reauth({storage_id, std::move(*config)});
    if (!answered) return failed("Failed to reauth storage: " + answered.error().to_string());
    foundation::log::info(kCommandsTarget, std::string(Traits::success));
    return std::move(*answered);
}

}  // namespace shell::oauth
