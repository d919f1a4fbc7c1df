/*
 * Runs whole restores through `start_restore` against in-memory stores and a fake service, then
 * compares the events, the restored files and the bookkeeping calls with literal expectations. The
 * fixture seals chunk texts under one key and registers their records in a `Service`, which the
 * port fakes reach through a shared pointer, so copies of the environment report to the same
 * place. A test adds its files and sets its knobs first, then calls `run`, which reads events
 * until the channel ends, and only then looks at `Service`, the output directory and the stores.
 * `Service` and the stores keep their contents between runs of one test, so a second run sees what
 * the first one left.
 */
#include "core/applications/restore/restore_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/adapters/aes_gcm_encryptor.hpp"
#include "core/adapters/zstd_compressor.hpp"
#include "core/domain/crypto.hpp"
#include "core/model/base.hpp"
#include "foundation/encoding/encoding.hpp"
#include "testing/fixtures.hpp"
#include "testing/in_memory_storage.hpp"

namespace api_types::restore {
// Readable failures: the event's wire form.
void PrintTo(const RestoreResult& result, std::ostream* out) {
    *out << foundation::json::to_json_text(result);
}
}  // namespace api_types::restore

namespace quillmere_core::applications::restore {
namespace {

namespace fs = std::filesystem;
namespace rr = api_types::restore;
namespace rj = api_types::restore_job;
using Bytes = std::vector<std::uint8_t>;
using ports::api::ApiResult;
using quillmere_testing::InMemoryStorage;
using quillmere_testing::TempDir;

// Any call the restore is not expected to make answers with this.
struct Unused {
    // `T` is deduced from the return type of the method that says `return unused();`, so this one
    // conversion serves every response type, `void` included.
    template <class T>
    operator ApiResult<T>() const {
        return std::unexpected(ports::api::ApiClientError::invalid_url("not used by the restore"));
    }
};
Unused unused() {
    return {};
}

// Answers each method with the error from `unused()`, so that a fake derived from it overrides
// just the calls a restore makes. An unexpected call then surfaces as a failed API result inside
// the run instead of as a crash.
class UnusedBackupConfigApi : public ports::api::BackupConfigApiPort {
  public:
    ApiResult<api_types::backup_config::CreateBackupConfigResponse> create(
        api_types::backup_config::CreateBackupConfigRequest) const override {
        return unused();
    }
    ApiResult<api_types::backup_config::ListBackupConfigWithRemoteStorageResponse> list_with_remote_storage(
        std::string) const override {
        return unused();
    }
    ApiResult<api_types::backup_config::GetBackupConfigResponse> get_by_id(foundation::Uuid) const override {
        return unused();
    }
    ApiResult<api_types::backup_config::ListAllBackupConfigsResponse> list_all() const override {
        return unused();
    }
    ApiResult<api_types::backup_config::ToggleBackupConfigResponse> toggle_active(
        api_types::backup_config::ToggleBackupConfigRequest) const override {
        return unused();
    }
    ApiResult<api_types::backup_config::RenameBackupConfigResponse> rename(
        api_types::backup_config::RenameBackupConfigRequest) const override {
        return unused();
    }
    ApiResult<api_types::backup_config::UpdateCleanupTypeResponse> update_cleanup_type(
        api_types::backup_config::UpdateCleanupTypeRequest) const override {
        return unused();
    }
    ApiResult<api_types::backup_config::UpdateExclusionConfigResponse> update_exclusion_config(
        api_types::backup_config::UpdateExclusionConfigRequest) const override {
        return unused();
    }
};

class UnusedChunkApi : public ports::api::ChunkApiPort {
  public:
    ApiResult<api_types::chunk::CreateChunkResponse> create(
        api_types::chunk::CreateChunkRequest) const override {
        return unused();
    }
    ApiResult<api_types::restore_file_info::GetFileVersionChunksResponse> get_chunks_for_version(
        api_types::restore_file_info::GetFileVersionChunksRequest) const override {
        return unused();
    }
    ApiResult<void> update_storage_meta(api_types::chunk::UpdateChunkStorageMetaRequest) const override {
        return unused();
    }
};

// Goes into `TestEnv` as it is, with no fake derived from it: these tests expect a restore to make
// no file-version call at all.
class UnusedRemoteFileVersionApi : public ports::api::RemoteFileVersionApiPort {
  public:
    ApiResult<api_types::remote_file_version::CreateFileVersionResponse> create(
        api_types::remote_file_version::CreateFileVersionRequest) const override {
        return unused();
    }
    ApiResult<void> update_status(
        api_types::remote_file_version::UpdateFileVersionStatusRequest) const override {
        return unused();
    }
    ApiResult<api_types::remote_file_version::ListBackedUpFilesResponse> list_backed_up_files(
        api_types::remote_file_version::ListBackedUpFilesRequest) const override {
        return unused();
    }
    ApiResult<void> move_to_bin(api_types::remote_file_version::MoveVersionToBinRequest) const override {
        return unused();
    }
    ApiResult<void> move_all_to_bin(
        api_types::remote_file_version::MoveAllVersionsToBinRequest) const override {
        return unused();
    }
    ApiResult<void> restore_from_bin(
        api_types::remote_file_version::RestoreVersionFromBinRequest) const override {
        return unused();
    }
    ApiResult<api_types::remote_file_version::ListBinVersionsResponse> list_bin_versions(
        api_types::remote_file_version::ListBinVersionsRequest) const override {
        return unused();
    }
};

class UnusedRemoteStorageApi : public ports::api::RemoteStorageApiPort {
  public:
    ApiResult<api_types::remote_storage::CreateRemoteStorageResponse> create(
        api_types::remote_storage::CreateRemoteStorageRequest) const override {
        return unused();
    }
    ApiResult<api_types::remote_storage::GetRemoteStorageResponse> get_by_id(
        api_types::remote_storage::GetRemoteStorageRequest) const override {
        return unused();
    }
    ApiResult<api_types::remote_storage::ListRemoteStoragesResponse> list() const override {
        return unused();
    }
    ApiResult<api_types::remote_storage::UpdateRemoteStorageStatusResponse> update_status(
        api_types::remote_storage::UpdateRemoteStorageStatusRequest) const override {
        return unused();
    }
    ApiResult<api_types::remote_storage::ReauthRemoteStorageResponse> reauth(
        api_types::remote_storage::ReauthRemoteStorageRequest) const override {
        return unused();
    }
};

// Gives the read-side calls, such as listing jobs, their error answers. `FakeRestoreJobApi`
// overrides the four calls that create and complete jobs and job files.
class UnusedRestoreJobApi : public ports::api::RestoreJobApiPort {
  public:
    ApiResult<api_types::restore_job::CreateRestoreJobResponse> create_job(
        api_types::restore_job::CreateRestoreJobRequest) const override {
        return unused();
    }
    ApiResult<api_types::restore_job::CreateRestoreJobFileResponse> create_job_file(
        api_types::restore_job::CreateRestoreJobFileRequest) const override {
        return unused();
    }
    ApiResult<void> complete_job_file(api_types::restore_job::CompleteRestoreJobFileRequest) const override {
        return unused();
    }
    ApiResult<void> complete_job(api_types::restore_job::CompleteRestoreJobRequest) const override {
        return unused();
    }
    ApiResult<api_types::restore_job::ListRestoreJobsResponse> list_jobs(
        api_types::restore_job::ListRestoreJobsRequest) const override {
        return unused();
    }
    ApiResult<api_types::restore_job::GetRestoreJobDetailResponse> get_job_detail(
        api_types::restore_job::GetRestoreJobDetailRequest) const override {
        return unused();
    }
    ApiResult<api_types::restore_job::GetLatestRestoreJobResponse> get_latest_job() const override {
        return unused();
    }
};
// What the service holds for one test, shared by every port fake and every copy of the environment.
struct Service {
    // Guards the call log, the completion and status lists, the job file ids and the gate
    // counters, which calls on several threads may touch at once. The config, storages and chunks
    // are filled before a run and only read during it, so the fakes read them without the lock.
    // The tests read everything unlocked once `run` has returned.
    std::mutex mutex;
    api_types::backup_config::BackupConfig config;
    std::map<foundation::Uuid, api_types::remote_storage::RemoteStorageEntity> storages;
    // A version must have its entry before the run starts, because the chunk fake looks it up with
    // `at`, which throws for an unknown id.
    std::map<foundation::Uuid, std::vector<RestoreChunkInfo>> chunks;  // by version id
    foundation::Uuid job_id = foundation::Uuid::new_v4();
    std::vector<foundation::Uuid> job_file_ids;
    // Every bookkeeping call, in order.
    std::vector<std::string> calls;
    std::vector<rj::CompleteRestoreJobFileRequest> file_completions;
    std::vector<rj::CompleteRestoreJobRequest> job_completions;
    std::vector<api_types::remote_storage::UpdateRemoteStorageStatusRequest> status_updates;

