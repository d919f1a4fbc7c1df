#include "core/adapters/storage/storage_factory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/adapters/storage/local_fs/local_fs_storage_adaptor.hpp"
#include "core/adapters/storage/s3_storage_adaptor.hpp"
#include "core/adapters/storage/sftp/sftp_storage_adaptor.hpp"
#include "testing/fixtures.hpp"
#include "testing/graph_drive_standin.hpp"
#include "testing/peers/sftp_peer.hpp"

namespace quillmere_core::adapters::storage {
namespace {

namespace fs = std::filesystem;
namespace rs = api_types::remote_storage;
using Bytes = std::vector<std::uint8_t>;

// The same id goes into every call; its value matters only in the OneDrive test, where the
// expired-token error must carry it.
const foundation::Uuid kStorage = foundation::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b").value();

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// A baseline that passes every check, so a test can spoil one field and know which one caused the
// refusal.
rs::SftpCredentials sftp_settings() {
    rs::SftpCredentials credentials;
    credentials.host = "sftp.example.org";
    credentials.port = 22;
    credentials.username = "backup";
    credentials.auth = rs::SftpPasswordAuth{"hunter2"};
    credentials.remote_root_path = "/srv/quillmere";
    // Only has to be present and non-empty for the factory; it is not compared with a server's key
    // until a connection is made.
    credentials.known_host_key = "SHA256:" + std::string(43, 'A');
    return credentials;
}

TEST(CreateStoragePort, LocalFolderStoresObjectsBelowItsRootWhateverTheFlag) {
    quillmere_testing::TempDir root;
    // The flag must make no difference here: both rounds use the same root and expect the file at
    // root / key.
    for (bool restored_files : {false, true}) {
        auto port =
            create_storage_port(rs::LocalFilesystemConfig{root.path().string()}, kStorage, restored_files);
        ASSERT_TRUE(port) << port.error().to_string();
        // The port hides its concrete type, so the cast is what shows which adaptor the factory
        // chose.
        ASSERT_NE(dynamic_cast<adapters::storage::LocalFsStorageAdaptor*>(port->get()), nullptr);
        const std::string key = restored_files ? "quillmere-restored/u/a.txt" : "u/chunk";
        ASSERT_TRUE((*port)->put(ports::ObjectKey(key), text("object")));
        // Read straight from disk rather than through the port, which also pins down the path: key
        // "u/chunk" is the file u/chunk below the root.
        EXPECT_EQ(quillmere_testing::read_file(root / key), text("object"));
    }
}

TEST(CreateStoragePort, LocalFolderFailuresAreTheAdaptors) {
    quillmere_testing::TempDir root;
    // A path inside the temporary directory that is never created, so the parent exists and only
    // the last part is missing.
    const std::string missing = (root / "removed").string();
    auto gone = create_storage_port(rs::LocalFilesystemConfig{missing}, kStorage, false);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), AppError::not_found("storage directory does not exist: " + missing));

    // The path exists this time but is a regular file, which must give a different error from a
    // missing one.
    quillmere_testing::write_file(root / "file", text("x"));
    auto file = create_storage_port(rs::LocalFilesystemConfig{(root / "file").string()}, kStorage, false);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().to_string(),
              "Internal error: storage path is not a directory: " + (root / "file").string());
}

