// The OneDrive storage tasks over the service stand-in, the Graph drive stand-in and a scripted browser,
// ending in a backup and a restore through OneDrive and a re-authorisation after Microsoft dropped the
// refresh token.
#include "shell/onedrive_auth/onedrive_storage_tasks.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/adapters/aes_gcm_encryptor.hpp"
#include "core/adapters/storage/storage_factory.hpp"
#include "core/applications/backup/backup_config/backup_config.hpp"
#include "core/applications/backup/backup_job.hpp"
#include "core/applications/restore/restore_run.hpp"
#include "core/domain/dek.hpp"
#include "core/domain/metadata_crypto.hpp"
#include "foundation/json/codec.hpp"
#include "testing/backup_fixture.hpp"
#include "testing/fixtures.hpp"
#include "testing/graph_drive_standin.hpp"
#include "testing/scripted_browser.hpp"
#include "testing/service_standin_launcher.hpp"

namespace shell::onedrive_auth {
namespace {

namespace qc = quillmere_core;
namespace rs = api_types::remote_storage;
namespace rr = api_types::restore;
namespace restore = quillmere_core::applications::restore;
using Bytes = std::vector<std::uint8_t>;

// AppEnv whose storage factory reaches the Graph stand-in, for the backup engine.
struct DriveEnv : qc::app_env::AppEnv {
    using AppEnv::AppEnv;
    quillmere_core::adapters::storage::StorageFactoryOptions factory;
    DriveEnv clone_env() const { return *this; }
    qc::Result<qc::ports::BoxedStoragePort> storage_factory(const rs::RemoteStorageConfig& config,
                                                            const foundation::Uuid& id) const {
        // The false is the argument that the restore callback further down fills with its restored
        // flag.
        return quillmere_core::adapters::storage::create_storage_port(config, id, false, factory);
    }
};

class OneDriveStorageTasks : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("ONEDRIVE_CLIENT_ID", "client-env", 1);
        ::setenv("ONEDRIVE_TENANT", " contoso ", 1);
        ::unsetenv("ONEDRIVE_REDIRECT_URI");
        // Installed before any task runs, so that a test can search everything logged during the
        // sign-in.
        capture_ = foundation::log::install_capture();
        env_.emplace(*foundation::url::Url::parse(standin_.url()),
                     std::make_shared<qc::adapters::SqliteLocalIndex>(
                         qc::adapters::SqliteLocalIndex::open(tmp_ / "local_index.db").value()));
        // The storage factory and the sign-in get the same endpoints, so a refresh token issued at
        // sign-in is later redeemed where it was issued.
        env_->factory.onedrive_endpoints = {drive_.graph_base(), drive_.origin()};
        options_.endpoints = env_->factory.onedrive_endpoints;
        options_.callback_wait = std::chrono::seconds(20);
        ASSERT_TRUE(env_->user_api.create_user({"Ada", "ada@example.com", "correct horse battery"}));
        // The address is confirmed between creating the account and logging in; the tasks below
        // then use the API clients of this logged-in environment.
        standin_.confirm_address("ada@example.com");
        ASSERT_TRUE(env_->user_api.login({"ada@example.com", "correct horse battery"}));
    }
    void TearDown() override {
        ::unsetenv("ONEDRIVE_CLIENT_ID");
        ::unsetenv("ONEDRIVE_TENANT");
    }