    // The job file created for each version.
    std::map<foundation::Uuid, foundation::Uuid> job_file_of_version;

    // With a gate, each job-file call waits until `gate` calls of its kind are in at once (or a long
    // while has passed, so that a run that never gets there fails instead of hanging).
    std::size_t gate = 0;
    // Calls of each kind that are inside `pass_gate` right now. The count goes down again as calls
    // leave, so it cannot serve as the condition to wait on.
    std::map<std::string, std::size_t> inside;
    // The highest value `inside` has reached for each kind. It never goes down, which makes it
    // both the condition the gate waits for and the figure a test checks afterwards.
    std::map<std::string, std::size_t> most_inside;
    std::condition_variable changed;

    // Takes the mutex itself, and the mutex is not recursive, so a caller must not hold it
    // already. The fakes therefore record first and lock for their own lists afterwards. Between
    // the two steps another call can slip in, so with several calls in flight the order of `calls`
    // need not match the order of `file_completions`.
    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }

    // Counts the caller in, then blocks it until enough calls of the same kind have been inside
    // together. Like `record`, it locks the mutex itself, so it has to run before the caller takes
    // the lock.
    void pass_gate(const std::string& kind) {
        std::unique_lock lock(mutex);
        if (gate == 0) return;
        // The reference stays valid through the wait even if another kind is inserted meanwhile,
        // since inserting into a `std::map` does not move its existing elements.
        auto& in = inside[kind];
        ++in;
        most_inside[kind] = std::max(most_inside[kind], in);
        changed.notify_all();
        // The condition tests the high-water mark and not `in`. With a gate of 6, the sixth caller
        // raises the mark to 6 and wakes the others; the first to leave drops `in` to 5, and a
        // slower waiter testing `in` would then go back to sleep. After a timeout the call simply
        // goes on, and the low mark makes the test's own check fail.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return most_inside[kind] >= gate; });
        --in;
    }
};
using ServicePtr = std::shared_ptr<Service>;

class FakeBackupConfigApi final : public UnusedBackupConfigApi {
  public:
    explicit FakeBackupConfigApi(ServicePtr s) : s_(std::move(s)) {}
    ApiResult<api_types::backup_config::GetBackupConfigResponse> get_by_id(
        foundation::Uuid id) const override {
        // An id other than the fixture's configuration gets the error answer, so a run that asks
        // for the wrong configuration fails at its first step.
        if (id != s_->config.id) return unused();
        return api_types::backup_config::GetBackupConfigResponse{s_->config};
    }