TEST(CreateStoragePort, SftpSettingsAreCheckedAndAHostKeyIsRequired) {
    // No server is needed: creating the adaptor succeeds for a host that is only an example name.
    auto port = create_storage_port(sftp_settings(), kStorage, true);
    ASSERT_TRUE(port) << port.error().to_string();
    auto* sftp = dynamic_cast<adapters::storage::SftpStorageAdaptor*>(port->get());
    ASSERT_NE(sftp, nullptr);
    EXPECT_EQ(sftp->settings().host, "sftp.example.org");
    // The fingerprint and the password must survive the field-by-field copy into the adaptor's
    // settings.
    EXPECT_EQ(sftp->settings().known_host_key, sftp_settings().known_host_key);
    EXPECT_EQ(std::get<adapters::storage::SftpPasswordAuth>(sftp->settings().auth).password, "hunter2");

    struct Case {
        const char* label;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*change)(rs::SftpCredentials&);
        std::string text;
    };
    // The first three cases are refused by the adaptor itself, the last three by the factory's own
    // host key check.
    const std::vector<Case> cases = {
        {"no server", [](rs::SftpCredentials& c) { c.host = " "; },
         "Validation error: SFTP server is required"},
        {"relative folder", [](rs::SftpCredentials& c) { c.remote_root_path = "srv"; },
         "Validation error: SFTP remote folder must start with /"},
        {"no password", [](rs::SftpCredentials& c) { c.auth = rs::SftpPasswordAuth{""}; },
         "Validation error: SFTP password is required"},
        {"unconfirmed host", [](rs::SftpCredentials& c) { c.known_host_key.reset(); },
         "Validation error: SFTP host key has not been confirmed"},
        {"empty fingerprint", [](rs::SftpCredentials& c) { c.known_host_key = ""; },
         "Validation error: SFTP host key has not been confirmed"},
        {"trust on first use is no exception",
         [](rs::SftpCredentials& c) {
             // Set explicitly to show that this policy does not stand in for a confirmed
             // fingerprint.
             c.host_key_policy = rs::SftpHostKeyPolicy::TrustOnFirstUse;
             c.known_host_key.reset();
         },
         "Validation error: SFTP host key has not been confirmed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh copy for each case, so one case's change cannot leak into the next.
        rs::SftpCredentials credentials = sftp_settings();
        c.change(credentials);
        auto refused = create_storage_port(credentials, kStorage, false);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), c.text);
        // An error text may be logged or shown, so it must not contain the password from the
        // settings.
        EXPECT_EQ(refused.error().to_string().find("hunter2"), std::string::npos);
    }
}

TEST(CreateStoragePort, SftpRoundTripAgainstThePeer) {
    const auto peer = quillmere_testing::sftp_peer_from_env();
    if (!peer) GTEST_SKIP() << "QM_SFTP_* are not set (scripts/test starts sshd)";
    // A directory of its own on the peer, so objects from other tests or earlier runs cannot
    // satisfy the checks.
    rs::SftpCredentials credentials =
        peer->key_credentials(quillmere_testing::fresh_remote_dir(*peer, "factory", "roundtrip"));

    auto port = create_storage_port(credentials, kStorage, false);
    ASSERT_TRUE(port) << port.error().to_string();
    ASSERT_TRUE((*port)->put(ports::ObjectKey("u/chunk"), text("over ssh")));
    EXPECT_EQ((*port)->get(ports::ObjectKey("u/chunk")).value(), text("over ssh"));
    // Opens the remote path as a local file, which works only because the peer serves this
    // machine's file system.
    EXPECT_EQ(quillmere_testing::read_file(fs::path(credentials.remote_root_path) / "u/chunk"),
              text("over ssh"));

    // A fingerprint that is not the server's: nothing is sent.
    credentials.known_host_key = "SHA256:" + std::string(43, 'A');
    auto wrong = create_storage_port(credentials, kStorage, false);
    // Creation still succeeds, since the factory checks only that a fingerprint is there. The
    // mismatch shows at the first operation, although the object asked for does exist.
    ASSERT_TRUE(wrong);
    EXPECT_FALSE((*wrong)->get(ports::ObjectKey("u/chunk")));
}

