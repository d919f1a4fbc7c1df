#include "core/applications/config/application.hpp"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/adapters/storage/storage_factory.hpp"
#include "core/applications/backup/backup_config/backup_config.hpp"
#include "core/applications/config/tasks.hpp"
#include "core/domain/dek.hpp"
#include "foundation/json/codec.hpp"
#include "testing/scoped_env.hpp"
#include "testing/standin_env.hpp"

namespace quillmere_core::applications::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Starts each test signed in, with one "linux" device known as "machine-1" and one local storage
// named "Target". Their log events exist before the test body runs, so event index 0 for a
// resolved device or a registered storage belongs to the set-up.
class ConfigUseCaseTest : public quillmere_testing::StandinTest {
  protected:
    // The base set-up and the sign-in come first, since the later steps call the service. A fatal
    // failure here keeps the test body from running, so the bodies can rely on both ids.
    void SetUp() override {
        StandinTest::SetUp();
        sign_in();
        auto device = tasks::get_or_create_device(env(), "Laptop", std::string("machine-1"));
        ASSERT_TRUE(device) << device.error();
        device_id = device->id;
        // The folder is created before it is registered as a storage.
        std::filesystem::create_directories(tmp_ / "storage");
        auto storage = tasks::add_storage(env(), dek_key(), "Target",
                                          rs::LocalFilesystemConfig{(tmp_ / "storage").string()});
        ASSERT_TRUE(storage) << storage.error();
        storage_id = storage->id;
    }

    // Makes a fresh copy of the key bytes for each call, so a task can take ownership of its key
    // while the fixture keeps its own.
    foundation::SecretArray<32> dek_key() const { return foundation::SecretArray<32>(dek.bytes()); }

    // Fills in the set-up's storage and device, so a test names only the source folder and, if it
    // matters, the rules. The cleanup type is the default one.
    bc::CreateBackupConfigUiRequest ui_request(std::string source,
                                               bc::BackupExclusionConfig rules = {}) const {
        return {storage_id, "Docs", device_id, std::move(source), bc::CleanupType{}, std::move(rules)};
    }

    domain::Dek dek = domain::Dek::generate().value();
    // Derived from `dek`, so it must stay declared after it. Records sealed with these keys open
    // only with keys derived from the same `dek`.
    domain::DerivedKeys keys = domain::DerivedKeys::derive(dek).value();
    foundation::Uuid device_id;
    foundation::Uuid storage_id;
};

// One preset and one glob, so that a round trip covers two kinds of entry. Two calls give equal
// values, which lets tests compare a listed record with a new call.
bc::BackupExclusionConfig some_rules() {
    bc::BackupExclusionConfig rules;
    rules.entries.push_back(bc::BackupExclusionEntry::preset(bc::BackupExclusionPreset::OsMetadata));
    rules.entries.push_back(bc::BackupExclusionEntry::glob("*.tmp"));
    return rules;
}