  private:
    ServicePtr s_;
};

class FakeChunkApi final : public UnusedChunkApi {
  public:
    explicit FakeChunkApi(ServicePtr s) : s_(std::move(s)) {}
    ApiResult<api_types::restore_file_info::GetFileVersionChunksResponse> get_chunks_for_version(
        api_types::restore_file_info::GetFileVersionChunksRequest request) const override {
        s_->record("get_chunks_for_version");
        return api_types::restore_file_info::GetFileVersionChunksResponse{s_->chunks.at(request.version_id)};
    }

  private:
    ServicePtr s_;
};

class FakeRemoteStorageApi final : public UnusedRemoteStorageApi {
  public:
    explicit FakeRemoteStorageApi(ServicePtr s) : s_(std::move(s)) {}
    ApiResult<api_types::remote_storage::GetRemoteStorageResponse> get_by_id(
        api_types::remote_storage::GetRemoteStorageRequest request) const override {
        // Not recorded in `calls`, and neither is the configuration lookup, which is why the
        // expected call lists in the tests show no trace of them.
        return api_types::remote_storage::GetRemoteStorageResponse{s_->storages.at(request.id)};
    }
    ApiResult<api_types::remote_storage::UpdateRemoteStorageStatusResponse> update_status(
        api_types::remote_storage::UpdateRemoteStorageStatusRequest request) const override {
        s_->record("update_status");
        std::lock_guard lock(s_->mutex);
        s_->status_updates.push_back(request);
        return api_types::remote_storage::UpdateRemoteStorageStatusResponse{true};
    }

  private:
    ServicePtr s_;
};

class FakeRestoreJobApi final : public UnusedRestoreJobApi {
  public:
    explicit FakeRestoreJobApi(ServicePtr s) : s_(std::move(s)) {}
    ApiResult<rj::CreateRestoreJobResponse> create_job(rj::CreateRestoreJobRequest) const override {
        s_->record("create_job");
        // The id is fixed when the `Service` is built, so repeated runs within one test all report
        // on the same job id, while each job file gets a new one.
        return rj::CreateRestoreJobResponse{s_->job_id};
    }
    ApiResult<rj::CreateRestoreJobFileResponse> create_job_file(
        rj::CreateRestoreJobFileRequest request) const override {
        // The gate comes before the record and the lock: a call waiting here must not hold the
        // mutex through the later steps, or the other calls it waits for could not get in.
        s_->pass_gate("create_job_file");
        s_->record("create_job_file");
        std::lock_guard lock(s_->mutex);
        s_->job_file_ids.push_back(foundation::Uuid::new_v4());
        // Restoring the same version again replaces its entry, so the map leads to the job file of
        // the latest run. Tests that run the same selections repeatedly depend on this to find the
        // right completion in a list that keeps growing.
        s_->job_file_of_version[request.remote_file_version_id] = s_->job_file_ids.back();
        return rj::CreateRestoreJobFileResponse{s_->job_file_ids.back()};
    }
    ApiResult<void> complete_job_file(rj::CompleteRestoreJobFileRequest request) const override {
        s_->pass_gate("complete_job_file");
        // The status becomes part of the logged call, as in "complete_job_file skipped", so one
        // list of strings checks both order and outcome. It is read here, before `request` is
        // moved into the list below.
        s_->record("complete_job_file " + request.status);
        std::lock_guard lock(s_->mutex);
        s_->file_completions.push_back(std::move(request));
        return {};
    }
    ApiResult<void> complete_job(rj::CompleteRestoreJobRequest request) const override {
        s_->record("complete_job " + request.status);
        std::lock_guard lock(s_->mutex);
        s_->job_completions.push_back(std::move(request));
        return {};
    }

  private:
    ServicePtr s_;
};

struct TestEnv {
    explicit TestEnv(ServicePtr s)
        : backup_config_api(s), chunk_api(s), remote_storage_api(s), restore_job_api(s) {}
    // A plain copy is enough: the fakes hold only a shared pointer, so calls made through any copy
    // land in the same `Service`.
    TestEnv clone_env() const { return *this; }

