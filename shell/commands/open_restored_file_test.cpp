/*
 * Runs open_restored_file against a fake opener and a fake service, and is_drive_web_url on its
 * own. The fixture seals storage settings with its own data key, so the real decryption and
 * parsing run in between. The tests look at two things: the exact failure that comes back, and
 * what reached the opener, the key slot or the service by then. Changing the fixture's fields
 * between calls is how a test locks the application, swaps the key or plugs in a web address
 * source.
 */
#include "shell/commands/open_restored_file.hpp"

#include <gtest/gtest.h>

#include "core/adapters/aes_gcm_encryptor.hpp"
#include "core/model/base.hpp"
#include "shell/testing/platform/fakes.hpp"
#include "testing/fake_backup_service.hpp"

namespace shell::commands {
namespace {

namespace rs = api_types::remote_storage;
using quillmere_core::AppError;

// Written out again rather than shared, so a change of the wording the user sees makes a test
// fail.
constexpr std::string_view kLocked = "Encryption not unlocked. Please enter your encryption password first.";

struct OpenRestoredFile : ::testing::Test {
    platform::fakes::FakeOpener opener;
    quillmere_testing::FakeBackupService service;
    quillmere_testing::FakeBackupService::RemoteStorageApi storages = service.remote_storage_api();
    // Seals in add_storage and is handed out by deps(); the two must agree for settings to open.
    foundation::SecretArray<32> dek{std::array<std::uint8_t, 32>{7, 7, 7}};
    bool unlocked = true;
    // Counts how often the key slot was read, which proves that some paths never ask for it.
    int key_reads = 0;
    // Empty by default, which stands for cloud drives without an adaptor.
    RestoredFileWebUrl web_url;

    // Built anew for each open: web_url is copied as it stands at that moment, while the key
    // lambda reads unlocked and dek through this when it is called.
    OpenRestoredFileDeps deps() {
        return OpenRestoredFileDeps{opener,
                                    [this]() -> std::optional<foundation::SecretArray<32>> {
                                        ++key_reads;
                                        if (!unlocked) return std::nullopt;
                                        return dek;
                                    },
                                    storages, web_url};
    }

    // A storage whose settings are sealed with the data key.
    foundation::Uuid add_storage(const rs::RemoteStorageConfig& settings) {
        // Mirrors in reverse what the code under test undoes: settings to JSON, JSON encrypted
        // with dek, the result turned into base64 text for the record.
        const std::string json = foundation::json::to_json_text(settings);
        auto sealed = quillmere_core::adapters::AesGcmEncryptor::create(dek.bytes())
                          .value()
                          .encrypt(std::vector<std::uint8_t>(json.begin(), json.end()))
                          .value();
        rs::RemoteStorageEntity entity;
        entity.id = foundation::Uuid::new_v4();
        entity.user_id = foundation::Uuid::new_v4();
        entity.storage_type = settings.storage_type();
        entity.config = quillmere_core::model::to_base64(std::move(sealed));
        // Placed straight into the fake's state, under the fresh id that is returned, so that
        // get_by_id finds it.
        service.with_state([&](auto& s) { s.storages[entity.id] = entity; });
        return entity.id;
    }