TEST_F(ConfigUseCaseTest, ACreatedConfigurationListsWithItsHomeFolderExpandedAndItsRulesOpened) {
    // Fixes HOME for the length of the test, so the expanded paths do not depend on the account
    // running it.
    const quillmere_testing::ScopedEnv home("HOME", "/home/ada");
    auto created = tasks::create_backup_config(env(), keys, ui_request("~/Docs", some_rules()));
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(events("Backup config created").at(0).field("config_id"), created->id.to_string());
    // An absolute path has to come back unchanged, while "~" alone becomes the home folder with no
    // slash added.
    auto plain = tasks::create_backup_config(env(), keys, ui_request("/srv/data"));
    auto bare = tasks::create_backup_config(env(), keys, ui_request("~"));
    ASSERT_TRUE(plain && bare);

    auto listed = tasks::list_backup_configs(env(), keys, "machine-1");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 3u);
    // Indexed by id, so the checks do not depend on the order in which the service lists the three
    // records.
    std::map<foundation::Uuid, bc::DecryptedBackupConfigWithRemoteStorage> by_id;
    for (auto& c : *listed) by_id[c.config_id] = c;
    EXPECT_EQ(by_id.at(created->id).source_directory, "/home/ada/Docs");
    EXPECT_EQ(by_id.at(created->id).exclusion_config, some_rules());
    EXPECT_EQ(by_id.at(plain->id).source_directory, "/srv/data");
    EXPECT_EQ(by_id.at(bare->id).source_directory, "/home/ada");
    const auto& one = by_id.at(created->id);
    EXPECT_EQ(one.storage_id, storage_id);
    EXPECT_EQ(one.local_device_id, device_id);
    EXPECT_EQ(one.physical_device_id, "machine-1");
    EXPECT_EQ(one.storage_type, rs::RemoteStorageType::LocalFilesystem);
    EXPECT_TRUE(one.is_active);
    EXPECT_EQ(events("Listed backup configs for device").at(0).field("count"), "3");

    auto all = tasks::list_all_backup_configs(env(), keys);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->size(), 3u);
    // Paths and rules never reach the log.
    EXPECT_THAT(all_log_lines(), ::testing::Not(::testing::HasSubstr("/home/ada")));
}

// No records is a success with an empty list, and it is still logged with a count of 0.
TEST_F(ConfigUseCaseTest, ADeviceWithoutConfigurationsListsNothing) {
    auto listed = tasks::list_backup_configs(env(), keys, "another-machine");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_THAT(*listed, IsEmpty());
    EXPECT_EQ(events("Listed backup configs for device").at(0).field("count"), "0");
}

TEST_F(ConfigUseCaseTest, ARecordThatDoesNotOpenFailsTheWholeList) {
    ASSERT_TRUE(tasks::create_backup_config(env(), keys, ui_request("/a")));
    // Keys from a freshly generated `Dek`, so the record sealed with them cannot be opened with
    // the fixture's keys.
    const domain::DerivedKeys other = domain::DerivedKeys::derive(domain::Dek::generate().value()).value();
    ASSERT_TRUE(tasks::create_backup_config(env(), other, ui_request("/b")));
    auto listed = tasks::list_backup_configs(env(), keys, "machine-1");
    // The first record would open on its own, yet the caller gets no partial list, just the error.
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().to_string(), "Internal error: Encryption failed");
    // The count was logged before anything was opened.
    EXPECT_EQ(events("Listed backup configs for device").at(0).field("count"), "2");
}

// Builds the sealed request by hand and calls the use case directly, because the creating task
// seals even an empty rule list and could not produce a record without one.
TEST_F(ConfigUseCaseTest, AConfigurationStoredWithoutRulesListsWithAnEmptyRuleList) {
    auto request = backup::backup_config::encrypt_create_config_request("/data", storage_id, "Docs",
                                                                        device_id, {}, {}, keys);
    ASSERT_TRUE(request);
    // The sealed rules and their nonce are removed together, as one is of no use without the
    // other.
    request->encrypted_exclusion_config.reset();
    request->exclusion_config_nonce.reset();
    ASSERT_TRUE(create_backup_config(env(), std::move(*request)));
    auto listed = tasks::list_all_backup_configs(env(), keys);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().source_directory, "/data");
    EXPECT_THAT(listed->front().exclusion_config.entries, IsEmpty());
}

