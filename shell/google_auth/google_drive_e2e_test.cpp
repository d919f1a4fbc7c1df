// A Google Drive connected through the browser sign-in and used end to end: the engines back a folder
// up into the Drive stand-in and restore it byte for byte through the service stand-in; after the user
// revokes the access, the next run marks the storage, and a second sign-in renews its settings.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/adapters/aes_gcm_encryptor.hpp"
#include "core/app_env/app_env.hpp"
#include "core/applications/backup/backup_config/backup_config.hpp"
#include "core/applications/backup/backup_job.hpp"
#include "core/applications/restore/restore_run.hpp"
#include "core/domain/dek.hpp"
#include "foundation/json/codec.hpp"
#include "shell/google_auth/google_auth.hpp"
#include "testing/backup_fixture.hpp"
#include "testing/fixtures.hpp"
#include "testing/google_drive_standin.hpp"
#include "testing/scripted_browser.hpp"
#include "testing/service_standin_launcher.hpp"

namespace shell::google_auth {
namespace {

namespace core = quillmere_core;
namespace restore = quillmere_core::applications::restore;
namespace backup = quillmere_core::applications::backup;
namespace rs = api_types::remote_storage;
namespace stdfs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The engines' environment with the storage factory pointed at the Drive stand-in.
struct DriveEnv : core::app_env::AppEnv {
    using AppEnv::AppEnv;
    // Handed to each create_storage_port call made through this environment. SetUp fills in its
    // Google endpoints after construction, so a copy taken before that would not have them.
    quillmere_core::adapters::storage::StorageFactoryOptions factory;
    // Returns a DriveEnv and not the base type, so the copy an engine receives keeps `factory` and
    // the storage_factory below.
    DriveEnv clone_env() const { return *this; }
    core::Result<core::ports::BoxedStoragePort> storage_factory(const rs::RemoteStorageConfig& config,
                                                                const foundation::Uuid& id) const {
        return quillmere_core::adapters::storage::create_storage_port(config, id, false, factory);
    }
};

class GoogleDriveEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        options_.endpoints = drive_.endpoints();
        options_.callback.poll = std::chrono::milliseconds(10);
        env_.emplace(*foundation::url::Url::parse(service_.url()),
                     std::make_shared<core::adapters::SqliteLocalIndex>(
                         core::adapters::SqliteLocalIndex::open(tmp_ / "state" / "local_index.db").value()));
        env_->factory.google = drive_.endpoints();
        ASSERT_TRUE(env_->user_api.create_user({"Ada", "ada@example.com", "correct horse battery"}));
        service_.confirm_address("ada@example.com");
        ASSERT_TRUE(env_->user_api.login({"ada@example.com", "correct horse battery"}));
        const auto device = env_->local_device_api.create({"machine-1", "Laptop", "linux"});
        ASSERT_TRUE(device) << device.error();
        device_id_ = device->id;
    }