    CommandOutcome<void> open(std::string type, std::optional<foundation::Uuid> id, std::string path) {
        return open_restored_file(OpenRestoredFileArgs{std::move(type), id, std::move(path)}, deps());
    }
};

// Gives the expected value the variant type of error(), so the two compare both in kind and in
// text.
CommandFailure text(std::string message) {
    return TextFailure{std::move(message)};
}

TEST_F(OpenRestoredFile, AnyOtherDestinationTypeOpensTheLocalPathWithoutTheKey) {
    unlocked = false;
    // The last two values show that the type is matched exactly: another capital letter or an
    // empty type still means a local path. The storage id passed along is ignored.
    for (const char* type : {"download_folder", "original_path", "custom_path", "Configured_storage", ""}) {
        ASSERT_TRUE(open(type, foundation::Uuid::new_v4(), "/home/ana/Downloads/a.txt")) << type;
    }
    EXPECT_EQ(opener.opened_paths.size(), 5u);
    EXPECT_EQ(key_reads, 0);
    EXPECT_TRUE(service.calls().empty());

    // With the path accepted, the opener's own reason is put behind the common prefix.
    opener.fail_with = "no application for this type";
    EXPECT_EQ(open("custom_path", std::nullopt, "/srv/r/a.txt").error(),
              text("Cannot open restored file: no application for this type"));
}

TEST_F(OpenRestoredFile, ARestoredPathThatIsNotPlainAndAbsoluteIsRefused) {
    // The fourth path is absolute and falls only to its ".." segments. "~/a.txt" is refused
    // because it does not start with a slash; no home folder is filled in.
    for (const char* path : {"", "a.txt", "../etc/passwd", "/srv/r/../../etc/passwd", "~/a.txt"}) {
        EXPECT_EQ(open("custom_path", std::nullopt, path).error(),
                  text("Cannot open restored file: the restored file's path is not an absolute path"))
            << path;
    }
    EXPECT_TRUE(opener.opened_paths.empty());
}

// Walks the chain one missing piece at a time: no id (the key is not even read), then no key (the
// service is not asked), then an id the service does not know.
TEST_F(OpenRestoredFile, StorageDestinationsNeedTheIdThenTheKey) {
    unlocked = false;
    EXPECT_EQ(open("configured_storage", std::nullopt, "quillmere-restored/u1/a.txt").error(),
              text("Restore report is missing the destination storage id"));
    EXPECT_EQ(key_reads, 0);
    EXPECT_EQ(open("configured_storage", foundation::Uuid::new_v4(), "quillmere-restored/u1/a.txt").error(),
              text(std::string(kLocked)));
    EXPECT_TRUE(service.calls().empty());

    unlocked = true;
    auto unknown = open("configured_storage", foundation::Uuid::new_v4(), "quillmere-restored/u1/a.txt");
    ASSERT_FALSE(unknown);
    const auto& failure = std::get<TextFailure>(unknown.error());
    // Only the prefix is compared, since the rest is the service's own error text.
    EXPECT_TRUE(failure.message.starts_with("Failed to fetch storage: ")) << failure.message;
}

TEST_F(OpenRestoredFile, ALocalFolderStorageOpensTheKeyBelowItsRoot) {
    const auto id = add_storage(rs::LocalFilesystemConfig{"/Volumes/Backup"});
    ASSERT_TRUE(open("configured_storage", id, "quillmere-restored/u1/docs/a.txt"));
    EXPECT_EQ(opener.opened_paths,
              std::vector<std::string>{"/Volumes/Backup/quillmere-restored/u1/docs/a.txt"});

    // A key that would leave the storage folder is refused.
    for (const char* key : {"/etc/passwd", "quillmere-restored/../../etc/passwd", "..", "", "a\\b"}) {
        EXPECT_EQ(
            open("configured_storage", id, key).error(),
            text("Cannot open restored file: the restored file's key does not lie inside the storage folder"))
            << key;
    }
    // Still the one path from the accepted key above; the five refused keys never reached the
    // opener.
    EXPECT_EQ(opener.opened_paths.size(), 1u);
}

TEST_F(OpenRestoredFile, SealedSettingsThatDoNotOpen) {
    const auto id = add_storage(rs::LocalFilesystemConfig{"/Volumes/Backup"});
    // Damages the encoding rather than the encryption, so the failure comes from parsing the
    // record, before any decryption.
    service.with_state([&](auto& s) { s.storages[id].config.ciphertext = "not base64!"; });
    auto undecodable = open("configured_storage", id, "quillmere-restored/u1/a.txt");
    EXPECT_TRUE(
        std::get<TextFailure>(undecodable.error()).message.starts_with("Failed to parse encrypted config: "));

    const auto other = add_storage(rs::LocalFilesystemConfig{"/Volumes/Backup"});
    // The storage was sealed under the former key, so this one meets a well-formed record that
    // AES-GCM cannot authenticate. That failure arrives as an AppError, not as a text.
    dek = foundation::SecretArray<32>(std::array<std::uint8_t, 32>{9});
    EXPECT_EQ(std::get<AppError>(open("configured_storage", other, "quillmere-restored/u1/a.txt").error())
                  .message(),
              "Encryption failed");
    EXPECT_TRUE(opener.opened_paths.empty());
}

TEST_F(OpenRestoredFile, S3AndSftpAreNotSupported) {
    rs::S3Credentials s3;
    s3.bucket = "b";
    s3.region = "eu-west-1";
    // These settings decrypt and parse like the others; the refusal comes only from the branch on
    // their type.
    const auto id = add_storage(s3);
    EXPECT_EQ(open("configured_storage", id, "quillmere-restored/u1/a.txt").error(),
              text("Opening restored files is not supported for this storage provider yet."));
}

TEST_F(OpenRestoredFile, CloudDrivesOpenOnlyTheirOwnHttpsPages) {
    rs::GoogleDriveCredentials drive;
    drive.refresh_token = "r";
    const auto id = add_storage(drive);
    // web_url is still empty here, so the storage fails as not supported although its settings
    // were read.
    EXPECT_EQ(
        std::get<AppError>(open("configured_storage", id, "quillmere-restored/u1/a.txt").error()).message(),
        "Google Drive storage is not supported yet");

    // Captured by reference, so each later assignment changes what the next open is answered.
    // Empty stands for an adaptor that fails.
    std::string answer;
    web_url = [&](const rs::RemoteStorageConfig& settings, const foundation::Uuid& storage_id,
                  const std::string& key) -> quillmere_core::Result<std::string> {
        EXPECT_EQ(settings.storage_type(), rs::RemoteStorageType::GoogleDrive);
        EXPECT_EQ(storage_id, id);
        EXPECT_EQ(key, "quillmere-restored/u1/a.txt");
        if (answer.empty()) return quillmere_core::fail(AppError::not_found("Google Drive object not found"));
        return answer;
    };
    // The adaptor's error comes through unchanged, without the "Cannot open restored file" prefix.
    EXPECT_EQ(std::get<AppError>(open("configured_storage", id, "quillmere-restored/u1/a.txt").error()),
              AppError::not_found("Google Drive object not found"));
    answer = "https://drive.google.com/file/d/abc/view?usp=drivesdk";
    ASSERT_TRUE(open("configured_storage", id, "quillmere-restored/u1/a.txt"));
    EXPECT_EQ(opener.opened_urls, std::vector<std::string>{answer});
    // In turn: wrong scheme, allowed name as a mere prefix of the host, a file address, the name
    // only in the query, and a port other than 443.
    for (const char* other : {"http://drive.google.com/file/d/abc/view",
                              "https://drive.google.com.evil.example/x", "file:///etc/passwd",
                              "https://evil.example/?drive.google.com", "https://drive.google.com:8443/x"}) {
        answer = other;
        EXPECT_EQ(open("configured_storage", id, "quillmere-restored/u1/a.txt").error(),
                  text("Cannot open restored file: the drive answered an address off its own site"))
            << other;
    }
    // Only the accepted page was opened.
    EXPECT_EQ(opener.opened_urls.size(), 1u);
}

TEST(IsDriveWebUrl, HostsOfEachDrive) {
    using T = rs::RemoteStorageType;
    EXPECT_TRUE(is_drive_web_url(T::GoogleDrive, "https://docs.google.com/document/d/x"));
    EXPECT_TRUE(is_drive_web_url(T::OneDrive, "https://onedrive.live.com/?id=1"));
    EXPECT_TRUE(is_drive_web_url(T::OneDrive, "https://contoso-my.sharepoint.com/personal/a/x"));
    // Nothing stands before the suffix, so the size test refuses it; the next address fails
    // because the suffix begins with a dot.
    EXPECT_FALSE(is_drive_web_url(T::OneDrive, "https://.sharepoint.com/x"));
    EXPECT_FALSE(is_drive_web_url(T::OneDrive, "https://evilsharepoint.com/x"));
    EXPECT_FALSE(is_drive_web_url(T::OneDrive, "https://drive.google.com/x"));
    EXPECT_FALSE(is_drive_web_url(T::GoogleDrive, "https://onedrive.live.com/x"));
    // A type without a web host of its own falls to the default and has no valid page.
    EXPECT_FALSE(is_drive_web_url(T::Aws, "https://s3.amazonaws.com/x"));
}

}  // namespace
}  // namespace shell::commands