TEST_F(ConfigUseCaseTest, RulesAreSealedAfreshOnEveryUpdateAndChangesPassTheServicesAnswerOn) {
    auto created = tasks::create_backup_config(env(), keys, ui_request("/a"));
    ASSERT_TRUE(created);
    const foundation::Uuid id = created->id;
    // Sends the same rules twice, to compare the two sealed texts further down.
    ASSERT_TRUE(tasks::update_backup_exclusions(env(), keys, id, some_rules()));
    auto updated = tasks::update_backup_exclusions(env(), keys, id, some_rules());
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->id, id);
    const auto sent = bodies("api/backup_config/update-exclusions");
    ASSERT_EQ(sent.size(), 2u);
    // Equal rules give different sealed texts, so the service cannot tell from them that nothing
    // changed.
    EXPECT_NE(sent[0]["encrypted_exclusion_config"], sent[1]["encrypted_exclusion_config"]);
    EXPECT_EQ(tasks::list_all_backup_configs(env(), keys).value().at(0).exclusion_config, some_rules());
    // An empty rule list is sealed and sent all the same.
    ASSERT_TRUE(tasks::update_backup_exclusions(env(), keys, id, {}));
    EXPECT_FALSE(
        bodies("api/backup_config/update-exclusions").back()["encrypted_exclusion_config"].is_null());

    // Toggling, renaming and cleanup changes involve no sealed field, so the use cases are called
    // directly, without keys.
    auto toggled = toggle_backup_config(env(), {id, false});
    ASSERT_TRUE(toggled) << toggled.error();
    EXPECT_FALSE(toggled->is_active);
    EXPECT_EQ(events("Backup config toggled").at(0).field("is_active"), "false");
    auto renamed = rename_backup_config(env(), {id, "Photos"});
    ASSERT_TRUE(renamed);
    EXPECT_EQ(events("Backup config renamed").at(0).field("display_name"), "Photos");
    auto cleanup = update_cleanup_type(env(), {id, bc::DaysAfterLastBackup{7}});
    ASSERT_TRUE(cleanup);
    EXPECT_EQ(cleanup->cleanup_type, bc::CleanupType(bc::DaysAfterLastBackup{7}));
    // Lists once more to show that the changes were stored and not merely echoed in the answers.
    const auto listed = tasks::list_all_backup_configs(env(), keys).value().at(0);
    EXPECT_FALSE(listed.is_active);
    EXPECT_EQ(listed.display_name, "Photos");

    // A random id that no configuration has; the service's refusal arrives as the application's
    // NotFound.
    auto unknown = toggle_backup_config(env(), {foundation::Uuid::new_v4(), true});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), AppError::Kind::NotFound);
}

TEST_F(ConfigUseCaseTest, TheComputersDeviceIsMadeOnceAndFoundAfterwards) {
    auto again = tasks::get_or_create_device(env(), "Laptop", std::string("machine-1"));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->id, device_id);
    EXPECT_FALSE(again->was_created);
    // Index 0 is the set-up's call, which created the device; index 1 is the repeated call above,
    // which found it.
    EXPECT_EQ(events("Device resolved").at(0).field("was_created"), "true");
    EXPECT_EQ(events("Device resolved").at(1).field("was_created"), "false");
    // Compares the whole body, so an added or missing field fails the test as well. The platform
    // is filled in by the task, not by the caller.
    EXPECT_EQ(bodies("api/local_device/get-or-create").back(),
              (nlohmann::json{
                  {"physical_device_id", "machine-1"}, {"display_name", "Laptop"}, {"platform", "linux"}}));

    // Without a machine identifier the service is still asked, with the empty text.
    auto anonymous = tasks::get_or_create_device(env(), "Laptop", std::nullopt);
    ASSERT_TRUE(anonymous) << anonymous.error();
    // The empty identifier is a key like others to the service: no device had it yet, so one is
    // created.
    EXPECT_TRUE(anonymous->was_created);
    EXPECT_EQ(bodies("api/local_device/get-or-create").back()["physical_device_id"], "");

    auto found = tasks::get_local_device(env(), "machine-1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, device_id);
    EXPECT_FALSE(tasks::get_local_device(env(), "unknown"));
    // Scripts the next answer for this path, so a device that does exist now fails to load. The
    // caller sees false for an unknown device and for a service error alike.
    standin().answer_next("api/local_device/get", 500, R"({"type":"Internal"})");
    EXPECT_FALSE(tasks::get_local_device(env(), "machine-1"));
}

