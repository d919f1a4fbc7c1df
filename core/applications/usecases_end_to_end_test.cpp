// The flows a person starts from the interface, run through the use cases and the real HTTP clients
// against the service stand-in, with a real local folder as the storage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/applications/backup/backup_job.hpp"
#include "core/applications/backup/browse.hpp"
#include "core/applications/config/tasks.hpp"
#include "core/applications/gc/application.hpp"
#include "core/applications/restore/restore_run.hpp"
#include "core/applications/user/application.hpp"
#include "core/domain/dek.hpp"
#include "core/domain/metadata_crypto.hpp"
#include "foundation/encoding/encoding.hpp"
#include "foundation/json/codec.hpp"
#include "testing/backed_up_files.hpp"
#include "testing/backup_fixture.hpp"
#include "testing/scoped_env.hpp"
#include "testing/standin_env.hpp"

namespace quillmere_core::applications {
namespace {

namespace stdfs = std::filesystem;
namespace rs = api_types::remote_storage;
namespace rfv = api_types::remote_file_version;
using api_types::encrypted_dek::DekKeyType;
using Bytes = std::vector<std::uint8_t>;
using FileMap = std::map<std::string, Bytes>;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr const char* kAccountPassword = "account password";
constexpr const char* kEncryptionPassword = "encryption password";

// Creates the parent folders first, so a nested name such as "keep/one" can be written into a
// source folder that does not exist yet.
void put(const stdfs::path& path, const Bytes& bytes) {
    stdfs::create_directories(path.parent_path());
    quillmere_testing::write_file(path, bytes);
}

// Shared state for the flows. The set-up fills the ids and, through unlock, the data key and the
// keys derived from it; the backup, listing and restore helpers read these optionals without
// checking them, so they may run only after a successful unlock. The helpers that use ASSERT
// return early from themselves alone, which is why the tests look at HasFatalFailure after calling
// them.
class UseCasesEndToEnd : public quillmere_testing::StandinTest {
  protected:
    // Sign up, sign in, set up encryption and unlock it, identify the computer, register a folder as
    // storage and create a configuration over "~/Documents".
    void set_up_account() {
        ASSERT_TRUE(user::create_user(env(), {"Ada", "ada@example.com", kAccountPassword}));
        standin().confirm_address("ada@example.com");
        auto login = user::login(env(), {"ada@example.com", kAccountPassword});
        ASSERT_TRUE(login) << login.error();
        // Holds only because no data key has been uploaded yet; the check has to come before
        // update_dek.
        EXPECT_TRUE(login->encryption_setup_required);
        user_id = login->user_id;

        const domain::Dek made = domain::Dek::generate().value();
        ASSERT_TRUE(user::update_dek(env(), made, kEncryptionPassword, DekKeyType::Password));
        // Opens the key by way of the service instead of keeping the generated one, so the
        // comparison below proves that the copy stored under the password yields the same key.
        unlock(kEncryptionPassword);
        ASSERT_TRUE(*dek == made);

        auto device = config::tasks::get_or_create_device(env(), "Laptop", std::string("machine-e2e"));
        ASSERT_TRUE(device) << device.error();
        device_id = device->id;
        stdfs::create_directories(storage_root);
        auto storage = config::tasks::add_storage(env(), data_key(), "Folder",
                                                  rs::LocalFilesystemConfig{storage_root.string()});
        ASSERT_TRUE(storage) << storage.error();
        storage_id = storage->id;

        auto created = config::tasks::create_backup_config(
            env(), *keys, {storage_id, "Documents", device_id, "~/Documents", {}, {}});
        ASSERT_TRUE(created) << created.error();
        config_id = created->id;
        auto listed = config::tasks::list_backup_configs(env(), *keys, "machine-e2e");
        ASSERT_TRUE(listed) << listed.error();
        ASSERT_EQ(listed->size(), 1u);
        // The configuration was created with "~/Documents"; getting the full path back shows that
        // the tilde was resolved against the HOME this fixture sets.
        ASSERT_EQ(listed->front().source_directory, source.string());
    }