    FakeBackupConfigApi backup_config_api;
    FakeChunkApi chunk_api;
    UnusedRemoteFileVersionApi remote_file_version_api;
    FakeRemoteStorageApi remote_storage_api;
    FakeRestoreJobApi restore_job_api;
    // One call at a time, so that the bookkeeping calls come in one known order.
    std::size_t service_calls_in_flight = 1;
};
// Checks the fakes against the concept here, so that a changed port shows up at this line and not
// somewhere inside the instantiation of `start_restore`.
static_assert(env::RestoreEnv<TestEnv>);

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// A backed-up configuration whose chunks live in one in-memory store, sealed as the backup seals them.
class RestoreFixture : public ::testing::Test {
  protected:
    // Builds what the service would hold for one configuration: its encrypted source directory and
    // two storage records. The source directory is encrypted under keys derived from `dek_`, while
    // storage settings and chunks are sealed with `dek_` itself. `run` passes the same `dek_` to
    // the restore, so the two sides must not drift apart.
    RestoreFixture() {
        dek_.fill(0x42);
        auto keys = domain::DerivedKeys::derive(domain::Dek(std::span<const std::uint8_t, 32>(dek_))).value();
        auto source = domain::metadata_crypto::encrypt_file_path(kSourceDir, keys.metadata_key.bytes(),
                                                                 keys.index_key.bytes())
                          .value();
        auto& config = service_->config;
        config.id = foundation::Uuid::new_v4();
        config.user_id = owner_;
        config.storage_id = foundation::Uuid::new_v4();
        config.local_device_id = foundation::Uuid::new_v4();
        config.encrypted_source_dir = source.ciphertext;
        config.source_dir_nonce = source.nonce;
        config.source_dir_blind_index = source.blind_index;

        // The path is never opened by these tests. `make_storage` below looks only at the id and
        // the flag and hands out an in-memory store, so the settings just have to decrypt and
        // parse.
        api_types::remote_storage::RemoteStorageConfig settings =
            api_types::remote_storage::LocalFilesystemConfig{"/unused"};
        const std::string json = foundation::json::to_json_text(settings);
        auto sealed = adapters::AesGcmEncryptor::create(dek_).value().encrypt(text(json)).value();
        api_types::remote_storage::RemoteStorageEntity entity;
        entity.id = config.storage_id;
        entity.user_id = owner_;
        entity.storage_type = api_types::remote_storage::RemoteStorageType::LocalFilesystem;
        entity.config = model::to_base64(std::move(sealed));
        service_->storages[entity.id] = entity;

        // A second storage, the target of restores into storage.
        entity.id = target_id_;
        // The entity is reused with only its id changed, so both records carry the same sealed
        // settings and the id alone tells the source from the target.
        service_->storages[entity.id] = entity;

        // Replaces the building of a real storage. The flag decides between the store that holds
        // the chunks and the one that receives restored files, and the expectation checks that the
        // id passed in agrees with that flag.
        options_.make_storage = [this](const auto&, const foundation::Uuid& id,
                                       bool restored) -> Result<ports::BoxedStoragePort> {
            // Looked at when the restore asks for a storage, not when the lambda is made, so a
            // test can set `build_error_` after the fixture has been constructed.
            if (build_error_) return fail(*build_error_);
            EXPECT_EQ(id, restored ? target_id_ : service_->config.storage_id);
            return restored ? target_storage_.boxed() : storage_.boxed();
        };
    }

    // A file version of the given chunk texts; `corrupt_at` stores other bytes than its record's hash names.
    RestoreFileSelection add_file(std::string name, std::vector<std::string> parts, int corrupt_at = -1) {
        // The size starts at 0 and grows with each chunk below: "alpha-" and "beta" add 6 and 4,
        // which gives the 10 that the progress events report for the file. The path lies under
        // `kSourceDir`, because the restore places a file by its path relative to that directory.
        RestoreFileSelection selection{foundation::Uuid::new_v4(), std::string(kSourceDir) + "/" + name, 0,
                                       1};
        std::vector<RestoreChunkInfo> infos;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const Bytes claimed = text(parts[i]);
            // A corrupted chunk is changed before it is compressed and sealed, so "gamma" is
            // stored as a perfectly valid "gamma!". Decryption and decompression both succeed and
            // only the comparison with the recorded hash can notice. Altering the sealed bytes
            // instead would already fail AES-GCM authentication and test something else. The
            // default of -1 matches no index.
            const Bytes stored = static_cast<int>(i) == corrupt_at ? text(parts[i] + "!") : claimed;
            const auto digest = domain::crypto::sha256(claimed);
            const std::string hex = foundation::encoding::hex_encode(digest);
            // The key is made from the hash of the claimed text, so two chunks with equal texts
            // name the same object. Keep the texts distinct within a test, above all next to a
            // corrupted chunk, which is stored under the key of its intact text.
            const std::string key = owner_.to_string() + "/" + hex;
            // Compressed first and sealed second, so a reader has to decrypt before it
            // decompresses. Sealed bytes look random and would no longer shrink.
            auto compressed = adapters::ZstdCompressor().compress(stored).value();
            auto sealed = adapters::AesGcmEncryptor::create(dek_).value().encrypt(compressed).value();
            EXPECT_TRUE(storage_.put(ports::ObjectKey(key), sealed.ciphertext));
            RestoreChunkInfo info;
            info.chunk_id = foundation::Uuid::new_v4();
            info.chunk_index = static_cast<std::int32_t>(i);
            info.hash.assign(digest.begin(), digest.end());
            // The plain length of the claimed text, not that of the compressed and sealed object.
            // The byte counts in events and completions are in this unit.
            info.size = static_cast<std::int64_t>(claimed.size());
            // Only the ciphertext goes into the store, so the nonce has to travel in this record.
            // Without it the chunk could not be decrypted.
            info.storage_meta = api_types::chunk::ChunkObjectStoreMeta{
                key, hex, api_types::chunk::ChunkEncryptionMeta{sealed.nonce, {}}};
            infos.push_back(std::move(info));
            selection.size += static_cast<std::int64_t>(claimed.size());
        }
        service_->chunks[selection.version_id] = std::move(infos);
        return selection;
    }

    // Starts a restore and collects its events until the channel has nothing more to give. Without
    // a target it restores into `out_`. It can be called several times in one test, and the
    // service records of the runs add up.
    std::vector<RestoreResult> run(std::vector<RestoreFileSelection> selections,
                                   std::optional<RestoreTarget> target = std::nullopt,
                                   OverwriteBehavior behavior = OverwriteBehavior::Overwrite) {
        TestEnv env(service_);
        env.service_calls_in_flight = calls_in_flight_;
        auto receiver = start_restore(
            std::move(env), std::span<const std::uint8_t, 32>(dek_), service_->config.id,
            std::move(selections), target.value_or(rj::CustomPath{out_.path().string()}), behavior, options_);
        // The tests read `Service` without its lock as soon as this returns. They therefore rely
        // on the channel staying open until the run has made its last service call, even one that
        // follows the final event.
        std::vector<RestoreResult> results;
        while (auto result = receiver.recv()) results.push_back(std::move(*result));
        return results;
    }