TEST_F(ConfigUseCaseTest, DevicesOfThisPlatformResolveOnlyWhenThereIsExactlyOne) {
    // One "linux" device from set-up; a device of another platform does not count.
    ASSERT_TRUE(register_local_device(env(), {"mac-1", "Mac", "macos"}));
    auto one = tasks::resolve_mobile_device(env());
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->kind, tasks::DeviceResolution::Kind::Resolved);
    EXPECT_EQ(one->device_id(), device_id);

    auto second = register_local_device(env(), {"machine-2", std::nullopt, "linux"});
    ASSERT_TRUE(second) << second.error();
    // Index 0 is the "macos" device registered above. The set-up's device went through
    // get-or-create, which logs a different message.
    EXPECT_EQ(events("Local device registered").at(1).field("device_id"), second->id.to_string());
    auto third = register_local_device(env(), {"machine-3", "Desk", "linux"});
    ASSERT_TRUE(third);
    auto several = tasks::resolve_mobile_device(env());
    ASSERT_TRUE(several);
    EXPECT_EQ(several->kind, tasks::DeviceResolution::Kind::MultipleFound);
    // The three "linux" devices are machine-1, machine-2 and machine-3. With several candidates no
    // id is offered, so the choice is left to the caller.
    EXPECT_EQ(several->devices.size(), 3u);
    EXPECT_EQ(several->device_id(), std::nullopt);
    EXPECT_EQ(events("Listed devices by platform").back().field("count"), "3");

    auto all = list_all_devices(env());
    ASSERT_TRUE(all);
    // The three "linux" devices and the "macos" one; this listing has no platform filter.
    EXPECT_EQ(all->devices.size(), 4u);
    // Registering is not get-or-create: an identifier already in use is refused.
    auto duplicate = register_local_device(env(), {"machine-3", "Desk", "linux"});
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().kind(), AppError::Kind::Internal);  // the service's Conflict
}

// The set-up has already registered a "linux" device, so an empty listing has to be scripted for
// the next call.
TEST_F(ConfigUseCaseTest, NoDeviceOfThisPlatformResolvesToNone) {
    standin().answer_next("api/local_device/list-by-platform", 200, R"({"devices":[]})");
    auto none = tasks::resolve_mobile_device(env());
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->kind, tasks::DeviceResolution::Kind::NoneFound);
    EXPECT_EQ(none->device_id(), std::nullopt);
}

TEST_F(ConfigUseCaseTest, StoragesListWithTheirStatusAndWithoutSettings) {
    EXPECT_EQ(events("Remote storage registered").at(0).field("storage_type"), "LocalFilesystem");
    EXPECT_EQ(events("Remote storage registered").at(0).field("name"), "Target");
    // Changes the status through the port itself, so that the listing has something other than the
    // status after registration to show.
    ASSERT_TRUE(
        env().remote_storage_api.update_status({storage_id, rs::RemoteStorageStatus::AuthTokenExpired}));
    auto listed = list_remote_storages(env());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->list.size(), 1u);
    EXPECT_EQ(listed->list[0].id, storage_id);
    EXPECT_EQ(listed->list[0].status, rs::RemoteStorageStatus::AuthTokenExpired);
    EXPECT_EQ(events("Listed remote storages").back().field("count"), "1");
    // The sealed settings opened back to what was registered.
    auto record = env().remote_storage_api.get_by_id({storage_id});
    ASSERT_TRUE(record);
    EXPECT_EQ(
        quillmere_core::adapters::storage::open_storage_settings(record->storage.config, dek.bytes()).value(),
        rs::RemoteStorageConfig(rs::LocalFilesystemConfig{(tmp_ / "storage").string()}));
}