    // Builds a reader that counts its calls, even when it reports a locked encryption by returning
    // nothing. The count lets a test prove that the key was not asked for.
    DataKeyReader key_reader(bool unlocked = true) {
        return [this, unlocked]() -> std::optional<foundation::SecretBytes> {
            ++key_reads_;
            if (!unlocked) return std::nullopt;
            return foundation::SecretBytes(std::span<const std::uint8_t>(dek_.bytes()));
        };
    }
    Opener opener() { return browser_.opener(); }
    // Waits for the browser after the task, so that its visits are complete when a test reads
    // them.
    auto add(bool unlocked = true) {
        auto added = add_onedrive_storage(*env_, key_reader(unlocked), "My OneDrive", opener(), options_);
        browser_.wait();
        return added;
    }
    auto reauth(const foundation::Uuid& id, bool unlocked = true) {
        auto renewed = reauth_onedrive_storage(*env_, key_reader(unlocked), id, opener(), options_);
        browser_.wait();
        return renewed;
    }
    // Fetches the sealed settings from the service and opens them with the data key, so tests see
    // what was really stored and not what the task returned.
    rs::RemoteStorageConfig stored_settings(const foundation::Uuid& id) {
        auto fetched = env_->remote_storage_api.get_by_id({id});
        EXPECT_TRUE(fetched) << fetched.error();
        return quillmere_core::adapters::storage::open_storage_settings(fetched->storage.config, dek_.bytes())
            .value();
    }
    // Stores settings without any sign-in: the config's JSON is encrypted under the data key,
    // encoded as base64 and sent to the service. This gives tests records that a sign-in would not
    // produce, such as another kind of storage or credentials without an account id.
    foundation::Uuid register_plain(const rs::RemoteStorageConfig& config, rs::RemoteStorageType type) {
        const std::string json = foundation::json::to_json_text(config);
        auto sealed = qc::adapters::AesGcmEncryptor::create(dek_.bytes())
                          .value()
                          .encrypt(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()))
                          .value();
        return env_->remote_storage_api.create({"Other", type, qc::model::to_base64(std::move(sealed))})
            .value()
            .id;
    }
    std::string failure(const TaskFailure& f) { return failure_text(f); }

    // Members are built in this order and destroyed in reverse. keys_ is derived from dek_ and
    // must follow it, and env_ comes after tmp_ so that its index database is let go before the
    // directory that holds it.
    quillmere_testing::ServiceStandin standin_;
    quillmere_testing::GraphDriveStandin drive_;
    quillmere_testing::ScriptedBrowser browser_;
    quillmere_testing::TempDir tmp_;
    std::shared_ptr<foundation::log::CaptureSink> capture_;
    qc::domain::Dek dek_ = qc::domain::Dek::generate().value();
    qc::domain::DerivedKeys keys_ = qc::domain::DerivedKeys::derive(dek_).value();
    std::optional<DriveEnv> env_;
    SignInOptions options_;
    int key_reads_ = 0;
};

