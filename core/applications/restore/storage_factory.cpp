/*
 * Turns a remote-storage configuration into a storage port the caller owns. The visitor picks the
 * branch for the settings type the configuration holds. S3, local-folder and SFTP settings go to
 * the matching adaptor's create call, SFTP ones after translation into the adaptor's own types.
 * The result then passes through one helper that either puts the adaptor behind the port interface
 * or hands back its error. Google Drive and OneDrive settings end in an internal error and build
 * nothing.
 */
#include "core/applications/restore/storage_factory.hpp"

#include <memory>
#include <type_traits>
#include <variant>

#include "core/adapters/storage/local_fs/local_fs_storage_adaptor.hpp"
#include "core/adapters/storage/s3_storage_adaptor.hpp"
#include "core/adapters/storage/sftp/sftp_storage_adaptor.hpp"

namespace quillmere_core::applications::restore {
namespace {

namespace rs = api_types::remote_storage;
namespace st = adapters::storage;

// Moves a successfully built adaptor onto the heap, so that adaptors of different types leave
// through one return type. A failed Result allocates nothing and passes its error on.
template <class A>
Result<ports::BoxedStoragePort> boxed(Result<A> adaptor) {
    if (!adaptor) return fail(std::move(adaptor.error()));
    return std::make_unique<A>(std::move(*adaptor));
}

st::SftpSettings sftp_settings(const rs::SftpCredentials& c) {
    st::SftpSettings s;
    s.host = c.host;
    s.port = c.port;
    s.username = c.username;
    if (const auto* password = std::get_if<rs::SftpPasswordAuth>(&c.auth)) {
        s.auth = st::SftpPasswordAuth{password->password};
    } else {
        // std::get throws if the variant holds anything but a private key, so a third kind of
        // sign-in needs its own branch before this one.
        const auto& key = std::get<rs::SftpPrivateKeyAuth>(c.auth);
        s.auth = st::SftpPrivateKeyAuth{key.private_key_pem, key.passphrase};
    }
    s.remote_root_path = c.remote_root_path;
    s.host_key_policy = c.host_key_policy == rs::SftpHostKeyPolicy::Strict
                            ? st::SftpHostKeyPolicy::Strict
                            : st::SftpHostKeyPolicy::TrustOnFirstUse;
    s.known_host_key = c.known_host_key;
    return s;
}

AppError cloud_drive_unavailable(std::string_view name) {
    return AppError::internal(std::string(name) + " storage is not available in this version");
}

}  // namespace

Result<ports::BoxedStoragePort> create_storage_port(const rs::RemoteStorageConfig& config,
                                                    const foundation::Uuid& /*storage_id*/,
                                                    bool /*restored_files*/) {
    // The lambda spells out its return type because std::visit needs the same one from each
    // alternative, while the branches return different expressions.
    return std::visit(
        [](const auto& settings) -> Result<ports::BoxedStoragePort> {
            using T = std::decay_t<decltype(settings)>;
            if constexpr (std::is_same_v<T, rs::S3Credentials>) {
                return boxed(st::S3StorageAdaptor::create(st::S3AdaptorSettings{
                    settings.access_key, settings.secret, settings.region, settings.bucket, std::nullopt}));
            } else if constexpr (std::is_same_v<T, rs::LocalFilesystemConfig>) {
                return boxed(st::LocalFsStorageAdaptor::create(settings.root_path));
            } else if constexpr (std::is_same_v<T, rs::SftpCredentials>) {
                return boxed(st::SftpStorageAdaptor::create(sftp_settings(settings)));
            } else if constexpr (std::is_same_v<T, rs::GoogleDriveCredentials>) {
                return fail(cloud_drive_unavailable("Google Drive"));
            } else {
                // Stops the build when a new storage type joins the variant without a branch here;
                // otherwise it would be reported as OneDrive.
                static_assert(std::is_same_v<T, rs::OneDriveCredentials>);
                return fail(cloud_drive_unavailable("OneDrive"));
            }
        },
        static_cast<const rs::RemoteStorageConfig::variant&>(config));
}

}  // namespace quillmere_core::applications::restore
