// The storage set-up commands through the dispatcher, with JSON arguments, against the service
// stand-in and the real peers that scripts/test starts (radosgw for S3, OpenSSH for SFTP).
#include "shell/commands/storage_commands.hpp"

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/adapters/storage/storage_factory.hpp"
#include "core/applications/backup/backup_config/backup_config.hpp"
#include "core/applications/backup/backup_job.hpp"
#include "core/applications/restore/restore_run.hpp"
#include "core/domain/dek.hpp"
#include "core/domain/metadata_crypto.hpp"
#include "foundation/json/codec.hpp"
#include "shell/app_handle.hpp"
#include "shell/dispatcher/dispatcher.hpp"
#include "testing/backup_fixture.hpp"
#include "testing/fixtures.hpp"
#include "testing/peers/sftp_peer.hpp"
#include "testing/scoped_env.hpp"
#include "testing/standin_env.hpp"

namespace shell::commands {
namespace {

namespace fs = std::filesystem;
namespace rs = api_types::remote_storage;
using nlohmann::json;
using quillmere_core::adapters::storage::open_storage_settings;

// A variable that is set but empty counts as unset, so an empty QM_S3_ENDPOINT leaves the default
// endpoint in place and skips the S3 peer test. The pointer refers to the environment's own
// memory, so callers copy the text or use it before the environment changes.
const char* env_text(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// Failed answers are compared as text. nlohmann::json sorts its keys, so "code" comes before
// "message", and a command that wrote them the other way round would not match.
std::string error_json(std::string_view code, std::string_view message) {
    return json{{"code", code}, {"message", message}}.dump();
}

// Gives each test its own service environment, keys, app state and dispatcher. Encryption starts
// locked: a test calls unlock(), or sets a single key, when the command needs one. Commands go in
// through call() and come back as an Answer, while calls(), bodies() and events() show what
// reached the service and the log.
class StorageCommandsTest : public quillmere_testing::StandinTest {
  protected:
    // The base set-up comes first because env() is used below. The commands are put into table_
    // before the dispatcher is built from it, and the state has to exist before its raw pointer is
    // handed over.
    void SetUp() override {
        StandinTest::SetUp();
        sign_in();
        state_ = std::make_unique<state::AppState>(env().clone_env());
        StorageCommandOptions options;
        if (const char* endpoint = env_text("QM_S3_ENDPOINT")) options.s3_endpoint = endpoint;
        register_storage(table_, options);
        dispatcher_ = std::make_unique<dispatcher::Dispatcher>(table_, tasks_, state_.get(), handle_);
    }

    // Runs before the members are destroyed, so a command body still at work on tasks_ does not
    // outlive the state and handle it uses.
    void TearDown() override { tasks_.wait_idle(); }

    // Turns the callback style of the dispatcher into a plain return value: the callback fulfils a
    // promise and the caller blocks on its future until then. The promise is shared because the
    // callback may be copied and may run on another thread. A command has to answer exactly once,
    // as a second set_value throws std::future_error.
    models::Answer call(const std::string& name, json args) {
        auto answered = std::make_shared<std::promise<models::Answer>>();
        auto future = answered->get_future();
        dispatcher::Invocation invocation{
            name, std::move(args), [answered](models::Answer a) { answered->set_value(std::move(a)); }};
        EXPECT_TRUE(dispatcher_->dispatch_command(invocation));
        return future.get();
    }
    // Takes the inner object as JSON text and wraps it under "request". A string literal picks
    // this overload because turning an array into a pointer ranks above the user-defined
    // conversion to json.
    models::Answer call(const std::string& name, const char* request) {
        return call(name, json{{"request", json::parse(request)}});
    }

    // Sets both the data key and the keys derived from it. They come from the same dek_, so a test
    // can open with dek_ and keys_ whatever the commands sealed. Setting only one of them gives
    // the half-unlocked state that the set-up test needs.
    void unlock() {
        state_->data_key->set(state::DataKey(dek_.bytes()));
        state_->derived_keys->set(keys_);
    }

    // The new storage's id from a successful answer.
    static foundation::Uuid id_of(const models::Answer& answer) {
        // EXPECT_ is used because ASSERT_ can't return from a function with a result. After a
        // failed answer the at("id") below throws, since an error holds only a code and a message,
        // and that ends the test.
        EXPECT_TRUE(answer.ok) << answer.json;
        return *foundation::Uuid::parse(json::parse(answer.json).at("id").get<std::string>());
    }

    // The settings as sealed at the service, opened again and written as JSON.
    std::string sealed_settings(const foundation::Uuid& id) {
        auto record = env().remote_storage_api.get_by_id({id});
        EXPECT_TRUE(record) << record.error();
        auto opened = open_storage_settings(record->storage.config, dek_.bytes());
        EXPECT_TRUE(opened) << opened.error();
        return foundation::json::to_json_text(*opened);
    }

    json add_local_args(const std::string& name, const fs::path& root) {
        return {{"request", {{"storage_name", name}, {"root_path", root.string()}}}};
    }

    // A fresh key for each test. keys_ is derived from it in its own initializer, so dek_ has to
    // stay declared first.
    quillmere_core::domain::Dek dek_ = quillmere_core::domain::Dek::generate().value();
    quillmere_core::domain::DerivedKeys keys_ = quillmere_core::domain::DerivedKeys::derive(dek_).value();
    std::unique_ptr<state::AppState> state_;
    dispatcher::CommandTable table_ = dispatcher::CommandTable::program();
    // page_, hub_ and handle_ are each built from the one before, so their order matters for
    // construction and, reversed, for destruction.
    events::RecordingTarget page_;
    events::EventHub hub_{page_};
    AppHandle handle_{hub_};
    dispatcher::ThreadTasks tasks_;
    // Built in SetUp because it needs state_. Declared last, it is destroyed first, while the
    // table, tasks, handle and state it was given still exist.
    std::unique_ptr<dispatcher::Dispatcher> dispatcher_;
};

// ---- registration and S3 ----

TEST_F(StorageCommandsTest, S3StorageIsSealedWithTheDataKeyAndItsBucketIsNotRegisteredTwice) {
    // The same request is sent twice, first locked and then unlocked, so the missing key is the
    // only possible cause of the first refusal.
    const char* add = R"({"storage_name": "Target", "s3_access_key": "AKIA1", "s3_secret": "s3cr3t",
                          "s3_region": "eu-west-1", "s3_bucket": "bucket-1"})";
    EXPECT_EQ(call("add_remote_storage", add),
              (models::Answer{false, error_json("internal",
                                                "Encryption not unlocked. Please enter your "
                                                "encryption password first.")}));
    // The refusal has to come before any request to the service, otherwise a storage without
    // usable settings would be registered.
    EXPECT_EQ(calls("api/remote_storage/create"), 0u);