    // Replaces the data key and the derived keys together. They must change as a pair, since names
    // are read with the derived keys while backup, collection and restore also take the data key
    // itself.
    void unlock(const std::string& password) {
        auto opened = user::unlock_dek(env(), password, DekKeyType::Password);
        ASSERT_TRUE(opened) << opened.error();
        dek.emplace(std::move(*opened));
        keys.emplace(domain::DerivedKeys::derive(*dek).value());
    }

    foundation::SecretArray<32> data_key() const { return foundation::SecretArray<32>(dek->bytes()); }

    // Judges a run by its last result alone: anything but CleanupCompleted at the end fails.
    // Results in between are not looked at, so a file that was left out shows up later, when a
    // test compares the listing or the restored tree.
    void back_up() {
        auto receiver = backup::start_backup(env().clone_env(), data_key(), *keys, device_id, config_id);
        const auto results = quillmere_testing::drain(receiver);
        ASSERT_FALSE(results.empty());
        ASSERT_EQ(quillmere_testing::result_name(results.back()), "CleanupCompleted");
    }

    // The small page size makes the cursor matter: five files need three pages of 2, 2 and 1.
    std::vector<rfv::BackedUpFile> listed_files() {
        return quillmere_testing::every_backed_up_file(env(), *keys, config_id, 2);
    }

    // The object keys of a version's chunks.
    std::set<std::string> chunk_keys(const foundation::Uuid& version_id) {
        std::set<std::string> out;
        auto chunks = static_cast<const ports::api::ChunkApiPort&>(env().chunk_api)
                          .get_chunks_for_version({version_id});
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. On an error the set comes back empty and the test is marked as failed.
        EXPECT_TRUE(chunks) << chunks.error();
        if (chunks)
            for (const auto& c : chunks->chunks) out.insert(c.storage_meta.object_store().key);
        return out;
    }

    // The storage is a plain folder, so the path of each file below its root can be compared
    // directly with the object keys the service holds.
    std::set<std::string> stored_keys() const {
        std::set<std::string> out;
        for (const auto& [path, bytes] : quillmere_testing::read_tree(storage_root)) out.insert(path);
        return out;
    }

    // Takes the selections by value and moves them into the run, so the caller's list stays
    // usable. Paths below `into` match those below the source folder, which lets a test compare
    // the two trees directly.
    std::vector<api_types::restore::RestoreResult> restore(
        std::vector<restore::RestoreFileSelection> selections, const stdfs::path& into) {
        auto receiver =
            restore::start_restore(env().clone_env(), dek->bytes(), config_id, std::move(selections),
                                   api_types::restore_job::CustomPath{into.string()},
                                   api_types::restore_job::OverwriteBehavior::Overwrite);
        return quillmere_testing::drain(receiver);
    }