TEST_F(OneDriveStorageTasks, ConnectBackUpRestoreAndReauthorise) {
    auto added = add();
    ASSERT_TRUE(added) << failure(added.error());
    const auto settings = stored_settings(added->id);
    // Points into settings, which must therefore stay alive and unchanged until the old refresh
    // token is compared after the reauth.
    const auto* credentials = std::get_if<rs::OneDriveCredentials>(&settings);
    ASSERT_NE(credentials, nullptr);
    EXPECT_EQ(credentials->client_id, "client-env");
    // The environment holds " contoso " with spaces; a new storage records the trimmed form.
    EXPECT_EQ(credentials->tenant, "contoso");
    EXPECT_EQ(credentials->microsoft_user_id, "ms-user-1");
    EXPECT_EQ(drive_.last_token_tenant_segment(), "contoso");
    // The refresh token must not show up in any log line. An empty token would be found at
    // position 0 of every line, so this also fails if none was issued.
    for (const auto& record : capture_->captured()) {
        EXPECT_EQ(record.line.find(credentials->refresh_token), std::string::npos) << record.line;
    }

    // Back up a folder into the OneDrive and restore it byte for byte.
    const auto source = tmp_ / "Data";
    // One file of two bytes and one of 2 MiB plus 5 bytes, so that both a tiny and a larger,
    // unevenly sized file make the round trip.
    const std::map<std::string, Bytes> files = {
        {"a.txt", {'h', 'i'}}, {"sub/big.bin", quillmere_testing::noise_bytes(2 * 1024 * 1024 + 5, 7)}};
    std::filesystem::create_directories(source / "sub");
    for (const auto& [path, bytes] : files) quillmere_testing::write_file(source / path, bytes);
    const auto device = env_->local_device_api.create({"machine-1", "Laptop", "linux"});
    ASSERT_TRUE(device) << device.error();
    auto request = qc::applications::backup::backup_config::encrypt_create_config_request(
        source.string(), added->id, "Data", device->id, {}, {}, keys_);
    ASSERT_TRUE(request);
    const auto config = env_->backup_config_api.create(std::move(*request));
    ASSERT_TRUE(config) << config.error();
    auto backup = qc::applications::backup::start_backup(
        env_->clone_env(), qc::applications::backup::DataKey(dek_.bytes()), keys_, device->id, config->id);
    const auto results = quillmere_testing::drain(backup);
    ASSERT_EQ(quillmere_testing::result_name(results.back()), "CleanupCompleted");
    std::size_t chunk_objects = 0;
    // rfind with position 0 matches only at the start of the path, so this counts the objects
    // stored under "quillmere/". Two files must give at least three of them.
    for (const auto& [path, bytes] : drive_.files()) chunk_objects += path.rfind("quillmere/", 0) == 0;
    EXPECT_GE(chunk_objects, 3u);

    // Restores every listed version of every file in the backup into the given directory and
    // returns the messages of the run. It is used once before the token is dropped and once after
    // the reauth.
    auto restore_all = [&](const std::filesystem::path& into) {
        std::vector<restore::RestoreFileSelection> selections;
        auto page = env_->remote_file_version_api.list_backed_up_files({config->id, std::nullopt, 100});
        EXPECT_TRUE(page) << page.error();
        for (const auto& file : page->files) {
            // The service holds file names only in encrypted form, so the path is decrypted here
            // with the metadata key before it can be put into a selection.
            auto path = qc::domain::metadata_crypto::decrypt_file_path(
                {file.encrypted_name, file.name_nonce, {}}, keys_.metadata_key.bytes());
            for (const auto& version : file.versions)
                selections.push_back(
                    {version.version_id, *path, version.size, static_cast<std::int32_t>(version.version)});
        }
        restore::RestoreRunOptions run;
        // Takes its own copy of the factory options, so the callback stays valid wherever the run
        // keeps it, and hands on the restored flag it is given.
        run.make_storage = [factory = env_->factory](const auto& c, const auto& id, bool restored) {
            return quillmere_core::adapters::storage::create_storage_port(c, id, restored, factory);
        };
        auto receiver =
            restore::start_restore(env_->clone_env(), dek_.bytes(), config->id, std::move(selections),
                                   api_types::restore_job::CustomPath{into.string()},
                                   restore::OverwriteBehavior::Overwrite, std::move(run));
        return quillmere_testing::drain(receiver);
    };
    auto restored = restore_all(tmp_ / "restored");
    // The last message tells how the run ended; on failure it is printed as JSON.
    ASSERT_TRUE(std::holds_alternative<rr::Completed>(restored.back()))
        << foundation::json::to_json_text(restored.back());
    EXPECT_EQ(quillmere_testing::read_tree(tmp_ / "restored"), files);

    // Microsoft drops the refresh token: adaptors can no longer be built, until the user signs in again.
    drive_.revoke_refresh_tokens();
    // These settings still carry the dropped token. The failure shows already when the port is
    // created, before any file is touched, and the error names the storage that needs a new
    // sign-in.
    auto expired =
        quillmere_core::adapters::storage::create_storage_port(settings, added->id, false, env_->factory);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error(), qc::AppError::auth_token_expired(added->id));

    auto renewed = reauth(added->id);
    ASSERT_TRUE(renewed) << failure(renewed.error());
    EXPECT_TRUE(renewed->success);
    EXPECT_EQ(drive_.last_authorize_query().at("client_id"), "client-env");
    const auto after = std::get<rs::OneDriveCredentials>(stored_settings(added->id));
    // Only the token is replaced; the tenant below stays as it was.
    EXPECT_NE(after.refresh_token, credentials->refresh_token);
    EXPECT_EQ(after.tenant, "contoso");
    EXPECT_EQ(capture_->with_message("Microsoft OneDrive storage reauth successful").size(), 1u);

    // Restores into a new directory, so files from the first run cannot hide a failure. The call
    // passes no credentials, so success shows that the renewed settings were stored and picked up.
    auto again = restore_all(tmp_ / "restored-again");
    ASSERT_TRUE(std::holds_alternative<rr::Completed>(again.back()))
        << foundation::json::to_json_text(again.back());
    EXPECT_EQ(quillmere_testing::read_tree(tmp_ / "restored-again"), files);
}