    unlock();
    const auto id = id_of(call("add_remote_storage", add));
    // The "s3_" prefixes of the request are gone and the settings sit under the name of their
    // kind, "Aws". This is the stored format, so a changed field name would show up here.
    EXPECT_EQ(sealed_settings(id),
              R"({"Aws":{"access_key":"AKIA1","secret":"s3cr3t","region":"eu-west-1","bucket":"bucket-1"}})");
    // Only the locked call has failed so far, and being locked is logged as an expected state,
    // which makes one event. The log search below covers the refused and the successful call
    // alike, as both carried the secret.
    EXPECT_TRUE(events("Command skipped (expected state)").size() == 1u);
    EXPECT_EQ(all_log_lines().find("s3cr3t"), std::string::npos);

    // Other credentials over the same bucket would be a second catalogue over the same objects.
    const auto again = call("add_remote_storage", R"({"storage_name": "Again", "s3_access_key": "AKIA2",
        "s3_secret": "other", "s3_region": "us-east-1", "s3_bucket": "bucket-1"})");
    // Name, access key, secret and region all differ from the first request and only "bucket-1" is
    // the same, so the bucket alone decides here. The message gives the name of the storage that
    // already holds it.
    EXPECT_EQ(again, (models::Answer{false, error_json("validation",
                                                       "This storage location is already one of "
                                                       "your storages: \"Target\"")}));
    EXPECT_EQ(calls("api/remote_storage/create"), 1u);

    // The list shows name and kind but leaves out the config, so even the sealed settings do not
    // travel to the caller.
    const auto listed = call("list_remote_storages", json::object());
    ASSERT_TRUE(listed.ok) << listed.json;
    const auto list = json::parse(listed.json).at("list");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("name"), "Target");
    EXPECT_EQ(list[0].at("storage_type"), "Aws");
    EXPECT_FALSE(list[0].contains("config"));
}

