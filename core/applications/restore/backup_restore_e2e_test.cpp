// A real folder backed up by the engine through the service stand-in and the HTTP clients, then every
// stored version restored into a new folder and compared byte for byte, once per kind of storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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
#include "testing/backup_fixture.hpp"
#include "testing/fixtures.hpp"
#include "testing/peers/sftp_peer.hpp"
#include "testing/service_standin_launcher.hpp"

namespace quillmere_core::applications::restore {
namespace {

namespace stdfs = std::filesystem;
namespace rs = api_types::remote_storage;
namespace rr = api_types::restore;
using Bytes = std::vector<std::uint8_t>;
using FileMap = std::map<std::string, Bytes>;  // path relative to the folder -> content
using quillmere_testing::read_tree;

constexpr std::size_t kMiB = 1024 * 1024;

// AppEnv with the storage factory pointed at the test's S3 server, for the backup side.
struct E2eEnv : app_env::AppEnv {
    using AppEnv::AppEnv;
    // Copied with the env by clone_env, so it has to be set before a run clones the env. The
    // default value serves the local and SFTP cases; only S3 puts an endpoint in it.
    adapters::storage::StorageFactoryOptions factory;
    // Returns E2eEnv by value: a copy typed as AppEnv would be sliced, losing both `factory` and
    // the storage_factory below.
    E2eEnv clone_env() const { return *this; }
    Result<ports::BoxedStoragePort> storage_factory(const rs::RemoteStorageConfig& config,
                                                    const foundation::Uuid& id) const {
        // The third argument is the flag the restore side receives as `restored`; for the backup
        // side it is fixed to false.
        return adapters::storage::create_storage_port(config, id, false, factory);
    }
};

// One storage as the two sides of a test need it. `settings` travels sealed through the service
// and `type` goes beside it unsealed, so the two must name the same kind. `factory` never reaches
// the service, which is why the S3 endpoint held in it must be handed to the backup and to the
// restore separately.
struct StorageCase {
    rs::RemoteStorageConfig settings;
    rs::RemoteStorageType type;
    adapters::storage::StorageFactoryOptions factory;
};

// Treats a variable set to an empty string like one that is unset, so an empty QM_S3_ENDPOINT
// skips the S3 case instead of connecting to nowhere.
const char* env_text(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// The parameter is the kind of storage. A test calls storage_case, then make_source, then back_up;
// env_ is empty until back_up fills it, so all_versions and restore work only after that.
class BackupRestoreE2e : public ::testing::TestWithParam<std::string> {
  protected:
    // Nothing when the storage's peer is not running (outside scripts/test).
    std::optional<StorageCase> storage_case() {
        const std::string& kind = GetParam();
        if (kind == "local") {
            stdfs::create_directories(tmp_ / "storage");
            return StorageCase{rs::LocalFilesystemConfig{(tmp_ / "storage").string()},
                               rs::RemoteStorageType::LocalFilesystem,
                               {}};
        }
        if (kind == "s3") {
            const char* endpoint = env_text("QM_S3_ENDPOINT");
            if (endpoint == nullptr) return std::nullopt;
            // Without QM_SOURCE_DIR the helper script is looked up from the working directory,
            // which then has to be the source root.
            const char* source = env_text("QM_SOURCE_DIR");
            // A new bucket on each call keeps the objects of one test out of another's, which
            // matters once a test deletes a chunk.
            const std::string bucket = "qm-e2e-" + foundation::Uuid::new_v4().to_string();
            const std::string helper =
                "python3 " +
                quillmere_testing::shell_quote(std::string(source ? source : ".") + "/testing/s3_peer.py");
            // EXPECT rather than ASSERT, because ASSERT can return only from a void function; a
            // failure here is recorded and the function goes on.
            EXPECT_EQ(quillmere_testing::run_command(helper + " create-bucket " + bucket).exit_code, 0);
            return StorageCase{rs::S3Credentials{env_text("QM_S3_ACCESS_KEY"), env_text("QM_S3_SECRET"),
                                                 "us-east-1", bucket},
                               rs::RemoteStorageType::Aws,
                               adapters::storage::StorageFactoryOptions{endpoint}};
        }
        // Reached for any kind other than "local" and "s3", so a new kind needs its own branch
        // above.
        const auto peer = quillmere_testing::sftp_peer_from_env();
        if (!peer) return std::nullopt;
        const rs::SftpCredentials credentials =
            peer->key_credentials(quillmere_testing::fresh_remote_dir(*peer, "e2e", "restore"));
        return StorageCase{credentials, rs::RemoteStorageType::Sftp, {}};
    }

    // Signs up, registers the storage and the folder, and runs one backup to its end.
    void back_up(const StorageCase& storage) {
        // The index lies in tmp_/state, beside source_ and not inside it, so the backup does not
        // pick up its own database.
        env_.emplace(*foundation::url::Url::parse(standin_.url()),
                     std::make_shared<adapters::SqliteLocalIndex>(
                         adapters::SqliteLocalIndex::open(tmp_ / "state" / "local_index.db").value()));
        env_->factory = storage.factory;
        ASSERT_TRUE(env_->user_api.create_user({"Ada", "ada@example.com", "correct horse battery"}));
        standin_.confirm_address("ada@example.com");
        ASSERT_TRUE(env_->user_api.login({"ada@example.com", "correct horse battery"}));
        const auto device = env_->local_device_api.create({"machine-1", "Laptop", "linux"});
        ASSERT_TRUE(device) << device.error();

        // The settings are turned into JSON, encrypted under dek_ and sent as base64. restore()
        // passes no settings of its own, only the key and the config id, so a restore also proves
        // that this sealed record can be opened again.
        const std::string json = foundation::json::to_json_text(storage.settings);
        auto sealed = adapters::AesGcmEncryptor::create(dek_.bytes())
                          .value()
                          .encrypt(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()))
                          .value();
        const auto created =
            env_->remote_storage_api.create({"Target", storage.type, model::to_base64(std::move(sealed))});
        ASSERT_TRUE(created) << created.error();
        auto request = backup::backup_config::encrypt_create_config_request(
            source_.string(), created->id, "Data", device->id, {}, {}, keys_);
        ASSERT_TRUE(request);
        const auto config = env_->backup_config_api.create(std::move(*request));
        ASSERT_TRUE(config) << config.error();
        // Kept for later: run_backup, all_versions and restore all find the backup through these
        // ids.
        config_id_ = config->id;
        device_id_ = device->id;
        run_backup();
    }

    // Called once by back_up and again by a test that wants a further version. Draining waits for
    // the run to end, and the emptiness check must precede back(). Only the last result is judged
    // here; what happened to single files shows in the versions and bytes the tests compare.
    void run_backup() {
        auto receiver = backup::start_backup(env_->clone_env(), backup::DataKey(dek_.bytes()), keys_,
                                             device_id_, config_id_);
        const auto results = quillmere_testing::drain(receiver);
        ASSERT_FALSE(results.empty());
        ASSERT_EQ(quillmere_testing::result_name(results.back()), "CleanupCompleted")
            << (std::holds_alternative<api_types::backup::Failed>(results.back())
                    ? std::get<api_types::backup::Failed>(results.back()).reason
                    : "");
    }

    // Every stored version, with its path opened.
    std::vector<RestoreFileSelection> all_versions() {
        // An unset cursor asks for the first page. A failed page is recorded and ends the loop, so
        // the caller then gets the versions gathered so far.
        std::vector<RestoreFileSelection> selections;
        std::optional<Bytes> cursor;
        do {
            auto page = env_->remote_file_version_api.list_backed_up_files({config_id_, cursor, 100});
            EXPECT_TRUE(page) << page.error();
            if (!page) break;
            for (const auto& file : page->files) {
                auto path = domain::metadata_crypto::decrypt_file_path(
                    {file.encrypted_name, file.name_nonce, {}}, keys_.metadata_key.bytes());
                EXPECT_TRUE(path);
                // One selection per version, not per file: a file with two versions appears twice
                // under the same path, told apart by its version number.
                for (const auto& version : file.versions)
                    selections.push_back({version.version_id, *path, version.size,
                                          static_cast<std::int32_t>(version.version)});
            }
            // A page without more to follow clears the cursor, and that ends the loop.
            cursor = page->has_more ? page->next_cursor : std::nullopt;
        } while (cursor);
        return selections;
    }

    std::vector<rr::RestoreResult> restore(const StorageCase& storage,
                                           std::vector<RestoreFileSelection> selections,
                                           const stdfs::path& into) {
        RestoreRunOptions options;
        // The factory options are captured by value, so the callback does not depend on `storage`
        // staying alive once the options have moved into the run.
        options.make_storage = [factory = storage.factory](const auto& config, const auto& id,
                                                           bool restored) {
            return adapters::storage::create_storage_port(config, id, restored, factory);
        };
        // With Overwrite, two versions of one file restored into the same folder would leave just
        // one of them, so callers choose `into` accordingly.
        auto receiver = start_restore(env_->clone_env(), dek_.bytes(), config_id_, std::move(selections),
                                      api_types::restore_job::CustomPath{into.string()},
                                      OverwriteBehavior::Overwrite, std::move(options));
        return quillmere_testing::drain(receiver);
    }

    FileMap make_source() {
        stdfs::create_directories(source_ / "a" / "b" / "c");
        stdfs::create_directories(source_ / "empty-dir-sibling");
        // The sizes run from nothing and a single byte through exactly 2 MiB and one byte more to
        // 5 MiB + 12345 = 5255225 bytes. The keys are paths relative to source_, the form
        // read_tree yields, so the returned map can be compared with a restored folder directly.
        const FileMap files = {
            {"empty", {}},
            {"one", {0x42}},
            {"a/two-mib", quillmere_testing::noise_bytes(2 * kMiB, 1)},
            {"a/b/two-mib-and-one", quillmere_testing::noise_bytes(2 * kMiB + 1, 2)},
            {"a/b/c/several-mib", quillmere_testing::noise_bytes(5 * kMiB + 12345, 3)},
            {"empty-dir-sibling/note.txt", Bytes{'h', 'i', '\n'}},
        };
        for (const auto& [path, bytes] : files) quillmere_testing::write_file(source_ / path, bytes);
        return files;
    }

    quillmere_testing::ServiceStandin standin_;
    quillmere_testing::TempDir tmp_;
    stdfs::path source_ = tmp_ / "Data";
    domain::Dek dek_ = domain::Dek::generate().value();
    domain::DerivedKeys keys_ = domain::DerivedKeys::derive(dek_).value();
    std::optional<E2eEnv> env_;
    foundation::Uuid config_id_;
    foundation::Uuid device_id_;
};

TEST_P(BackupRestoreE2e, EveryVersionComesBackWithItsNamesSizesAndBytes) {
    const auto storage = storage_case();
    if (!storage) GTEST_SKIP() << "the peer for " << GetParam() << " is not running (scripts/test starts it)";
    const FileMap expected = make_source();
    back_up(*storage);
    // A failed ASSERT inside back_up returns from back_up alone, so the test has to stop itself
    // here.
    if (HasFatalFailure()) return;
    // A second version of one file, of another size, so both versions must be told apart.
    const std::string changed = "a/b/two-mib-and-one";
    const Bytes second = quillmere_testing::noise_bytes(3 * kMiB + 7, 4);
    quillmere_testing::write_file(source_ / changed, second);
    run_backup();
    if (HasFatalFailure()) return;

    const auto selections = all_versions();
    // Six files give six first versions, and the second run adds one for the changed file: 7. Had
    // it made new versions of unchanged files too, there would be up to 12.
    ASSERT_EQ(selections.size(), expected.size() + 1);
    for (const auto& selection : selections) {
        // One folder per version number, so versions of one file never overwrite each other.
        const auto into = tmp_ / ("restored-v" + std::to_string(selection.version));
        const auto results = restore(*storage, {selection}, into);
        ASSERT_FALSE(results.empty());
        ASSERT_TRUE(std::holds_alternative<rr::Completed>(results.back()))
            << selection.file_path << ": " << foundation::json::to_json_text(results.back());
    }
    // Comparing whole maps catches missing and surplus files as well as wrong bytes. The v2 folder
    // must hold the changed file and nothing else.
    EXPECT_EQ(read_tree(tmp_ / "restored-v1"), expected);
    EXPECT_EQ(read_tree(tmp_ / "restored-v2"), (FileMap{{changed, second}}));
}

TEST_P(BackupRestoreE2e, AMissingChunkFailsThePreCheckAndWritesNothing) {
    const auto storage = storage_case();
    if (!storage) GTEST_SKIP() << "the peer for " << GetParam() << " is not running (scripts/test starts it)";
    make_source();
    back_up(*storage);
    if (HasFatalFailure()) return;
    const auto selections = all_versions();

    // Remove one chunk of the several-MiB file straight from storage.
    const auto target = std::find_if(selections.begin(), selections.end(),
                                     [](const auto& s) { return s.file_path.ends_with("several-mib"); });
    ASSERT_NE(target, selections.end());
    const auto chunks = static_cast<const ports::api::ChunkApiPort&>(env_->chunk_api)
                            .get_chunks_for_version({target->version_id});
    ASSERT_TRUE(chunks) << chunks.error();
    // The chunk at index 1 is deleted below, so there must be at least two.
    ASSERT_GE(chunks->chunks.size(), 2u);
    auto port = adapters::storage::create_storage_port(storage->settings, foundation::Uuid::new_v4(), false,
                                                       storage->factory);
    ASSERT_TRUE(port) << port.error().to_string();
    // Deleted behind the service's back: its records still list the chunk, and only a look at the
    // storage can show that it is gone.
    ASSERT_TRUE((*port)->delete_(ports::ObjectKey(chunks->chunks[1].storage_meta.object_store().key)));

    const auto into = tmp_ / "restored";
    // All versions go into one run, so the files whose chunks are intact must stay unwritten too.
    const auto results = restore(*storage, selections, into);
    ASSERT_FALSE(results.empty());
    const auto* failed = std::get_if<rr::Failed>(&results.back());
    ASSERT_NE(failed, nullptr) << foundation::json::to_json_text(results.back());
    std::optional<rr::IntegrityCheckComplete> check;
    for (const auto& result : results) {
        if (const auto* seen = std::get_if<rr::IntegrityCheckComplete>(&result)) check = *seen;
        // No file may have been started at any point, not merely none finished.
        EXPECT_FALSE(std::holds_alternative<rr::FileStarted>(result));
    }
    ASSERT_TRUE(check);
    EXPECT_EQ(check->missing, 1u);
    // Exactly one chunk is lacking: with 9 in total, 8 would have to be available.
    EXPECT_EQ(check->available + 1, check->total_chunks);
    // The expected text comes from the shared message function and is searched for as a part, so
    // the reason may carry more around it.
    EXPECT_NE(
        failed->reason.find(api_types::restore_job::integrity_check_failed_message(1, check->total_chunks)),
        std::string::npos)
        << failed->reason;
    // Not even the target folder may have been created.
    EXPECT_FALSE(stdfs::exists(into));
}

// The kind also becomes the test name's suffix, so a new value may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Storage, BackupRestoreE2e, ::testing::Values("local", "s3", "sftp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quillmere_core::applications::restore