    // The object key of one chunk of an added file, for tests that tamper with the store directly.
    std::string key_of(const RestoreFileSelection& selection, std::size_t index) const {
        return service_->chunks.at(selection.version_id).at(index).storage_meta.object_store().key;
    }

    static constexpr std::string_view kSourceDir = "/home/ada/docs";
    std::array<std::uint8_t, 32> dek_{};
    foundation::Uuid owner_ = foundation::Uuid::new_v4();
    // Created by its initializer before the constructor body runs, which already writes the
    // configuration and the storages into it.
    ServicePtr service_ = std::make_shared<Service>();
    InMemoryStorage storage_;
    foundation::Uuid target_id_ = foundation::Uuid::new_v4();
    InMemoryStorage target_storage_;
    // When set, every request for a storage fails with this error.
    std::optional<AppError> build_error_;
    RestoreRunOptions options_;
    TempDir out_;
    // Copied into the environment at the start of `run`, so a change takes effect with the next
    // run. At 1 the bookkeeping calls have one fixed order that a test can compare as a whole.
    std::size_t calls_in_flight_ = 1;
};

std::string read_text(const fs::path& path) {
    const Bytes bytes = quillmere_testing::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(RestoreFixture, TwoFilesAreVerifiedThenRestoredInOrderWithTheirBookkeeping) {
    const auto a = add_file("a.txt", {"alpha-", "beta"});
    const auto b = add_file("sub/b.txt", {"gamma"});
    const std::string pa = a.file_path;
    const std::string pb = b.file_path;

    const auto results = run({a, b});

    // The chunks of both files are verified before the first file starts. The numbers in
    // `ChunkDownloaded` are the chunk index, its size, the running total and the file size, so
    // `a.txt` goes 6 of 10, then 4 more to reach 10 of 10. `Completed` adds up 10 and 5 bytes over
    // 2 files.
    const std::vector<RestoreResult> expected = {
        rr::ConfigLoaded{service_->config.storage_id},
        rr::VerifyingChunks{2, 3},
        rr::ChunkVerified{pa, 0, true},
        rr::ChunkVerified{pa, 1, true},
        rr::ChunkVerified{pb, 0, true},
        rr::IntegrityCheckComplete{3, 3, 0},
        rr::FileStarted{pa, 10, 1},
        rr::ChunkDownloaded{pa, 0, 6, 6, 10},
        rr::ChunkDownloaded{pa, 1, 4, 10, 10},
        rr::FileCompleted{pa, 2, 10},
        rr::FileStarted{pb, 5, 1},
        rr::ChunkDownloaded{pb, 0, 5, 5, 5},
        rr::FileCompleted{pb, 1, 5},
        rr::Completed{2, 15},
    };
    EXPECT_EQ(results, expected);
    EXPECT_EQ(read_text(out_ / "a.txt"), "alpha-beta");
    // The source directory is stripped and the rest of the path is kept, so the restore has to
    // create the `sub` folder itself.
    EXPECT_EQ(read_text(out_.path() / "sub" / "b.txt"), "gamma");

    // Chunk lists are fetched for all files up front, since verification needs them. After that
    // each job file is created and completed before the next one is created, which holds only
    // because one call is in flight at a time.
    const std::vector<std::string> calls = {
        "create_job",
        "get_chunks_for_version",
        "get_chunks_for_version",
        "create_job_file",
        "complete_job_file completed",
        "create_job_file",
        "complete_job_file completed",
        "complete_job completed",
    };
    EXPECT_EQ(service_->calls, calls);
    ASSERT_EQ(service_->file_completions.size(), 2u);
    EXPECT_EQ(service_->file_completions[0],
              (rj::CompleteRestoreJobFileRequest{service_->job_file_ids[0], 10, 2, "completed",
                                                 (out_ / "a.txt").string(), std::nullopt}));
    EXPECT_EQ(service_->file_completions[1].destination_path, (out_.path() / "sub" / "b.txt").string());
    EXPECT_EQ(service_->job_completions,
              (std::vector<rj::CompleteRestoreJobRequest>{{service_->job_id, "completed", std::nullopt}}));
}

// The bookkeeping of a file the destination already holds: the name the job file records is the one
// written (or kept), and a skipped file counts as done without its bytes.
TEST_F(RestoreFixture, ExistingFilesAreRecordedByTheNameTheyEndUnder) {
    const auto a = add_file("a.txt", {"alpha"});
    quillmere_testing::write_file(out_ / "a.txt", text("old"));

    auto results = run({a}, std::nullopt, OverwriteBehavior::KeepBoth);
    EXPECT_EQ(results.back(), RestoreResult(rr::Completed{1, 5}));
    EXPECT_EQ(read_text(out_ / "a.txt"), "old");
    EXPECT_EQ(read_text(out_ / "a (1).txt"), "alpha");
    // The new content went to the numbered name, so the record has to give that name and not the
    // one the selection asked for.
    EXPECT_EQ(service_->file_completions.back().destination_path, (out_ / "a (1).txt").string());

    results = run({a}, std::nullopt, OverwriteBehavior::SkipIfExists);
    // The skipped file counts towards the files, 1, but adds nothing to the bytes, 0.
    EXPECT_EQ(results.back(), RestoreResult(rr::Completed{1, 0}));
    EXPECT_TRUE(std::ranges::any_of(
        results, [](const RestoreResult& r) { return std::holds_alternative<rr::FileSkipped>(r); }));
    // The list still holds the completion of the first run, so the last entry is the one that
    // belongs to the skip.
    EXPECT_EQ(service_->file_completions.back(),
              (rj::CompleteRestoreJobFileRequest{service_->job_file_ids.back(), 0, 0, "skipped",
                                                 (out_ / "a.txt").string(), std::nullopt}));
    EXPECT_EQ(read_text(out_ / "a.txt"), "old");
}

TEST_F(RestoreFixture, IntoStorageTheJobFileRecordsTheKeyAndASecondRunSkipsIt) {
    const auto a = add_file("sub/a.txt", {"alpha-", "beta"});
    // The key is a fixed prefix, the owner's id and the path relative to the source directory. The
    // job file records this key where a restore to disk records a file path.
    const std::string key = "quillmere-restored/" + owner_.to_string() + "/sub/a.txt";
    const RestoreTarget target = rj::RemoteStorage{target_id_};

    auto results = run({a}, target, OverwriteBehavior::SkipIfExists);
    EXPECT_EQ(results.back(), RestoreResult(rr::Completed{1, 10}));
    EXPECT_EQ(target_storage_.object(key), text("alpha-beta"));
    EXPECT_EQ(service_->file_completions.back(),
              (rj::CompleteRestoreJobFileRequest{service_->job_file_ids.back(), 10, 2, "completed", key,
                                                 std::nullopt}));

    // The object written by the first run is still in `target_storage_`, and that is what makes
    // this run skip.
    results = run({a}, target, OverwriteBehavior::SkipIfExists);
    EXPECT_EQ(results.back(), RestoreResult(rr::Completed{1, 0}));
    EXPECT_EQ(service_->file_completions.back(),
              (rj::CompleteRestoreJobFileRequest{service_->job_file_ids.back(), 0, 0, "skipped", key,
                                                 std::nullopt}));
    EXPECT_TRUE(fs::is_empty(out_.path()));
}

TEST_F(RestoreFixture, AMissingChunkStopsTheRestoreBeforeAnythingIsWritten) {
    const auto a = add_file("a.txt", {"alpha-", "beta"});
    const auto b = add_file("b.txt", {"gamma"});
    // Removes the object behind "beta" while its record stays with the service, so only asking the
    // store can reveal the gap.
    ASSERT_TRUE(storage_.delete_(ports::ObjectKey(key_of(a, 1))));
    const std::string reason =
        AppError::internal("Pre-restore integrity check failed: 1 of 3 chunks missing from storage")
            .to_string();

    const auto results = run({a, b});

    // Every chunk is still asked about, the missing one in the middle included.
    const std::vector<RestoreResult> expected = {
        rr::ConfigLoaded{service_->config.storage_id},
        rr::VerifyingChunks{2, 3},
        rr::ChunkVerified{a.file_path, 0, true},
        rr::ChunkVerified{a.file_path, 1, false},
        rr::ChunkVerified{b.file_path, 0, true},
        rr::IntegrityCheckComplete{3, 2, 1},
        rr::Failed{reason, std::nullopt},
    };
    EXPECT_EQ(results, expected);
    EXPECT_TRUE(fs::is_empty(out_.path()));
    // No object was read at all, so the check finds out whether chunks exist without downloading
    // them.
    EXPECT_EQ(storage_.calls(quillmere_testing::StorageOp::Get), 0u);
    // The job was created before the check and has to be closed as failed, but no job file exists
    // yet, so none needs completing.
    EXPECT_EQ(service_->calls, (std::vector<std::string>{"create_job", "get_chunks_for_version",
                                                         "get_chunks_for_version", "complete_job failed"}));
    EXPECT_EQ(service_->job_completions,
              (std::vector<rj::CompleteRestoreJobRequest>{{service_->job_id, "failed", reason}}));
}

TEST_F(RestoreFixture, ACorruptedChunkFailsThatFileAndEndsTheRestore) {
    const auto a = add_file("a.txt", {"alpha"});
    const auto b = add_file("b.txt", {"beta-", "gamma"}, 1);
    const auto c = add_file("c.txt", {"delta"});
    const auto& bad = service_->chunks.at(b.version_id).at(1);
    // The stored text carries the extra "!", so the digest the restore computes is that of
    // "gamma!", while the record still names "gamma".
    const std::string actual = foundation::encoding::hex_encode(domain::crypto::sha256(text("gamma!")));
    const std::string reason = AppError::internal(rj::chunk_hash_mismatch_message(
                                                      1, foundation::encoding::hex_encode(bad.hash), actual))
                                   .to_string();
    // The expected reason is built with the same message helper the model offers, so a change of
    // its wording would go unnoticed. This pins the opening words as a literal; `rfind` with
    // position 0 matches only at the start.
    ASSERT_EQ(reason.rfind("Internal error: Chunk 1 hash mismatch: expected ", 0), 0u);

    const auto results = run({a, b, c});

    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back(), RestoreResult(rr::Failed{reason, b.file_path}));
    // c is never started, and no Completed and no second Failed follow.
    for (const auto& r : results) {
        EXPECT_FALSE(std::holds_alternative<rr::Completed>(r));
        if (const auto* started = std::get_if<rr::FileStarted>(&r)) {
            EXPECT_NE(started->file_path, c.file_path);
        }
    }
    EXPECT_EQ(read_text(out_ / "a.txt"), "alpha");
    // The first chunk of `b.txt` had arrived intact, yet no partial file may be left under the
    // final name.
    EXPECT_FALSE(fs::exists(out_ / "b.txt"));
    EXPECT_FALSE(fs::exists(out_ / "c.txt"));

    // With one call in flight no record is created ahead, so `c.txt` has no job file that would
    // need closing.
    EXPECT_EQ(service_->calls, (std::vector<std::string>{
                                   "create_job", "get_chunks_for_version", "get_chunks_for_version",
                                   "get_chunks_for_version", "create_job_file", "complete_job_file completed",
                                   "create_job_file", "complete_job_file failed", "complete_job failed"}));
    ASSERT_EQ(service_->file_completions.size(), 2u);
    const auto& failed = service_->file_completions[1];
    EXPECT_EQ(failed.error_message, reason);
    EXPECT_EQ(failed.restored_size, 5);  // the first chunk arrived before the bad one
    EXPECT_EQ(failed.total_chunks, 1);
    EXPECT_EQ(service_->job_completions.back().error_message, reason);
}