TEST_F(StorageCommandsTest,
       CompleteSetupExpandsTheHomeFolderAndKeepsTheStorageWhenOnlyDerivedKeysAreMissing) {
    // HOME is replaced for the length of this test, so that "~/Docs" has a known expansion. The
    // test creates neither the home folder nor Docs, and set-up succeeds all the same.
    quillmere_testing::ScopedEnv home("HOME", (tmp_ / "home").string());
    auto made = env().local_device_api.create({"machine-1", "Laptop", "linux"});
    ASSERT_TRUE(made) << made.error();
    const std::string device = made->id.to_string();
    const auto request = [&](const std::string& bucket) {
        return json{{"request",
                     {{"storage_name", "S3"},
                      {"s3_access_key", "k"},
                      {"s3_secret", "s"},
                      {"s3_region", "r"},
                      {"s3_bucket", bucket},
                      {"source_directory", "~/Docs"},
                      {"local_device_id", device}}}};
    };
    // Registering the storage needs the data key, and the backup config after it needs the derived
    // keys. With only the first one set, the command fails between its two steps.
    state_->data_key->set(state::DataKey(dek_.bytes()));
    EXPECT_EQ(call("complete_storage_setup", request("b1")),
              (models::Answer{false, error_json("internal", "Encryption not unlocked.")}));
    // Nothing is rolled back: one storage has been created and no backup config. A caller that
    // tries again has to expect the storage of the failed attempt to exist.
    EXPECT_EQ(calls("api/remote_storage/create"), 1u);  // the storage stays registered
    EXPECT_EQ(calls("api/backup_config/create"), 0u);

    unlock();
    // Uses a second bucket, because "b1" is still registered from the failed attempt and would now
    // be refused as a known location.
    const auto done = call("complete_storage_setup", request("b2"));
    ASSERT_TRUE(done.ok) << done.json;
    const auto answer = json::parse(done.json);
    ASSERT_EQ(answer.size(), 2u);
    // The order of the two fields is checked on the raw text, since parsing into json sorts the
    // keys and would hide it.
    EXPECT_TRUE(done.json.starts_with(R"({"storage_id":)")) << done.json;
    // The first attempt sent no backup config, so entry 0 belongs to this call. The display name
    // and cleanup type were not in the request: they are the defaults that the command fills in.
    const auto sent = bodies("api/backup_config/create").at(0);
    EXPECT_EQ(sent.at("storage_id"), answer.at("storage_id"));
    EXPECT_EQ(sent.at("display_name"), "Default Backup");
    EXPECT_EQ(sent.at("local_device_id"), device);
    EXPECT_EQ(sent.at("cleanup_type"), "NoCleanup");
    // The source folder reaches the service only as ciphertext and nonce, so the test opens it
    // with the metadata key. With HOME at <tmp>/home, "~/Docs" has to come out as <tmp>/home/Docs,
    // which shows that the expansion happens before the encryption.
    auto path = quillmere_core::domain::metadata_crypto::decrypt_file_path(
        {sent.at("encrypted_source_dir").get<std::vector<std::uint8_t>>(),
         sent.at("source_dir_nonce").get<std::vector<std::uint8_t>>(),
         {}},
        keys_.metadata_key.bytes());
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, (tmp_ / "home").string() + "/Docs");
    // Logged once per call at the start, so the attempt that failed halfway counts too: two calls,
    // two events.
    EXPECT_EQ(events("Starting storage setup: S3").size(), 2u);
}