    api_types::common::Base64EncryptedData seal(const rs::GoogleDriveCredentials& credentials) {
        const std::string json = foundation::json::to_json_text(rs::RemoteStorageConfig(credentials));
        // Encrypts with the same data key that run_backup hands to the engine, which must open
        // these settings to reach the Drive. The JSON is made from RemoteStorageConfig, not the
        // bare credentials, so it also tells which kind of storage it holds.
        auto sealed = core::adapters::AesGcmEncryptor::create(dek_.bytes())
                          .value()
                          .encrypt(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()))
                          .value();
        return core::model::to_base64(std::move(sealed));
    }

    // Starts a run on a copy of the environment and drains its receiver, so the caller gets the
    // whole list of results and reads the outcome from the last one. `config_id_` must be set
    // first.
    std::vector<api_types::backup::BackupResult> run_backup() {
        auto receiver = backup::start_backup(env_->clone_env(), backup::DataKey(dek_.bytes()), keys_,
                                             device_id_, config_id_);
        return quillmere_testing::drain(receiver);
    }

    // Asks the service afresh on each call. A failed listing and a missing storage both give
    // nullopt, which equals no status, so the expectations in the test fail in either case.
    std::optional<rs::RemoteStorageStatus> storage_status() {
        const auto listed = env_->remote_storage_api.list();
        if (!listed) return std::nullopt;
        for (const auto& storage : listed->list)
            if (storage.id == storage_id_) return storage.status;
        return std::nullopt;
    }

    quillmere_testing::ServiceStandin service_;
    quillmere_testing::GoogleDriveStandin drive_;
    quillmere_testing::ScriptedBrowser browser_;
    quillmere_testing::TempDir tmp_;
    GoogleAuthOptions options_;
    // Must stay above `keys_`: members are initialised in the order of declaration, and the
    // derived keys are computed from this one.
    core::domain::Dek dek_ = core::domain::Dek::generate().value();
    core::domain::DerivedKeys keys_ = core::domain::DerivedKeys::derive(dek_).value();
    // Optional because its constructor needs the service's URL and the temporary folder, which
    // SetUp passes once those members exist. Being declared after them, it is also destroyed
    // before them.
    std::optional<DriveEnv> env_;
    foundation::Uuid device_id_;
    foundation::Uuid config_id_;
    foundation::Uuid storage_id_;
};