// A file whose place at the destination cannot be made (a file stands where its folder should be), or
// that finds no descriptor left to read its chunk with, fails alone: the files before and after it are
// restored, and the job and the run end as failed, naming the file, never as completed over a file that
// is missing.
TEST_F(RestoreFixture, AFileItsDestinationCannotTakeFailsAloneAndTheOthersRestore) {
    const auto a = add_file("a.txt", {"alpha"});
    const auto b = add_file("blocked/b.txt", {"beta-", "gamma"});
    const auto c = add_file("c.txt", {"delta"});
    options_.concurrency = 1;  // the chunks are read in the plan's order: a's, b's, c's
    struct Case {
        std::string name;
        bool folder_blocked;  // else b's first chunk finds no descriptor left
    };
    for (const Case& k : {Case{"a file where the folder goes", true}, Case{"no descriptor left", false}})
        for (const std::size_t calls : {std::size_t{1}, std::size_t{8}}) {
            SCOPED_TRACE(k.name + ", calls in flight " + std::to_string(calls));
            // The four passes share one output directory, so it is emptied each time. Files left
            // by the previous pass could otherwise satisfy the checks below.
            fs::remove_all(out_.path());
            fs::create_directories(out_.path());
            if (k.folder_blocked) {
                quillmere_testing::write_file(out_ / "blocked", text("a file, not a folder"));
            } else {
                // The store's count of reads carries over from earlier passes, so the failing call
                // is given relative to it. The next read fetches the only chunk of `a.txt`, and
                // the second one is the first chunk of `b.txt`. This works only with the
                // concurrency of 1 set above, which fixes the order of the reads.
                storage_.fail_call(quillmere_testing::StorageOp::Get,
                                   storage_.calls(quillmere_testing::StorageOp::Get) + 2,
                                   AppError::from_io(std::error_code(EMFILE, std::system_category())));
            }
            calls_in_flight_ = calls;

            const auto results = run({a, b, c});

            EXPECT_EQ(read_text(out_ / "a.txt"), "alpha");
            EXPECT_EQ(read_text(out_ / "c.txt"), "delta");
            if (k.folder_blocked) {
                EXPECT_EQ(read_text(out_ / "blocked"), "a file, not a folder");
            } else {
                EXPECT_FALSE(fs::exists(out_ / "blocked" / "b.txt"));
            }
            ASSERT_FALSE(results.empty());
            const auto* failed = std::get_if<rr::Failed>(&results.back());
            ASSERT_NE(failed, nullptr);
            EXPECT_EQ(failed->file_path, b.file_path);
            const std::string prefix = "Internal error: 1 of 3 files could not be restored: ";
            ASSERT_THAT(failed->reason, ::testing::StartsWith(prefix));
            std::vector<std::string> completed;
            for (const auto& r : results) {
                EXPECT_FALSE(std::holds_alternative<rr::Completed>(r));
                if (const auto* done = std::get_if<rr::FileCompleted>(&r))
                    completed.push_back(done->file_path);
                if (const auto* f = std::get_if<rr::Failed>(&r)) {
                    EXPECT_EQ(f, failed);  // one Failed, the last record
                }
            }
            // `c.txt` completes although `b.txt` failed before it, unlike after a hash mismatch,
            // which ends the run at once.
            EXPECT_EQ(completed, (std::vector<std::string>{a.file_path, c.file_path}));

            // Finds a file's completion by its job file id, because positions in the list mean
            // nothing here: it holds the completions of all passes, and with 8 calls in flight
            // their order can vary.
            auto completion_of = [&](const RestoreFileSelection& file) {
                const auto id = service_->job_file_of_version.at(file.version_id);
                return *std::ranges::find(service_->file_completions, id,
                                          &rj::CompleteRestoreJobFileRequest::id);
            };
            EXPECT_EQ(completion_of(a).status, "completed");
            EXPECT_EQ(completion_of(c).status, "completed");
            const auto lost = completion_of(b);
            EXPECT_EQ(lost.status, "failed");
            EXPECT_EQ(lost.destination_path, (out_ / "blocked" / "b.txt").string());
            ASSERT_TRUE(lost.error_message.has_value());
            // Every string ends with an empty one, so the comparison below would prove nothing if
            // the run's reason stopped right after the prefix.
            EXPECT_FALSE(failed->reason.substr(prefix.size()).empty());
            // The run's reason is the prefix followed by the cause. The file's own message may
            // have other words in front, so only the ending is compared.
            EXPECT_THAT(*lost.error_message, ::testing::EndsWith(failed->reason.substr(prefix.size())));
            EXPECT_EQ(service_->calls.back(), "complete_job failed");
            EXPECT_EQ(service_->job_completions.back(),
                      (rj::CompleteRestoreJobRequest{service_->job_id, "failed", failed->reason}));
        }
}