// This command receives settings that are already sealed. It has to open them to compare
// locations, yet passes on the sealed form it was given.
TEST_F(StorageCommandsTest, SealedSettingsAreForwardedUnchangedUnlessTheyNameAKnownLocation) {
    // Plays the part of another client holding the same data key: settings to JSON text, encrypted
    // with AES-GCM, then base64 in the shape of the "config" field. The span only points into
    // text, which therefore has to live until encrypt returns.
    const auto sealed = [&](const rs::RemoteStorageConfig& settings) {
        const std::string text = foundation::json::to_json_text(settings);
        auto encryptor = quillmere_core::adapters::AesGcmEncryptor::create(dek_.bytes()).value();
        auto data =
            encryptor.encrypt(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
                .value();
        return json::parse(foundation::json::to_json_text(quillmere_core::model::to_base64(std::move(data))));
    };
    fs::create_directories(tmp_ / "store");
    const json request = {{"name", "Made elsewhere"},
                          {"storage_type", "LocalFilesystem"},
                          {"config", sealed(rs::LocalFilesystemConfig{(tmp_ / "store").string()})}};
    EXPECT_FALSE(
        call("register_remote_storage", json{{"request", request}}).ok);  // locked: nothing to compare with
    EXPECT_EQ(calls("api/remote_storage/create"), 0u);

    unlock();
    id_of(call("register_remote_storage", json{{"request", request}}));
    // The whole body is compared, so a config encrypted again under a new nonce, or a field added
    // on the way, would fail here.
    EXPECT_EQ(bodies("api/remote_storage/create").at(0), request);

    json second = request;
    second["name"] = "Second";
    // Appending an empty path adds a trailing slash: <tmp>/store/ against <tmp>/store. The name
    // and the settings text differ while the folder is the same, so the match has to be made on
    // the opened and normalised path.
    second["config"] = sealed(rs::LocalFilesystemConfig{(tmp_ / "store" / "").string()});
    EXPECT_EQ(call("register_remote_storage", json{{"request", second}}),
              (models::Answer{false, error_json("validation",
                                                "This storage location is already one of your "
                                                "storages: \"Made elsewhere\"")}));
    EXPECT_EQ(calls("api/remote_storage/create"), 1u);
}

TEST_F(StorageCommandsTest, S3ConnectionTestOnlyAsksForTheProbeAndReportsRefusedCredentials) {
    const char* endpoint = env_text("QM_S3_ENDPOINT");
    if (endpoint == nullptr) GTEST_SKIP() << "QM_S3_ENDPOINT is not set (scripts/test starts radosgw)";
    // A new bucket name for each run, so that repeated runs against the same peer do not meet each
    // other's buckets.
    const std::string bucket = "qm-cmd-" + foundation::Uuid::new_v4().to_string();
    // Without QM_SOURCE_DIR the helper is looked up from the working directory, which then has to
    // be the source root. The path is quoted because the command line goes through a shell.
    const std::string helper =
        "python3 " +
        quillmere_testing::shell_quote(
            std::string(env_text("QM_SOURCE_DIR") ? env_text("QM_SOURCE_DIR") : ".") + "/testing/s3_peer.py");
    ASSERT_EQ(quillmere_testing::run_command(helper + " create-bucket " + bucket).exit_code, 0);
    const auto request = [&](const std::string& secret) {
        return json{{"request",
                     {{"s3_access_key", env_text("QM_S3_ACCESS_KEY")},
                      {"s3_secret", secret},
                      {"s3_region", "us-east-1"},
                      {"s3_bucket", bucket}}}};
    };
    // Encryption locked and nobody needed: the test reaches the bucket alone.
    EXPECT_EQ(call("test_s3_connection", request(env_text("QM_S3_SECRET"))), (models::Answer{true, "true"}));
    // Asks the peer itself whether an object with the probe's name exists after the successful
    // test. The expected text includes the newline that the helper prints.
    EXPECT_EQ(
        quillmere_testing::run_command(helper + " exists " + bucket + " .qz-storage-connection-test").output,
        "false\n");
    // A refused secret gives the caller only a general message. The detail goes to the log, where
    // the event checked below has to appear once.
    EXPECT_EQ(call("test_s3_connection", request("wrong secret")),
              (models::Answer{false, error_json("internal", "unexpected s3 error")}));
    EXPECT_EQ(events("S3 error: service error").size(), 1u);

    // Calls the function directly, because the endpoint of the registered command was fixed in
    // SetUp. With nothing listening on port 1 the connection itself fails, and this has to read as
    // a temporary network failure and not as the general S3 error above.
    const auto unreachable =
        test_s3_connection({{}, "k", "s", "us-east-1", bucket}, StorageCommandOptions{"http://127.0.0.1:1"});
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message(), "temporary s3 network failure");
}

// ---- local folders ----

TEST_F(StorageCommandsTest, LocalFolderChecksFollowLinksToTheFolderButNeverWriteThroughAPlantedProbe) {
    fs::create_directories(tmp_ / "folder");
    // One byte with a known value, so that any write to this file through a link can be noticed at
    // the end of the test.
    quillmere_testing::write_file(tmp_ / "plain", std::vector<std::uint8_t>{1});
    fs::create_directory_symlink(tmp_ / "folder", tmp_ / "link");
    const auto test = [&](const std::string& path) {
        return call("test_local_connection", json{{"request", {{"root_path", path}}}});
    };
    const auto refused = [](const std::string& message) {
        return models::Answer{false, error_json("internal", message)};
    };
    const std::string missing = (tmp_ / "missing").string();
    const std::string below_file = (tmp_ / "plain" / "x").string();
    const std::string plain = (tmp_ / "plain").string();
    // Covers the refusals in turn. <tmp>/plain/x lies below a regular file, which the system
    // reports differently from a missing entry, but the answer is the same. The empty path is also
    // reported as missing, while "~" is not expanded and fails as a relative path.
    EXPECT_EQ(test(missing), refused("Directory does not exist: " + missing));
    EXPECT_EQ(test(below_file), refused("Directory does not exist: " + below_file));
    EXPECT_EQ(test(""), refused("Directory does not exist: "));
    EXPECT_EQ(test(plain), refused("Path is not a directory: " + plain));
    EXPECT_EQ(test("~"), refused("Storage folder must be an absolute path: ~"));

    // An old probe is overwritten and removed; a folder reached through a link passes.
    quillmere_testing::write_file(tmp_ / "folder" / ".quillmere-connection-test",
                                  std::vector<std::uint8_t>(9, 7));
    // The folder has to be empty afterwards, which shows both that the nine old bytes did not get
    // in the way and that the test removes its own probe.
    EXPECT_EQ(test((tmp_ / "link").string()), (models::Answer{true, "true"}));
    EXPECT_TRUE(fs::is_empty(tmp_ / "folder"));

    // A link planted under the probe's name is not followed: its target stays as it was.
    fs::create_symlink(tmp_ / "plain", tmp_ / "folder" / ".quillmere-connection-test");
    const std::string folder = (tmp_ / "folder").string();
    // The text in brackets is the system's message for ELOOP, the error that open gives when it is
    // told not to follow a link and the last part of the path is one. The single byte in "plain"
    // is then read back unchanged.
    EXPECT_EQ(test(folder),
              refused("Directory is not writable: " + folder + " (Too many levels of symbolic links)"));
    EXPECT_EQ(quillmere_testing::read_file(tmp_ / "plain"), std::vector<std::uint8_t>{1});
}