TEST_F(GoogleDriveEndToEnd, ConnectBackUpRestoreRevokeAndReconnect) {
    // Connect the drive as the set-up command does: sign in, seal, register.
    const auto credentials = google_drive_oauth_flow(browser_.opener(), drive_.account().client_id,
                                                     drive_.account().client_secret, options_);
    ASSERT_TRUE(credentials) << credentials.error();
    const auto created =
        env_->remote_storage_api.create({"My Drive", rs::RemoteStorageType::GoogleDrive, seal(*credentials)});
    ASSERT_TRUE(created) << created.error();
    // Kept in the fixture because storage_status looks the storage up by this id and the expected
    // failure text below contains it.
    storage_id_ = created->id;

    const stdfs::path source = tmp_ / "Data";
    // Three sizes: no bytes, 3 bytes, and 2,097,152 + 4,097 = 2,101,249 bytes, which takes more
    // than one chunk. The keys are paths relative to the source folder, so the map can later be
    // compared with the restored tree.
    const std::map<std::string, Bytes> files = {
        {"empty", {}},
        {"notes/one.txt", Bytes{'h', 'i', '\n'}},
        {"photos/big.bin", quillmere_testing::noise_bytes(2 * 1024 * 1024 + 4097, 7)},
    };
    for (const auto& [path, bytes] : files) {
        stdfs::create_directories((source / path).parent_path());
        quillmere_testing::write_file(source / path, bytes);
    }
    auto request = backup::backup_config::encrypt_create_config_request(source.string(), storage_id_, "Data",
                                                                        device_id_, {}, {}, keys_);
    ASSERT_TRUE(request);
    const auto config = env_->backup_config_api.create(std::move(*request));
    ASSERT_TRUE(config) << config.error();
    config_id_ = config->id;

    const auto results = run_backup();
    ASSERT_FALSE(results.empty());
    ASSERT_EQ(quillmere_testing::result_name(results.back()), "CleanupCompleted");
    // The chunks sit in root / "quillmere" / {user_id}.
    const auto app = drive_.children_named(credentials->root_folder_id, "quillmere");
    // Stops the test unless exactly one such folder exists, since the loop below reads app[0].
    ASSERT_EQ(app.size(), 1u);
    std::size_t chunks = 0;
    // Counts the files two levels below the "quillmere" folder: the first parent must be a known
    // entry whose only parent is app[0]. Folders are left out, and the parent is looked up before
    // it is dereferenced.
    for (const auto& f : drive_.files())
        if (!f.parents.empty() && f.mime_type != quillmere_testing::GoogleDriveStandin::kFolderMime &&
            drive_.file(f.parents[0]) && drive_.file(f.parents[0])->parents == std::vector{app[0].id})
            ++chunks;
    EXPECT_EQ(chunks, 3u);  // two chunks of the big file, one of the small one; the empty file has none

    // Restore every version into a new folder.
    std::vector<restore::RestoreFileSelection> selections;
    const auto page = env_->remote_file_version_api.list_backed_up_files({config_id_, std::nullopt, 100});
    ASSERT_TRUE(page) << page.error();
    for (const auto& file : page->files) {
        // The service lists names only in encrypted form, each with its nonce. The metadata key
        // derived from the data key turns them back into the paths that the restore selections
        // need.
        auto path = core::domain::metadata_crypto::decrypt_file_path(
            {file.encrypted_name, file.name_nonce, {}}, keys_.metadata_key.bytes());
        ASSERT_TRUE(path);
        for (const auto& version : file.versions)
            selections.push_back(
                {version.version_id, *path, version.size, static_cast<std::int32_t>(version.version)});
    }
    restore::RestoreRunOptions restore_options;
    restore_options.make_storage = [factory = env_->factory](const auto& settings, const auto& id,
                                                             bool restored) {
        return quillmere_core::adapters::storage::create_storage_port(settings, id, restored, factory);
    };
    const stdfs::path into = tmp_ / "restored";
    auto receiver = restore::start_restore(env_->clone_env(), dek_.bytes(), config_id_, selections,
                                           api_types::restore_job::CustomPath{into.string()},
                                           restore::OverwriteBehavior::Overwrite, std::move(restore_options));
    const auto restored = quillmere_testing::drain(receiver);
    ASSERT_FALSE(restored.empty());
    ASSERT_TRUE(std::holds_alternative<api_types::restore::Completed>(restored.back()))
        << foundation::json::to_json_text(restored.back());
    // Comparing whole maps catches a missing file, an extra one, a wrong path and a changed byte,
    // and it checks that the empty file was restored as well. The paths start directly below
    // `into`, without a "Data" level.
    EXPECT_EQ(quillmere_testing::read_tree(into), files);

    // The user revokes the access: the next run cannot build its adaptor and marks the storage.
    drive_.revoke_refresh_tokens();
    // The refused run cannot store this file, so it is still waiting when the run after the new
    // sign-in starts.
    quillmere_testing::write_file(source / "notes/two.txt", Bytes{'2'});
    const auto refused = run_backup();
    ASSERT_FALSE(refused.empty());
    // get_if gives a null pointer when the last result is of another kind, so the assertion must
    // come before `reason` is read.
    const auto* failed = std::get_if<api_types::backup::Failed>(&refused.back());
    ASSERT_NE(failed, nullptr) << quillmere_testing::result_name(refused.back());
    EXPECT_EQ(failed->reason, "Auth token expired for storage " + storage_id_.to_string());
    EXPECT_EQ(storage_status(), rs::RemoteStorageStatus::AuthTokenExpired);

    // Re-authorising signs in again with the stored client and keeps the stored folder.
    const auto renewed = google_drive_oauth_flow(browser_.opener(), credentials->client_id,
                                                 credentials->client_secret, options_);
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_EQ(renewed->google_user_id, credentials->google_user_id);
    // Starts from a copy of the first credentials and replaces the refresh token alone, so the
    // root folder stays the one that holds the chunks already stored.
    rs::GoogleDriveCredentials record = *credentials;
    record.refresh_token = renewed->refresh_token;
    const auto reauth = env_->remote_storage_api.reauth({storage_id_, seal(record)});
    ASSERT_TRUE(reauth) << reauth.error();
    EXPECT_EQ(storage_status(), rs::RemoteStorageStatus::Active);
    // Uses the same configuration and storage id as before, so success here shows that the run
    // picked up the newly sealed settings.
    const auto again = run_backup();
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(quillmere_testing::result_name(again.back()), "CleanupCompleted");
}

}  // namespace
}  // namespace shell::google_auth