TEST_F(RestoreFixture, AnExpiredSignInMarksTheStorageAndFailsTheRun) {
    const auto a = add_file("a.txt", {"alpha"});
    // The error carries the id of the storage, and the status update checked below has to name
    // that same id.
    build_error_ = AppError::auth_token_expired(service_->config.storage_id);
    const std::string reason = build_error_->to_string();

    const auto results = run({a});

    EXPECT_EQ(results, (std::vector<RestoreResult>{rr::ConfigLoaded{service_->config.storage_id},
                                                   rr::Failed{reason, std::nullopt}}));
    // The storage could not be built, so no chunk list was fetched. Marking the storage comes
    // after the job has been closed as failed.
    EXPECT_EQ(service_->calls,
              (std::vector<std::string>{"create_job", "complete_job failed", "update_status"}));
    ASSERT_EQ(service_->status_updates.size(), 1u);
    EXPECT_EQ(service_->status_updates[0].id, service_->config.storage_id);
    EXPECT_EQ(service_->status_updates[0].status,
              api_types::remote_storage::RemoteStorageStatus::AuthTokenExpired);
    EXPECT_TRUE(fs::is_empty(out_.path()));
}

// Far from the service, a file's bookkeeping must not wait for the last file's: the job files of
// different files are created, and completed, while others are still in flight.
TEST_F(RestoreFixture, JobFileCallsOfDifferentFilesAreInFlightTogether) {
    constexpr std::size_t kFiles = 6;
    std::vector<RestoreFileSelection> files;
    // Each text, such as "part 0", is 6 bytes long as long as the index has one digit. That gives
    // the total of 6 times `kFiles`, or 36 bytes, expected below.
    for (std::size_t i = 0; i < kFiles; ++i)
        files.push_back(add_file("f" + std::to_string(i), {"part " + std::to_string(i)}));
    // Above the number of files, so the limit itself never keeps a call waiting and all 6 can meet
    // at the gate.
    calls_in_flight_ = 8;
    // Each call now blocks until 6 of its kind are inside. A run that made them one at a time
    // would sit out ten seconds per call and then fail on `most_inside`.
    service_->gate = kFiles;

    const auto results = run(files);

    EXPECT_EQ(results.back(), RestoreResult(rr::Completed{kFiles, 6 * kFiles}));
    EXPECT_EQ(service_->most_inside["create_job_file"], kFiles);
    EXPECT_EQ(service_->most_inside["complete_job_file"], kFiles);
    // Progress keeps the plan's order, and each file's completion names its own record.
    std::vector<std::string> started;
    for (const auto& r : results)
        if (const auto* s = std::get_if<rr::FileStarted>(&r)) started.push_back(s->file_path);
    ASSERT_EQ(started.size(), kFiles);
    for (std::size_t i = 0; i < kFiles; ++i) {
        EXPECT_EQ(started[i], files[i].file_path);
        // Completions can arrive in any order, so each is looked up through the job file id that
        // was handed out for the file's version.
        const auto id = service_->job_file_of_version.at(files[i].version_id);
        const auto done =
            std::ranges::find(service_->file_completions, id, &rj::CompleteRestoreJobFileRequest::id);
        ASSERT_NE(done, service_->file_completions.end());
        EXPECT_EQ(done->destination_path, (out_ / ("f" + std::to_string(i))).string());
    }
    // The job is completed last, after every file's completion was answered.
    EXPECT_EQ(service_->calls.back(), "complete_job completed");
    EXPECT_EQ(service_->file_completions.size(), kFiles);
}