TEST_F(ConfigUseCaseTest, ALocationThatIsAlreadyAStorageIsNotRegisteredTwice) {
    // Taken after the set-up's own registration. An unchanged count later shows that the refusal
    // came before any create request was sent.
    const std::size_t before = calls("api/remote_storage/create");
    // The same folder, written another way.
    auto again = tasks::add_storage(env(), dek_key(), "Again",
                                    rs::LocalFilesystemConfig{(tmp_ / "storage" / "." / "").string()});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(),
              "Validation error: This storage location is already one of your storages: \"Target\"");
    EXPECT_EQ(calls("api/remote_storage/create"), before);
    // Reached through a link, it is still the same folder.
    std::filesystem::create_directory_symlink(tmp_ / "storage", tmp_ / "alias");
    auto linked =
        tasks::add_storage(env(), dek_key(), "Linked", rs::LocalFilesystemConfig{(tmp_ / "alias").string()});
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().kind(), AppError::Kind::Validation);
    EXPECT_EQ(calls("api/remote_storage/create"), before);
    // A folder that really is different is accepted, so the check does not simply refuse each
    // second local storage.
    std::filesystem::create_directories(tmp_ / "other");
    EXPECT_TRUE(
        tasks::add_storage(env(), dek_key(), "Other", rs::LocalFilesystemConfig{(tmp_ / "other").string()}));
}

// Works on plain settings, with no service or files. Each case pairs two settings with the
// expected answer.
TEST(StorageLocation, TwoSettingsNameOneLocationByWhereTheyPointNotByTheirCredentials) {
    // Compared with the next one, it differs in the host's letter case, the user, the password,
    // the closing slash and the fingerprint, yet both name one folder on one server.
    rs::SftpCredentials a{"Host.example", 22, "ada", rs::SftpPasswordAuth{"x"}, "/backups/", {}, "SHA256:1"};
    rs::SftpCredentials b{"host.example", 22, "bob", rs::SftpPasswordAuth{"y"}, "/backups", {}, std::nullopt};
    // Port 2222 against 22 on the same host counts as another location.
    rs::SftpCredentials other_port = b;
    other_port.port = 2222;
    rs::SftpCredentials padded = b;  // the adaptor trims the folder before using it
    padded.remote_root_path = " /backups ";
    // A folder below the other one is a location of its own; sharing a prefix is not enough.
    rs::SftpCredentials other_folder = b;
    other_folder.remote_root_path = "/backups/old";
    // These two share "user-1" and differ in other credentials, so they count as one location.
    rs::OneDriveCredentials d1{"c", "t", "r", std::string("user-1"), std::nullopt};
    rs::OneDriveCredentials d2{"c2", "t", "r2", std::string("user-1"), std::nullopt};
    // Without a user there is nothing to tell the account by, so even a comparison with itself
    // gives false and no duplicate is claimed.
    rs::OneDriveCredentials unknown{"c", "t", "r", std::nullopt, std::nullopt};
    struct Case {
        rs::RemoteStorageConfig left, right;
        bool same;
    };
    // The S3 pairs show that the bucket decides: "b" matches "b" across keys and regions, while
    // "b" and "c" differ under the same keys. The last pair uses the text "/x" on both sides but
    // for different storage types, which are not compared with each other.
    const std::vector<Case> cases = {
        {rs::S3Credentials{"k1", "s1", "us-east-1", "b"}, rs::S3Credentials{"k2", "s2", "eu-west-1", "b"},
         true},
        {rs::S3Credentials{"k", "s", "us-east-1", "b"}, rs::S3Credentials{"k", "s", "us-east-1", "c"}, false},
        {a, b, true},
        {a, other_port, false},
        {a, padded, true},
        {a, other_folder, false},
        {d1, d2, true},
        {unknown, unknown, false},
        {rs::LocalFilesystemConfig{"/x/y/"}, rs::LocalFilesystemConfig{"/x/./y"}, true},
        {rs::LocalFilesystemConfig{"/x"}, rs::S3Credentials{"k", "s", "r", "/x"}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Adds the index to a failure message, as the table's rows have no names of their own.
        SCOPED_TRACE(i);
        EXPECT_EQ(tasks::same_storage_location(cases[i].left, cases[i].right), cases[i].same);
    }
}

}  // namespace
}  // namespace quillmere_core::applications::config