// Root writes everywhere, so the read-only folder is tested in a child process running as "nobody".
TEST_F(StorageCommandsTest, AReadOnlyFolderFailsTheTestButCanBeAdded) {
    fs::create_directories(tmp_ / "ro");
    // "nobody" has to be able to pass through the temporary folder. Otherwise the child would fail
    // on the way to "ro" and not on the write that this test is about.
    fs::permissions(tmp_.path(), fs::perms(0755));
    fs::permissions(tmp_ / "ro", fs::perms(0555));
    const std::string root = (tmp_ / "ro").string();
    // Calls the check directly, without the dispatcher, since only the child process has the
    // reduced rights. The outcome comes back to the parent as text.
    const auto out = quillmere_testing::output_as_nobody([&] {
        const auto tested = test_local_connection({{}, root});
        return tested ? std::string("true") : tested.error().message();
    });
    ASSERT_TRUE(out) << "child could not drop privileges";
    EXPECT_EQ(*out, "Directory is not writable: " + root + " (Permission denied)");

    unlock();
    // Adding runs in the parent process. The folder's path is sealed as it was given, and the
    // settings hold nothing about its being read-only.
    const auto id = id_of(call("add_local_storage", add_local_args("Read-only", tmp_ / "ro")));
    EXPECT_EQ(sealed_settings(id), R"({"LocalFilesystem":{"root_path":")" + root + R"("}})");
}

// The path is missing in both calls and only the key state changes, so the message tells which
// check came first. Neither call may reach the service.
TEST_F(StorageCommandsTest, AddingALocalFolderChecksTheKeyBeforeTheFolder) {
    const std::string missing = (tmp_ / "missing").string();
    EXPECT_EQ(call("add_local_storage", add_local_args("Disk", missing)),
              (models::Answer{false, error_json("internal",
                                                "Encryption not unlocked. Please enter your "
                                                "encryption password first.")}));
    unlock();
    EXPECT_EQ(call("add_local_storage", add_local_args("Disk", missing)),
              (models::Answer{false, error_json("internal", "Directory does not exist: " + missing)}));
    EXPECT_EQ(calls("api/remote_storage/create"), 0u);
}

// A relative path was judged, and stored, relative to wherever the program happened to be started.
TEST_F(StorageCommandsTest, ARelativeFolderIsRefusedEvenWhereItExists) {
    fs::create_directories(tmp_ / "disk");
    // The working directory belongs to the whole process, so it is put back before the test ends.
    // The checks in the loop use EXPECT_ so that a mismatch does not return before that happens.
    const fs::path started_in = fs::current_path();
    // From here "disk" and "./disk" name a folder that exists, so the refusal can only be about
    // the form of the path. "~/disk" is refused as well: a storage folder gets no home expansion,
    // unlike the source directory in complete_storage_setup.
    fs::current_path(tmp_.path());
    // Needed because add_local_storage checks the key first and would otherwise answer that
    // encryption is locked.
    unlock();
    for (const std::string path : {"disk", "./disk", "~/disk"}) {
        SCOPED_TRACE(path);
        const models::Answer refused{
            false, error_json("internal", "Storage folder must be an absolute path: " + path)};
        EXPECT_EQ(call("test_local_connection", json{{"request", {{"root_path", path}}}}), refused);
        EXPECT_EQ(call("add_local_storage", add_local_args("Disk", path)), refused);
    }
    fs::current_path(started_in);
    EXPECT_EQ(calls("api/remote_storage/create"), 0u);
}