// A failure in the middle with records created ahead: none is left pending, the later ones carry the
// failure's reason, and the job fails after all of them.
TEST_F(RestoreFixture, AFailureWithRecordsCreatedAheadLeavesNoneOpen) {
    const auto a = add_file("a.txt", {"alpha"});
    const auto b = add_file("b.txt", {"beta-", "gamma"}, 1);
    const auto c = add_file("c.txt", {"delta"});
    const auto d = add_file("d.txt", {"epsilon"});
    // More than the 4 files, so the records of `c.txt` and `d.txt` can be created before the bad
    // chunk of `b.txt` is reached.
    calls_in_flight_ = 8;

    const auto results = run({a, b, c, d});

    const auto* failed = std::get_if<rr::Failed>(&results.back());
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->file_path, b.file_path);
    const std::string reason = failed->reason;
    EXPECT_FALSE(fs::exists(out_ / "c.txt"));
    EXPECT_FALSE(fs::exists(out_ / "d.txt"));

    // c and d were recorded ahead of b's failure.
    ASSERT_EQ(service_->job_file_ids.size(), 4u);
    // One completion for each record created: a job file that was opened must be closed even if
    // its file was never started.
    ASSERT_EQ(service_->file_completions.size(), 4u);
    auto completion_of = [&](const RestoreFileSelection& file) {
        const auto id = service_->job_file_of_version.at(file.version_id);
        return *std::ranges::find(service_->file_completions, id, &rj::CompleteRestoreJobFileRequest::id);
    };
    EXPECT_EQ(completion_of(a).status, "completed");
    EXPECT_EQ(completion_of(b).status, "failed");
    EXPECT_EQ(completion_of(b).error_message, reason);
    for (const auto* later : {&c, &d}) {
        // Nothing was written for these files, so they have 0 bytes, 0 chunks and no destination
        // path, and their error is the reason `b.txt` failed for.
        EXPECT_EQ(completion_of(*later),
                  (rj::CompleteRestoreJobFileRequest{service_->job_file_of_version.at(later->version_id), 0,
                                                     0, "failed", std::nullopt, reason}));
    }
    // The job is closed after the records of all its files, the ones that never started included.
    EXPECT_EQ(service_->calls.back(), "complete_job failed");
    EXPECT_EQ(service_->job_completions,
              (std::vector<rj::CompleteRestoreJobRequest>{{service_->job_id, "failed", reason}}));
}

}  // namespace
}  // namespace quillmere_core::applications::restore