TEST(CreateStoragePort, S3IsBuiltWithoutARequestAndReachesTheBucket) {
    const rs::S3Credentials credentials{"AKIAEXAMPLE", "s3cr3t", "eu-west-1", "my-bucket"};
    // Made-up credentials and no endpoint: success here means creation does not check them with
    // the service.
    auto offline = create_storage_port(credentials, kStorage, true);
    ASSERT_TRUE(offline) << offline.error().to_string();
    auto* s3 = dynamic_cast<adapters::storage::S3StorageAdaptor*>(offline->get());
    ASSERT_NE(s3, nullptr);
    EXPECT_EQ(s3->bucket(), "my-bucket");

    const char* endpoint = std::getenv("QM_S3_ENDPOINT");
    // An empty value counts as unset. The skip comes after the offline checks, so those run on
    // every machine.
    if (endpoint == nullptr || *endpoint == '\0')
        GTEST_SKIP() << "QM_S3_ENDPOINT is not set (scripts/test starts radosgw)";
    const char* source = std::getenv("QM_SOURCE_DIR");
    // A random suffix gives each run its own bucket, so the object found later can only come from
    // this run.
    const std::string bucket = "qm-factory-" + foundation::Uuid::new_v4().to_string();
    // The path is quoted because the helper is run through a shell and the source directory may
    // contain spaces.
    const std::string helper = "python3 " + quillmere_testing::shell_quote(
                                                std::string(source ? source : ".") + "/testing/s3_peer.py");
    ASSERT_EQ(quillmere_testing::run_command(helper + " create-bucket " + bucket).exit_code, 0);

    const rs::S3Credentials live{std::getenv("QM_S3_ACCESS_KEY"), std::getenv("QM_S3_SECRET"), "us-east-1",
                                 bucket};
    auto port = create_storage_port(live, kStorage, false, StorageFactoryOptions{endpoint});
    ASSERT_TRUE(port) << port.error().to_string();
    ASSERT_TRUE((*port)->put(ports::ObjectKey("u/chunk"), text("in a bucket")));
    // Asks the helper instead of the port, so the object must really be in the named bucket; the
    // expected output includes the newline it prints.
    const auto seen = quillmere_testing::run_command(helper + " exists " + bucket + " u/chunk");
    EXPECT_EQ(seen.output, "true\n");
}

TEST(CreateStoragePort, OneDriveForChunksOrRestoredFiles) {
    quillmere_testing::GraphDriveStandin drive;
    drive.add_refresh_token("refresh");
    StorageFactoryOptions options;
    options.onedrive_endpoints = {drive.graph_base(), drive.origin()};
    const rs::OneDriveCredentials credentials{"id", "common", "refresh", {}, {}};

    auto chunks = create_storage_port(credentials, kStorage, false, options);
    ASSERT_TRUE(chunks) << chunks.error().to_string();
    ASSERT_TRUE((*chunks)->put(ports::ObjectKey("u/chunk"), text("sealed")));
    // In chunk mode the adaptor puts its own folder in front of the key: "u/chunk" is stored as
    // "quillmere/u/chunk".
    EXPECT_EQ(drive.files().at("quillmere/u/chunk"), text("sealed"));

    auto restored = create_storage_port(credentials, kStorage, true, options);
    ASSERT_TRUE(restored) << restored.error().to_string();
    ASSERT_TRUE((*restored)->put(ports::ObjectKey("quillmere-restored/u/a.txt"), text("plain")));
    // In restored-files mode the key is the path as it stands, with no folder added.
    EXPECT_EQ(drive.files().at("quillmere-restored/u/a.txt"), text("plain"));
    // The same key that chunk mode accepted is refused here, so a port for restored files cannot
    // write among the chunks.
    EXPECT_FALSE((*restored)->put(ports::ObjectKey("u/chunk"), text("x")));

    drive.revoke_refresh_tokens();
    auto expired = create_storage_port(credentials, kStorage, false, options);
    ASSERT_FALSE(expired);
    // The refusal comes from creation itself, before any object is touched, and names the storage
    // whose login has to be renewed.
    EXPECT_EQ(expired.error(), AppError::auth_token_expired(kStorage));
}

}  // namespace
}  // namespace quillmere_core::adapters::storage