// One folder registered twice made two catalogues over the same chunk objects: the second storage's
// backup re-sealed them and the first one's versions no longer opened.
TEST_F(StorageCommandsTest, ASecondRegistrationOfAFolderIsRefusedAndTheEarlierBackupStillRestores) {
    namespace backup = quillmere_core::applications::backup;
    namespace restore = quillmere_core::applications::restore;
    unlock();
    fs::create_directories(tmp_ / "disk");
    // A second path to the same folder. As text the two paths have nothing but their parent in
    // common, so only resolving the link shows that they are one location.
    fs::create_directory_symlink(tmp_ / "disk", tmp_ / "disk-alias");
    const auto storage = id_of(call("add_local_storage", add_local_args("Target", tmp_ / "disk")));

    const std::vector<std::uint8_t> content = quillmere_testing::noise_bytes(3 * 1024 * 1024, 9);
    fs::create_directories(tmp_ / "src");
    quillmere_testing::write_file(tmp_ / "src" / "file.bin", content);
    auto device = env().local_device_api.create({"machine-1", "Laptop", "linux"});
    ASSERT_TRUE(device) << device.error();
    // The backup config is sealed with keys_ and sent through the API directly, so this test
    // depends on the storage commands only for registering the folder.
    auto sealed_config = backup::backup_config::encrypt_create_config_request(
        (tmp_ / "src").string(), storage, "Data", device->id, {}, {}, keys_);
    ASSERT_TRUE(sealed_config);
    auto config = env().backup_config_api.create(std::move(*sealed_config));
    ASSERT_TRUE(config) << config.error();
    auto run =
        backup::start_backup(env().clone_env(), backup::DataKey(dek_.bytes()), keys_, device->id, config->id);
    // Reads results until the run ends. The last one has to be the cleanup's, so the backup is
    // complete before the second registration is tried.
    const auto results = quillmere_testing::drain(run);
    ASSERT_EQ(quillmere_testing::result_name(results.back()), "CleanupCompleted");

    // The same folder through a link, under another name.
    EXPECT_EQ(call("add_local_storage", add_local_args("Second", tmp_ / "disk-alias")),
              (models::Answer{false, error_json("validation",
                                                "This storage location is already one of your "
                                                "storages: \"Target\"")}));
    // Still one storage at the service, so the chunks of the finished backup belong to a single
    // catalogue when the restore below reads them.
    EXPECT_EQ(calls("api/remote_storage/create"), 1u);

    auto page = env().remote_file_version_api.list_backed_up_files({config->id, std::nullopt, 100});
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->files.size(), 1u);
    const auto& file = page->files[0];
    const auto& version = file.versions.at(0);
    // The service knows the file only by its encrypted name, while the restore request takes the
    // plain path, so the name is opened first with the metadata key.
    auto path = quillmere_core::domain::metadata_crypto::decrypt_file_path(
        {file.encrypted_name, file.name_nonce, {}}, keys_.metadata_key.bytes());
    ASSERT_TRUE(path);
    // Restores into a separate folder, so the bytes compared at the end come from the storage and
    // cannot be the untouched source file.
    auto restored = restore::start_restore(
        env().clone_env(), dek_.bytes(), config->id,
        {{version.version_id, *path, static_cast<std::int64_t>(version.size),
          static_cast<std::int32_t>(version.version)}},
        api_types::restore_job::CustomPath{(tmp_ / "out").string()}, restore::OverwriteBehavior::Overwrite);
    const auto restore_results = quillmere_testing::drain(restored);
    ASSERT_FALSE(restore_results.empty());
    ASSERT_TRUE(std::holds_alternative<api_types::restore::Completed>(restore_results.back()));
    const auto tree = quillmere_testing::read_tree(tmp_ / "out");
    ASSERT_EQ(tree.size(), 1u);
    // Compares the content of the one restored file, all 3 MiB of it. Its place below "out" is not
    // part of the check.
    EXPECT_EQ(tree.begin()->second, content);
}

// ---- SFTP ----