// Fixes the order from both sides: a locked key is reported only after a complete sign-in, and a
// denied sign-in never reaches the key.
TEST_F(OneDriveStorageTasks, TheDataKeyIsCheckedAfterTheSignIn) {
    auto locked = add(false);
    ASSERT_FALSE(locked);
    EXPECT_EQ(failure(locked.error()), kEncryptionLocked);
    const auto visits = browser_.visits();
    ASSERT_FALSE(visits.empty());
    EXPECT_NE(visits.back().listener_status, 0) << "the browser sign-in ran to its end";
    // The sign-in succeeded, yet without a key nothing can be sealed, so no create request may
    // reach the service.
    EXPECT_TRUE(standin_.requests_to("/api/remote_storage/create").empty());

    drive_.set_deny_authorization(true);
    // The locked attempt above already read the key, so the count has to restart for the zero
    // below to mean anything.
    key_reads_ = 0;
    auto denied = add();
    ASSERT_FALSE(denied);
    EXPECT_EQ(failure(denied.error()), "Microsoft authorization denied: access_denied");
    EXPECT_EQ(key_reads_, 0);
}

TEST_F(OneDriveStorageTasks, ReauthRefusals) {
    auto added = add();
    ASSERT_TRUE(added) << failure(added.error());
    // Kept for the comparison after the refused account, which must leave the whole record as it
    // is.
    const auto before = stored_settings(added->id);
    browser_.set_script({});

    // Locked: nothing is fetched and no browser opens.
    const std::size_t fetches = standin_.requests_to("/api/remote_storage/get").size();
    // browser_ has already opened a page for the add, so a second browser is needed to show that
    // these refusals open none.
    quillmere_testing::ScriptedBrowser fresh;
    auto locked = reauth_onedrive_storage(*env_, key_reader(false), added->id, fresh.opener(), options_);
    EXPECT_EQ(failure(locked.error()), kEncryptionLocked);
    EXPECT_EQ(standin_.requests_to("/api/remote_storage/get").size(), fetches);
    EXPECT_TRUE(fresh.opened().empty());

    // Another kind of storage is refused before the browser opens.
    const auto local =
        register_plain(rs::LocalFilesystemConfig{"/tmp/x"}, rs::RemoteStorageType::LocalFilesystem);
    // The key is available this time, which leaves the kind of storage as the reason for the
    // refusal.
    auto other_kind = reauth_onedrive_storage(*env_, key_reader(), local, fresh.opener(), options_);
    EXPECT_EQ(failure(other_kind.error()), "Storage is not Microsoft OneDrive \u2014 cannot reauth");
    EXPECT_TRUE(fresh.opened().empty());

    // Another Microsoft account is refused and the stored settings stay.
    drive_.set_userinfo(R"({"sub":"someone-else","preferred_username":"eve@example.com"})");
    // The stored id is "ms-user-1" and the new one "someone-else". The message shows the accounts
    // by email, and the new one comes from preferred_username because the user info has no email.
    auto different = reauth(added->id);
    EXPECT_EQ(
        failure(different.error()),
        "Different Microsoft account detected. Expected account: user@example.com but got: eve@example.com. "
        "Please sign in with the same OneDrive account to prevent restore failures.");
    EXPECT_EQ(stored_settings(added->id), before);

    // A storage stored without an account id accepts any account and takes the new identity.
    const auto anonymous =
        register_plain(rs::OneDriveCredentials{"client-old", " t1 ", "old", std::nullopt, std::nullopt},
                       rs::RemoteStorageType::OneDrive);
    // The changed user info is still in force, so this sign-in also returns the second account,
    // which is now accepted and recorded.
    auto accepted = reauth(anonymous);
    ASSERT_TRUE(accepted) << failure(accepted.error());
    const auto renewed = std::get<rs::OneDriveCredentials>(stored_settings(anonymous));
    EXPECT_EQ(renewed.client_id, "client-old");
    EXPECT_EQ(renewed.tenant, " t1 ") << "kept exactly as stored";
    EXPECT_EQ(drive_.last_token_tenant_segment(), "t1") << "used trimmed";
    EXPECT_EQ(renewed.microsoft_user_id, "someone-else");
    EXPECT_EQ(renewed.microsoft_user_email, "eve@example.com");

    // The service's answer is passed on as it is.
    standin_.answer_next("api/remote_storage/reauth", 200, R"({"success":false})");
    // The record now holds "someone-else", the account that signs in again, so the identity check
    // passes and the request reaches the service. A 200 answer with success false is then a
    // regular result, not a TaskFailure, and callers must look at the flag.
    auto unsuccessful = reauth(anonymous);
    ASSERT_TRUE(unsuccessful) << failure(unsuccessful.error());
    EXPECT_FALSE(unsuccessful->success);
}

}  // namespace
}  // namespace shell::onedrive_auth