    // Declaration order matters here: `source` and `home_scope` are initialised from `home`, so it
    // has to come first. HOME is redirected before the test body runs, which keeps "~" away from
    // the real home folder.
    stdfs::path home = tmp_ / "home";
    stdfs::path source = home / "Documents";
    stdfs::path storage_root = tmp_ / "storage";
    quillmere_testing::ScopedEnv home_scope{"HOME", home.string()};
    std::optional<domain::Dek> dek;
    std::optional<domain::DerivedKeys> keys;
    foundation::Uuid user_id, device_id, storage_id, config_id;
};

// Follows chunks through their whole life: two backups, two versions put in the bin, a collection,
// and a restore of what remains. The file contents are chosen so that one binned chunk is still
// needed by a file that stays.
TEST_F(UseCasesEndToEnd, BackUpBrowseBinCollectAndRestoreWhatIsLeft) {
    const Bytes whole_file = quillmere_testing::noise_bytes(2 * kMiB + 9, 2);
    // Both files begin with the same 2,097,152 bytes and differ only in their tails, of 9 and 50
    // bytes. Collecting one must therefore leave the shared part for the other.
    Bytes sharing(whole_file.begin(), whole_file.begin() + 2 * kMiB);  // the same first chunk
    const Bytes tail = quillmere_testing::noise_bytes(50, 5);
    sharing.insert(sharing.end(), tail.begin(), tail.end());
    FileMap files = {
        {"keep/one", quillmere_testing::noise_bytes(3 * kMiB + 5, 1)},
        {"keep/empty", {}},
        {"binned/whole", whole_file},
        {"changed", quillmere_testing::noise_bytes(1000, 3)},
        {"shares-a-chunk", sharing},
    };
    for (const auto& [path, bytes] : files) put(source / path, bytes);
    set_up_account();
    if (HasFatalFailure()) return;
    back_up();
    if (HasFatalFailure()) return;
    // Another seed and another length, so the second version has no content in common with the
    // first and the first version's chunk is free to go once that version is collected.
    const Bytes changed_v2 = quillmere_testing::noise_bytes(1500, 4);
    put(source / "changed", changed_v2);
    back_up();
    if (HasFatalFailure()) return;

    // Every file lists with its plain path, over pages of two.
    const auto listed = listed_files();
    ASSERT_THAT(listed, SizeIs(files.size()));
    std::map<std::string, rfv::BackedUpFile> by_path;
    // Listed paths are absolute; making them relative to the source folder gives the same names as
    // the keys of `files`.
    for (const auto& f : listed) by_path[stdfs::path(f.path).lexically_relative(source).string()] = f;
    for (const auto& [path, bytes] : files) ASSERT_TRUE(by_path.contains(path)) << path;
    ASSERT_THAT(by_path.at("changed").versions, SizeIs(2));
    EXPECT_EQ(bodies("api/remote_file_version/list_backed_up_files").front()["cursor"], nullptr);

    // To the bin: the whole of one file, and the first version of another.
    const auto& whole = by_path.at("binned/whole").versions.at(0);
    // Looks the version up by number instead of relying on the order in which versions are listed.
    // The size check above makes sure there are two to search.
    const auto old_changed =
        *std::find_if(by_path.at("changed").versions.begin(), by_path.at("changed").versions.end(),
                      [](const auto& v) { return v.version == 1; });
    // The chunk lists have to be read now, because the service no longer answers for a version
    // after its collection. The two versions name three keys: the shared chunk, the 9-byte tail
    // and the old content of "changed". The shared one is also in `kept`, through
    // "shares-a-chunk", which leaves two orphans.
    std::set<std::string> doomed = chunk_keys(whole.version_id);
    for (const auto& k : chunk_keys(old_changed.version_id)) doomed.insert(k);
    std::set<std::string> kept;
    for (const auto& [path, f] : by_path)
        for (const auto& v : f.versions)
            if (v.version_id != whole.version_id && v.version_id != old_changed.version_id)
                for (const auto& k : chunk_keys(v.version_id)) kept.insert(k);
    std::set<std::string> orphaned;
    for (const auto& k : doomed)
        if (!kept.contains(k)) orphaned.insert(k);
    ASSERT_EQ(orphaned.size(), 2u);  // the binned file's second chunk and the old version's only one
    // Proves the objects exist before the collection; without this, their absence afterwards would
    // say nothing.
    for (const auto& k : orphaned) ASSERT_TRUE(stored_keys().contains(k));

    ASSERT_TRUE(env().remote_file_version_api.move_to_bin({whole.version_id}));
    ASSERT_TRUE(env().remote_file_version_api.move_to_bin({old_changed.version_id}));
    auto bin = backup::list_bin_versions(env(), *keys, config_id);
    ASSERT_TRUE(bin) << bin.error();
    ASSERT_THAT(bin->files, SizeIs(2));
    for (const auto& f : bin->files) EXPECT_TRUE(f.path.starts_with(source.string())) << f.path;

    // Within the retention period nothing goes; after it, the binned versions' own chunks do.
    ASSERT_TRUE(gc::update_retention_settings(env(), 7));
    auto early = gc::run_gc(env(), data_key());
    ASSERT_TRUE(early) << early.error();
    EXPECT_EQ(early->versions_deleted, 0u);
    standin().advance_clock(8 * 86400);
    auto collected = gc::run_gc(env(), data_key());
    ASSERT_TRUE(collected) << collected.error();
    EXPECT_EQ(collected->versions_deleted, 2u);
    // Two, although the deleted versions referred to three chunks: the shared one is still in use
    // and must not be counted or removed.
    EXPECT_EQ(collected->chunks_deleted, 2u);
    const auto now_stored = stored_keys();
    for (const auto& k : orphaned) EXPECT_FALSE(now_stored.contains(k)) << k;
    for (const auto& k : kept) EXPECT_TRUE(now_stored.contains(k)) << k;
    // Gone from the catalogue too: the versions, their chunk lists and the bin.
    auto gone = static_cast<const ports::api::ChunkApiPort&>(env().chunk_api)
                    .get_chunks_for_version({whole.version_id});
    EXPECT_FALSE(gone);
    EXPECT_THAT(backup::list_bin_versions(env(), *keys, config_id).value().files, IsEmpty());
    // The record of the run outlives what it removed and still lists both versions.
    auto detail = gc::get_gc_run_detail(env(), collected->gc_run_id);
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_THAT(detail->versions, SizeIs(2));

    // Every version not in the bin restores byte for byte.
    std::vector<restore::RestoreFileSelection> selections;
    // Listed afresh after the collection, so the selection holds what the service still offers and
    // not the versions remembered from before.
    for (const auto& f : listed_files())
        for (const auto& v : f.versions)
            selections.push_back({v.version_id, f.path, v.size, static_cast<std::int32_t>(v.version)});
    ASSERT_THAT(selections,
                SizeIs(files.size() - 1));  // binned/whole is gone, "changed" has one version left
    const auto into = tmp_ / "restored";
    const auto results = restore(selections, into);
    ASSERT_FALSE(results.empty());
    ASSERT_TRUE(std::holds_alternative<api_types::restore::Completed>(results.back()))
        << foundation::json::to_json_text(results.back());
    FileMap expected = files;
    expected.erase("binned/whole");
    // "changed" must come back with its 1,500-byte second version, since the 1,000-byte first one
    // was collected.
    expected["changed"] = changed_v2;
    EXPECT_EQ(quillmere_testing::read_tree(into), expected);

    // No secret went to the log on the way.
    const std::string lines = all_log_lines();
    for (const char* secret : {kAccountPassword, kEncryptionPassword})
        EXPECT_THAT(lines, ::testing::Not(::testing::HasSubstr(secret)));
    // The data key is raw bytes, so the log is searched for its hexadecimal text.
    EXPECT_THAT(lines, ::testing::Not(::testing::HasSubstr(foundation::encoding::hex_encode(dek->bytes()))));
}

// Password and recovery text are separate ways to open one data key. Changing either must leave
// the key as it is, and the test shows this by reading the same file path again after each step.
TEST_F(UseCasesEndToEnd, ChangedPasswordAndRecoveryKeyBothOpenTheSameData) {
    put(source / "note", quillmere_testing::noise_bytes(100, 9));
    set_up_account();
    if (HasFatalFailure()) return;
    back_up();
    if (HasFatalFailure()) return;
    const std::string first_path = listed_files().at(0).path;

    // Works from the open data key and does not ask for the old password. The next line checks
    // that the old password stops opening the key.
    ASSERT_TRUE(user::change_password(env(), *dek, "a new encryption password"));
    EXPECT_FALSE(user::unlock_dek(env(), kEncryptionPassword, DekKeyType::Password));
    unlock("a new encryption password");
    EXPECT_EQ(listed_files().at(0).path, first_path);

    auto recovery = user::generate_recovery_key(env(), *dek);
    ASSERT_TRUE(recovery) << recovery.error();
    // The password is forgotten: a fresh start, signed in again, opens the key with the recovery text.
    env_ =
        std::make_unique<app_env::AppEnv>(*foundation::url::Url::parse(standin().url()), env().local_index);
    ASSERT_TRUE(user::login(env(), {"ada@example.com", kAccountPassword}));
    // Dropping both values makes sure that whatever is read below was opened with the recovered
    // key and not with one left in memory.
    dek.reset();
    keys.reset();
    auto opened = user::unlock_with_recovery_key(env(), *recovery);
    ASSERT_TRUE(opened) << opened.error();
    dek.emplace(std::move(*opened));
    keys.emplace(domain::DerivedKeys::derive(*dek).value());
    EXPECT_EQ(listed_files().at(0).path, first_path);
    auto configs = config::tasks::list_all_backup_configs(env(), *keys);
    ASSERT_TRUE(configs) << configs.error();
    EXPECT_EQ(configs->at(0).source_directory, source.string());
    // A new password set after the recovery opens the same key again.
    ASSERT_TRUE(user::change_password(env(), *dek, "after recovery"));
    auto again = user::unlock_dek(env(), "after recovery", DekKeyType::Password);
    ASSERT_TRUE(again);
    // Compares with the key obtained through the recovery text, closing the circle from recovery
    // to new password and back to the same key.
    EXPECT_TRUE(*again == *dek);
    // Searches for 30 characters from inside the recovery text, so a log line holding the text
    // without its first characters would be caught as well.
    EXPECT_THAT(all_log_lines(), ::testing::Not(::testing::HasSubstr(recovery->substr(5, 30))));
}

// Checks the request a page sends and how its answer is treated: default limit, a name that cannot
// be opened, and an empty page whose paging fields must survive.
TEST_F(UseCasesEndToEnd, BrowsingAsksForFiftyByDefaultAndFailsAWholePageOverANameThatDoesNotOpen) {
    put(source / "a", Bytes{1});
    put(source / "b", Bytes{2});
    set_up_account();
    if (HasFatalFailure()) return;
    back_up();
    if (HasFatalFailure()) return;

    auto page = backup::list_backed_up_files(env(), *keys, config_id, std::nullopt);
    ASSERT_TRUE(page) << page.error();
    // Compares the whole body, so an extra or missing field fails too. No limit was passed, hence
    // 50, and an absent cursor is sent as null rather than left out.
    EXPECT_EQ(
        bodies("api/remote_file_version/list_backed_up_files").back(),
        (nlohmann::json{{"backup_config_id", config_id.to_string()}, {"cursor", nullptr}, {"limit", 50}}));
    EXPECT_THAT(page->files, SizeIs(2));
    EXPECT_EQ(events("Listed backed up files (page)").back().field("files"), "2");
    EXPECT_THAT(backup::list_bin_versions(env(), *keys, config_id).value().files, IsEmpty());

    // The same page, its last name sealed under another key.
    auto json = nlohmann::json::parse(foundation::json::to_json_text(*page));
    const auto other = domain::DerivedKeys::derive(domain::Dek::generate().value()).value();
    auto sealed =
        domain::metadata_crypto::encrypt_file_path("/x", other.metadata_key.bytes(), other.index_key.bytes())
            .value();
    json["files"].back()["encrypted_name"] = sealed.ciphertext;
    // The nonce is replaced along with the ciphertext, so the pair is consistent and the foreign
    // key alone keeps the name from opening.
    json["files"].back()["name_nonce"] = sealed.nonce;
    standin().answer_next("api/remote_file_version/list_backed_up_files", 200, json.dump());
    auto broken = backup::list_backed_up_files(env(), *keys, config_id, std::nullopt);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().to_string(), "Internal error: Encryption failed");

    // An empty page comes back as it came.
    standin().answer_next("api/remote_file_version/list_backed_up_files", 200,
                          R"({"files":[],"has_more":true,"next_cursor":[1,2],"total_files":7})");
    // A limit of 0 is an explicit value: the last check of this test finds 0 in the request, not
    // the default of 50.
    auto empty = backup::list_backed_up_files(env(), *keys, config_id, Bytes{9}, 0);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->has_more);
    EXPECT_EQ(empty->next_cursor, (Bytes{1, 2}));
    // The total of 7 comes from the service's answer and is not recounted from the files on the
    // page, of which there are none.
    EXPECT_EQ(empty->total_files, 7);
    EXPECT_EQ(events("Listed backed up files (page)").back().field("files"), "0");
    EXPECT_EQ(bodies("api/remote_file_version/list_backed_up_files").back()["limit"], 0);
}

}  // namespace
}  // namespace quillmere_core::applications