TEST(BuildSftpCredentials, TheMethodPicksTheOneSecretThatIsKept) {
    // Fixes what is the same in each case and varies only the method and the three secrets. The
    // host key has a space on both sides so that trimming it would be noticed.
    const auto build = [](std::string method, std::optional<std::string> password,
                          std::optional<std::string> key, std::optional<std::string> passphrase) {
        return build_sftp_credentials("h", 22, "u", std::move(method), std::move(password), std::move(key),
                                      std::move(passphrase), "/r", std::string(" SHA256:x "));
    };
    const std::string unsupported = "Unsupported SFTP authentication method. Use password or private_key.";
    const std::string no_password = "Password is required for SFTP password authentication.";
    const std::string no_key = "SSH private key is required for SFTP private key authentication.";
    // Holds one call and its outcome. A field given as {} is absent, which is not the same as an
    // empty or blank string, and the cases below rely on that difference.
    struct Case {
        std::string method;
        std::optional<std::string> password, key, passphrase;
        std::string expected;  // the sealed auth, or the error text
    };
    // Method names have to match exactly, including case and spaces; "key" and "private-key" work
    // like "private_key". An empty password counts as missing, but three spaces are a valid one. A
    // key of nothing but whitespace counts as missing, while "KEY\n" keeps its newline. An empty
    // passphrase becomes null and a single space stays. The secret of the method not chosen is
    // dropped, as with "KEY" and "pp" in the password case.
    const std::vector<Case> cases = {
        {"Password", "pw", {}, {}, unsupported},
        {" password", "pw", {}, {}, unsupported},
        {"privatekey", {}, "KEY", {}, unsupported},
        {"password", {}, {}, {}, no_password},
        {"password", "", {}, {}, no_password},
        {"password", "   ", "KEY", "pp", R"({"Password":{"password":"   "}})"},
        {"private_key", {}, " \n\t", {}, no_key},
        {"key", {}, {}, {}, no_key},
        {"key", "pw", "KEY\n", "", R"({"PrivateKey":{"private_key_pem":"KEY\n","passphrase":null}})"},
        {"private-key", {}, "KEY", " ", R"({"PrivateKey":{"private_key_pem":"KEY","passphrase":" "}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const auto built = build(c.method, c.password, c.key, c.passphrase);
        // Success and failure both become one string, so a case that fails where it should succeed
        // prints its error text in the mismatch.
        const std::string got = built ? foundation::json::to_json_text(built->auth) : built.error().message();
        EXPECT_EQ(got, c.expected);
        if (built) {
            EXPECT_EQ(built->known_host_key, " SHA256:x ");
            EXPECT_EQ(built->host_key_policy, rs::SftpHostKeyPolicy::Strict);
        }
    }
}

// Adds the SFTP peer to the storage fixture. The tests look at the peer's folders through the
// local file system, so the server has to run on this machine.
class SftpCommandsTest : public StorageCommandsTest {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from here before the base set-up, so state_ and dispatcher_ stay
        // null. TearDown still runs after a skip, which works because it touches only tasks_.
        auto found = quillmere_testing::sftp_peer_from_env();
        if (!found) GTEST_SKIP() << "QM_SFTP_* not set: run through scripts/test";
        peer_ = std::move(*found);
        StorageCommandsTest::SetUp();
    }

    // The shared unprivileged account with its password.
    json request(const std::string& root, std::optional<std::string> known,
                 const std::string& password) const {
        // The password is a parameter so that a test can send a wrong one. An absent host key
        // becomes JSON null, which asks for the fingerprint, whereas an empty string is sent as a
        // key and refused.
        return {{"host", peer_.host},
                {"port", peer_.port},
                {"username", peer_.password_user},
                {"auth_method", "password"},
                {"password", password},
                {"private_key_pem", nullptr},
                {"private_key_passphrase", nullptr},
                {"remote_root_path", root},
                {"known_host_key", known ? json(*known) : json(nullptr)}};
    }
    models::Answer test(const std::string& root, std::optional<std::string> known) {
        return call("test_sftp_connection",
                    json{{"request", request(root, std::move(known), peer_.password)}});
    }

    quillmere_testing::SftpPeer peer_;
};

TEST_F(SftpCommandsTest, AnUnconfirmedServerOnlyGivesItsFingerprintAndAConfirmedOneIsUsed) {
    const std::string root = quillmere_testing::fresh_remote_dir(peer_, "user", "test");
    const auto captured = test(root, std::nullopt);
    ASSERT_TRUE(captured.ok) << captured.json;
    // ordered_json keeps the order in which the fields are written here, so this checks the exact
    // text. Without a confirmed key the three false values mean "not looked at", not "looked at
    // and absent".
    EXPECT_EQ(captured.json, nlohmann::ordered_json({{"host_key_fingerprint", peer_.fingerprint},
                                                     {"root_exists", false},
                                                     {"root_writable", false},
                                                     {"syncs_writes", false}})
                                 .dump());
    // Nothing was sent past the key exchange: the folder was not made.
    EXPECT_FALSE(fs::exists(root));

    // With the key confirmed, the test logs in and makes the folder. root_exists describes the
    // state before that, so it is false here although the folder exists afterwards, and it turns
    // true in the next call.
    const auto first = test(root, peer_.fingerprint);
    ASSERT_TRUE(first.ok) << first.json;
    // OpenSSH's server syncs files on request, so what a backup writes there is on its disk.
    EXPECT_EQ(json::parse(first.json), json({{"host_key_fingerprint", peer_.fingerprint},
                                             {"root_exists", false},
                                             {"root_writable", true},
                                             {"syncs_writes", true}}));
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_empty(root));  // the probe is gone
    EXPECT_EQ(json::parse(test(root, peer_.fingerprint).json).at("root_exists"), true);
    EXPECT_EQ(all_log_lines().find(peer_.password), std::string::npos);
}

