/*
 * Turns stored storage settings into a usable storage port, and opens the sealed form of those
 * settings. The config that open_storage_settings decrypts and parses has the type
 * create_storage_port takes, so a caller can chain the two. create_storage_port picks a branch by
 * the variant's alternative, hands the settings to that adaptor's own creation function and
 * returns the result behind the common port interface. Failures travel back as Result errors, and
 * the functions here keep no state between calls.
 */
#include "core/adapters/storage/storage_factory.hpp"

#include <algorithm>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/adapters/aes_gcm_encryptor.hpp"
#include "core/adapters/storage/google_drive/google_drive_storage_adaptor.hpp"
#include "core/adapters/storage/local_fs/local_fs_storage_adaptor.hpp"
#include "core/adapters/storage/s3_storage_adaptor.hpp"
#include "core/adapters/storage/sftp/sftp_storage_adaptor.hpp"
#include "core/model/base.hpp"

namespace quillmere_core::adapters::storage {

namespace rs = api_types::remote_storage;
namespace st = adapters::storage;

namespace {

// The stored settings and the adaptor have separate types of the same names, so the value is
// rebuilt rather than passed on. Whatever is not a password is read as a private key; std::get
// would throw for a third alternative, so a new kind of login needs its own branch here.
st::SftpAuthConfig to_adaptor_auth(const rs::SftpAuthConfig& auth) {
    if (const auto* password = std::get_if<rs::SftpPasswordAuth>(&auth)) {
        return st::SftpPasswordAuth{password->password};
    }
    const auto& key = std::get<rs::SftpPrivateKeyAuth>(auth);
    return st::SftpPrivateKeyAuth{key.private_key_pem, key.passphrase};
}

// Moves a successfully created adaptor to the heap behind the port interface, or passes its error
// on unchanged. Adaptor is deduced from the argument, so the branches below need not name it.
template <typename Adaptor>
Result<ports::BoxedStoragePort> boxed(Result<Adaptor> adaptor) {
    if (!adaptor) return fail(std::move(adaptor.error()));
    return ports::BoxedStoragePort(std::make_unique<Adaptor>(std::move(*adaptor)));
}

}  // namespace

st::SftpSettings sftp_adaptor_settings(const rs::SftpCredentials& credentials) {
    st::SftpSettings settings;
    settings.host = credentials.host;
    settings.port = credentials.port;
    settings.username = credentials.username;
    settings.auth = to_adaptor_auth(credentials.auth);
    settings.remote_root_path = credentials.remote_root_path;
    // Anything but Strict becomes TrustOnFirstUse, including a policy value added later.
    settings.host_key_policy = credentials.host_key_policy == rs::SftpHostKeyPolicy::Strict
                                   ? st::SftpHostKeyPolicy::Strict
                                   : st::SftpHostKeyPolicy::TrustOnFirstUse;
    settings.known_host_key = credentials.known_host_key;
    return settings;
}

Result<ports::BoxedStoragePort> create_storage_port(const rs::RemoteStorageConfig& config,
                                                    const foundation::Uuid& storage_id, bool restored_files,
                                                    const StorageFactoryOptions& options) {
    // The branch is chosen at compile time for each alternative, since each settings type has
    // different fields.
    return std::visit(
        [&](const auto& settings) -> Result<ports::BoxedStoragePort> {
            using T = std::decay_t<decltype(settings)>;
            if constexpr (std::is_same_v<T, rs::S3Credentials>) {
                return boxed(st::S3StorageAdaptor::create(
                    st::S3AdaptorSettings{settings.access_key, settings.secret, settings.region,
                                          settings.bucket, options.s3_endpoint}));
            } else if constexpr (std::is_same_v<T, rs::LocalFilesystemConfig>) {
                return boxed(st::LocalFsStorageAdaptor::create(settings.root_path));
            } else if constexpr (std::is_same_v<T, rs::SftpCredentials>) {
                // The adaptor is created before the host key is looked at, so a mistake such as a
                // missing server name is reported ahead of an unconfirmed key.
                auto adaptor = st::SftpStorageAdaptor::create(sftp_adaptor_settings(settings));
                if (!adaptor) return fail(std::move(adaptor.error()));
                // An absent and an empty fingerprint count the same, and the host key policy is
                // not consulted: TrustOnFirstUse gets no exception.
                if (!settings.known_host_key || settings.known_host_key->empty()) {
                    return fail(AppError::validation("SFTP host key has not been confirmed"));
                }
                return boxed(std::move(adaptor));
            } else if constexpr (std::is_same_v<T, rs::GoogleDriveCredentials>) {
                auto adaptor = restored_files ? st::GoogleDriveStorageAdaptor::create_for_restored_files(
                                                    settings, storage_id, options.google)
                                              : st::GoogleDriveStorageAdaptor::create(settings, storage_id,
                                                                                      options.google);
                if (!adaptor) return fail(std::move(adaptor.error()));
                // This creation function already yields a pointer that converts to the port, so
                // boxed, which would wrap it once more, is not used.
                return ports::BoxedStoragePort(std::move(*adaptor));
            } else {
                // A new alternative in the variant stops the build here instead of being treated
                // as OneDrive.
                static_assert(std::is_same_v<T, rs::OneDriveCredentials>);
                return boxed(restored_files ? st::OneDriveStorageAdaptor::create_for_restored_files(
                                                  settings, storage_id, options.onedrive_endpoints)
                                            : st::OneDriveStorageAdaptor::create(settings, storage_id,
                                                                                 options.onedrive_endpoints));
            }
        },
        static_cast<const rs::RemoteStorageConfig::variant&>(config));
}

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
    // Runs before the result is checked, so the buffer is overwritten on the failure path too. The
    // parsed config must therefore own its strings and not point into this buffer.
    std::fill(plain->begin(), plain->end(), std::uint8_t{0});
    if (!config) return fail(AppError::from_json(config.error().to_string()));
    return std::move(*config);
}

}  // namespace quillmere_core::adapters::storage