TEST_F(SftpCommandsTest, AChangedOrEmptyHostKeyAndAWrongPasswordAreRefused) {
    const std::string root = quillmere_testing::fresh_remote_dir(peer_, "user", "refused");
    std::string changed = peer_.fingerprint;
    // Replaces only the last character, and with one that surely differs: "A" becomes "B",
    // anything else becomes "A". The length stays the same, so only a full comparison finds the
    // difference.
    changed.back() = changed.back() == 'A' ? 'B' : 'A';
    // None of the three may be taken for "not confirmed yet": a trailing space is not trimmed
    // away, and an empty key does not fall back to reporting the fingerprint.
    for (const std::string& known : {changed, peer_.fingerprint + " ", std::string()}) {
        SCOPED_TRACE(known);
        const auto refused = test(root, known);
        ASSERT_FALSE(refused.ok);
        const auto error = json::parse(refused.json);
        EXPECT_EQ(error.at("code"), "internal");
        // Only the start of the message is fixed, as the cause after the colon can differ between
        // the three keys.
        EXPECT_TRUE(error.at("message").get<std::string>().starts_with("SFTP server not reachable: "))
            << refused.json;
    }
    EXPECT_FALSE(fs::exists(root));
    // Here the host key is right and only the password is wrong, so the answer has its own code,
    // "unauthorized", by which a caller can tell it from an unreachable server.
    EXPECT_EQ(call("test_sftp_connection", json{{"request", request(root, peer_.fingerprint, "not it")}}),
              (models::Answer{false, error_json("unauthorized", "SFTP authentication failed")}));
}

TEST_F(SftpCommandsTest, AStorageIsSavedOnlyWithAConfirmedFingerprintAndOnlyOncePerServerFolder) {
    const std::string root = quillmere_testing::fresh_remote_dir(peer_, "user", "saved");
    // Sends the fields of a connection test plus a name, so the storage is saved from the same
    // values that were tested.
    const auto add = [&](const std::string& name, const std::string& folder,
                         std::optional<std::string> known) {
        json args = request(folder, std::move(known), peer_.password);
        args["storage_name"] = name;
        return call("add_sftp_storage", json{{"request", args}});
    };
    const models::Answer unconfirmed{
        false, error_json("internal", "Confirm the server fingerprint before saving this SFTP storage.")};
    EXPECT_EQ(add("Server", root, std::nullopt), unconfirmed);  // even while locked
    // A blank key counts as unconfirmed too. Both refusals come while encryption is locked, so
    // this check runs before the one for the data key.
    EXPECT_EQ(add("Server", root, "   "), unconfirmed);

    unlock();
    const auto id = id_of(add("Server", root, " " + peer_.fingerprint));
    // The leading space of the fingerprint is still there: the key is checked for being blank but
    // stored as it was sent. The secret is nested under its method, and the policy "Strict" is
    // added though the request does not name one.
    EXPECT_EQ(sealed_settings(id),
              nlohmann::ordered_json({{"Sftp",
                                       {{"host", peer_.host},
                                        {"port", peer_.port},
                                        {"username", peer_.password_user},
                                        {"auth", {{"Password", {{"password", peer_.password}}}}},
                                        {"remote_root_path", root},
                                        {"host_key_policy", "Strict"},
                                        {"known_host_key", " " + peer_.fingerprint}}}})
                  .dump());
    // The folder differs by a trailing slash and the fingerprint by its missing space, yet it is
    // the same place on the same server, so it is refused under the first storage's name.
    EXPECT_EQ(add("Again", root + "/", peer_.fingerprint),
              (models::Answer{false, error_json("validation",
                                                "This storage location is already one of your "
                                                "storages: \"Server\"")}));
    EXPECT_EQ(calls("api/remote_storage/create"), 1u);
    EXPECT_FALSE(fs::exists(root));  // saving connects to nothing
    EXPECT_EQ(all_log_lines().find(peer_.password), std::string::npos);
}

}  // namespace
}  // namespace shell::commands
