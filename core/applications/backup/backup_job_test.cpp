#include "core/applications/backup/backup_job.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/encoding/encoding.hpp"
#include "foundation/log/log.hpp"
#include "testing/backup_fixture.hpp"

namespace quillmere_core::applications::backup {
namespace {

namespace br = api_types::backup;
namespace bj = api_types::backup_job;
using quillmere_testing::all_of;
using quillmere_testing::BackupFixture;
using quillmere_testing::FakeServiceState;
using quillmere_testing::noise_bytes;
using quillmere_testing::result_names;
using quillmere_testing::StorageOp;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kChunk = 2 * kMiB;

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    model::Chunk c;
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), c.hash.data(), &n, EVP_sha256(), nullptr);
    return c.hash_string();
}

// Moves a file's modification time, so that the scan sees it changed even within one clock tick.
void touch_later(const std::filesystem::path& path, int seconds) {
    const auto t = std::filesystem::last_write_time(path);
    std::filesystem::last_write_time(path, t + std::chrono::seconds(seconds));
}

class BackupRunTest : public ::testing::Test {
  protected:
    BackupFixture fx;
};

// A name that is not text cannot be backed up; the run says so as a failed file under the folder that
// holds it, also when nothing else is to do, instead of ending as a success.
TEST_F(BackupRunTest, EntriesSkippedForTheirNameFailTheRunWithErrors) {
    const std::string file_reason =
        "A file in this folder has a name that is not valid UTF-8; it was not backed up";
    const std::string dir_reason =
        "A folder in this folder has a name that is not valid UTF-8; it and everything in it were not backed "
        "up";
    fx.write("sub/bad\xFFname.txt", noise_bytes(10, 1));
    fx.write("odd\xFE/inside.txt", noise_bytes(10, 2));

    const auto alone = fx.run();
    ASSERT_THAT(result_names(alone),
                ElementsAre("ConfigLoaded", "IndexUpdated", "CandidatesFound", "FileFailed", "FileFailed",
                            "Completed", "CleanupCompleted"));
    EXPECT_THAT(all_of<br::FileFailed>(alone),
                ::testing::UnorderedElementsAre(br::FileFailed{(fx.source / "sub").string(), file_reason},
                                                br::FileFailed{fx.source.string(), dir_reason}));
    EXPECT_EQ(std::get<br::Completed>(alone[5]), (br::Completed{0, 0, 0, 0}));
    FakeServiceState s = fx.service.snapshot();
    ASSERT_EQ(s.jobs.size(), 1u);
    EXPECT_EQ(
        s.job_completions.at(s.jobs[0]),
        (bj::CompleteBackupJobRequest{s.jobs[0], "completed_with_errors", "2 file(s) failed during backup"}));
    ASSERT_EQ(s.job_file_order.size(), 2u);
    for (const auto& id : s.job_file_order) EXPECT_EQ(s.job_files.at(id).completion->status, "failed");

    // Beside a good file: that one is backed up, the run still ends with errors, on every run.
    fx.write("good.txt", noise_bytes(10, 3));
    const auto mixed = fx.run();
    ASSERT_THAT(result_names(mixed),
                ElementsAre("ConfigLoaded", "IndexUpdated", "CandidatesFound", "FileStarted", "ChunkUploaded",
                            "FileCompleted", "FileFailed", "FileFailed", "Completed", "CleanupCompleted"));
    s = fx.service.snapshot();
    ASSERT_EQ(s.jobs.size(), 2u);
    EXPECT_EQ(s.job_completions.at(s.jobs[1]).status, "completed_with_errors");
}

// Chunk boundaries: 2 MiB chunks, only a file's last chunk shorter, an empty file none.
TEST_F(BackupRunTest, FirstRunReportsEveryStepInOrderAndStoresEveryChunkOpenable) {
    struct Case {
        std::string name;
        std::size_t size;
        std::vector<std::uint32_t> chunk_sizes;
    };
    const std::vector<Case> cases = {
        {"a_empty", 0, {}},
        {"b_one", 1, {1}},
        {"c_two_mib", kChunk, {kChunk}},
        {"d_two_mib_plus_one", kChunk + 1, {kChunk, 1}},
        {"e_five_mib", 5 * kMiB, {kChunk, kChunk, kMiB}},
    };
    std::map<std::string, std::vector<std::uint8_t>> contents;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        contents[cases[i].name] = noise_bytes(cases[i].size, static_cast<std::uint32_t>(i + 1));
        fx.write(cases[i].name, contents[cases[i].name]);
        total += cases[i].size;
    }

    const auto results = fx.run();

    std::vector<std::string> expected = {"ConfigLoaded", "IndexUpdated", "CandidatesFound"};
    for (const auto& c : cases) {
        expected.push_back("FileStarted");
        for (std::size_t i = 0; i < c.chunk_sizes.size(); ++i) expected.push_back("ChunkUploaded");
        expected.push_back("FileCompleted");
    }
    expected.push_back("Completed");
    expected.push_back("CleanupCompleted");
    ASSERT_THAT(result_names(results), ElementsAreArray(expected));

    EXPECT_EQ(std::get<br::ConfigLoaded>(results[0]), (br::ConfigLoaded{fx.config_id, fx.storage_id}));
    EXPECT_EQ(std::get<br::IndexUpdated>(results[1]), (br::IndexUpdated{5, 0}));
    EXPECT_EQ(std::get<br::CandidatesFound>(results[2]), (br::CandidatesFound{5, total}));

    const auto chunks = all_of<br::ChunkUploaded>(results);
    const auto files = all_of<br::FileCompleted>(results);
    std::size_t next_chunk = 0;
    std::uint64_t uploaded_total = 0;
    for (std::size_t f = 0; f < cases.size(); ++f) {
        const auto& c = cases[f];
        const std::string path = (fx.source / c.name).string();
        std::uint64_t running = 0, uploaded = 0;
        for (std::uint32_t i = 0; i < c.chunk_sizes.size(); ++i) {
            const auto& chunk = chunks[next_chunk++];
            running += c.chunk_sizes[i];
            uploaded += chunk.uploaded_size;
            EXPECT_EQ(chunk.file_path, path);
            EXPECT_EQ(chunk.chunk_index, i);
            EXPECT_EQ(chunk.chunk_size, c.chunk_sizes[i]);
            EXPECT_FALSE(chunk.deduplicated);
            EXPECT_GT(chunk.uploaded_size, 0u);
            EXPECT_EQ(chunk.bytes_uploaded, running);
            EXPECT_EQ(chunk.file_size, c.size);
            // Every stored object opens with the catalogue's nonce and gives back the file's bytes.
            const auto& content = contents[c.name];
            const std::span<const std::uint8_t> piece(content.data() + i * kChunk, c.chunk_sizes[i]);
            EXPECT_EQ(fx.open_stored_chunk(sha256_hex(piece)),
                      std::vector<std::uint8_t>(piece.begin(), piece.end()));
        }
        EXPECT_EQ(files[f],
                  (br::FileCompleted{path, static_cast<std::uint32_t>(c.chunk_sizes.size()), uploaded, 0}));
        uploaded_total += uploaded;
    }
    EXPECT_EQ(std::get<br::Completed>(results[results.size() - 2]),
              (br::Completed{5, total, uploaded_total, 0}));
    EXPECT_EQ(std::get<br::CleanupCompleted>(results.back()), (br::CleanupCompleted{0, 0}));

    const FakeServiceState s = fx.service.snapshot();
    ASSERT_EQ(s.jobs.size(), 1u);
    EXPECT_EQ(s.job_completions.at(s.jobs[0]),
              (bj::CompleteBackupJobRequest{s.jobs[0], "completed", std::nullopt}));
    ASSERT_EQ(s.version_order.size(), 5u);
    for (const auto& id : s.version_order) {
        const auto& v = s.versions.at(id);
        EXPECT_EQ(v.request.version, 1u);
        EXPECT_THAT(v.statuses, ElementsAre("Uploading", "UploadCompleted", "VerifiedOnRemoteStorage"));
    }
    for (const auto& id : s.job_file_order) EXPECT_EQ(s.job_files.at(id).completion->status, "completed");
    // Every object key is "{user_id}/{64 hex}".
    for (const auto& [key, bytes] : fx.storage.objects()) {
        const auto slash = key.find('/');
        EXPECT_EQ(key.substr(0, slash), fx.user_id.to_string());
        EXPECT_EQ(key.size() - slash - 1, 64u);
    }
    // Each file is marked in the index with its version.
    for (const auto& c : cases) {
        auto entry = fx.index->get_by_path(fx.config_id, (fx.source / c.name).string()).value();
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->last_backed_up_version, 1);
        EXPECT_TRUE(entry->synced_at);
    }
}

TEST_F(BackupRunTest, SecondRunOfAnUnchangedFolderUploadsNothingAndCreatesNoJob) {
    fx.write("a", noise_bytes(3 * kMiB, 1));
    fx.write("b", noise_bytes(10, 2));
    ASSERT_EQ(result_names(fx.run()).back(), "CleanupCompleted");
    const auto puts = fx.storage.calls(StorageOp::Put);

    const auto second = fx.run();
    EXPECT_THAT(result_names(second),
                ElementsAre("ConfigLoaded", "IndexUpdated", "CandidatesFound", "Completed"));
    EXPECT_EQ(std::get<br::IndexUpdated>(second[1]), (br::IndexUpdated{0, 0}));
    EXPECT_EQ(std::get<br::CandidatesFound>(second[2]), (br::CandidatesFound{0, 0}));
    EXPECT_EQ(std::get<br::Completed>(second[3]), (br::Completed{0, 0, 0, 0}));
    EXPECT_EQ(fx.storage.calls(StorageOp::Put), puts);
    EXPECT_EQ(fx.service.snapshot().jobs.size(), 1u);
}

TEST_F(BackupRunTest, ChangedFileGetsTheNextVersionAndItsUnchangedChunksAreDeduplicated) {
    auto content = noise_bytes(4 * kMiB + 100, 7);
    const auto path = fx.write("big", content);
    fx.write("other", noise_bytes(50, 8));
    fx.run();

    content.resize(5 * kMiB);  // the third chunk changes and grows; the first two stay
    quillmere_testing::write_file(path, content);
    touch_later(path, 5);
    const auto results = fx.run();

    ASSERT_THAT(
        result_names(results),
        ElementsAre("ConfigLoaded", "IndexUpdated", "CandidatesFound", "FileStarted", "ChunkUploaded",
                    "ChunkUploaded", "ChunkUploaded", "FileCompleted", "Completed", "CleanupCompleted"));
    EXPECT_EQ(std::get<br::FileStarted>(results[3]), (br::FileStarted{path.string(), 5 * kMiB, 2}));
    const auto chunks = all_of<br::ChunkUploaded>(results);
    EXPECT_TRUE(chunks[0].deduplicated);
    EXPECT_EQ(chunks[0].uploaded_size, 0u);
    EXPECT_TRUE(chunks[1].deduplicated);
    EXPECT_FALSE(chunks[2].deduplicated);
    const auto completed = std::get<br::FileCompleted>(results[7]);
    EXPECT_EQ(completed.deduplicated_bytes, 2 * kChunk);
    EXPECT_EQ(completed.uploaded_bytes, chunks[2].uploaded_size);

    const FakeServiceState s = fx.service.snapshot();
    EXPECT_EQ(s.versions.at(s.version_order.back()).request.version, 2u);
    // A deduplicated chunk is registered without encryption facts; the catalogue keeps the first ones.
    const auto& first = s.chunks.at(sha256_hex(std::span(content.data(), kChunk)));
    ASSERT_EQ(first.registrations.size(), 2u);
    EXPECT_TRUE(first.registrations[0].storage_meta.object_store().encryption);
    EXPECT_FALSE(first.registrations[1].storage_meta.object_store().encryption);
    EXPECT_EQ(fx.index->get_by_path(fx.config_id, path.string()).value()->last_backed_up_version, 2);
}

// An object in storage that the service does not know is replaced and its metadata sent.
TEST_F(BackupRunTest, StaleObjectIsWrittenAgainAndItsStorageMetadataUpdated) {
    const auto content = noise_bytes(1000, 3);
    fx.write("f", content);
    const std::string key = fx.user_id.to_string() + "/" + sha256_hex(content);
    ASSERT_TRUE(fx.storage.put(model::ObjectKey(key), {1, 2, 3}));  // sealed under who knows what

    const auto results = fx.run();
    const auto chunks = all_of<br::ChunkUploaded>(results);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_FALSE(chunks[0].deduplicated);
    EXPECT_EQ(chunks[0].uploaded_size, 0u);

    const FakeServiceState s = fx.service.snapshot();
    ASSERT_EQ(s.storage_meta_updates.size(), 1u);
    EXPECT_EQ(s.storage_meta_updates[0].chunk_id, s.chunks.at(sha256_hex(content)).id);
    EXPECT_FALSE(s.chunks.at(sha256_hex(content)).registrations[0].storage_meta.object_store().encryption);
    EXPECT_EQ(fx.open_stored_chunk(sha256_hex(content)), content);
}

// The service already has the chunk but storage lost its object: the object written anew must become
// the one the catalogue describes, or it can never be restored.
TEST_F(BackupRunTest, ObjectWrittenAnewForAChunkTheServiceKnewGetsItsNonceRecorded) {
    const auto content = noise_bytes(5000, 4);
    fx.write("f", content);
    const std::string hash = sha256_hex(content);
    const auto old_id = foundation::Uuid::new_v4();
    fx.service.with_state([&](FakeServiceState& s) {
        api_types::chunk::ChunkObjectStoreMeta meta{
            fx.user_id.to_string() + "/" + hash, hash,
            api_types::chunk::ChunkEncryptionMeta{std::vector<std::uint8_t>(12, 9), {}}};
        s.chunks[hash] = FakeServiceState::ChunkRecord{old_id, meta, {}};
        return 0;
    });

    const auto results = fx.run();
    ASSERT_EQ(result_names(results).back(), "CleanupCompleted");
    const auto chunks = all_of<br::ChunkUploaded>(results);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_FALSE(chunks[0].deduplicated);
    EXPECT_GT(chunks[0].uploaded_size, 0u);

    const FakeServiceState s = fx.service.snapshot();
    ASSERT_EQ(s.storage_meta_updates.size(), 1u);
    EXPECT_EQ(s.storage_meta_updates[0].chunk_id, old_id);
    EXPECT_EQ(fx.open_stored_chunk(hash), content);
}

// Two writers of one new chunk (two devices, two processes) both find it missing and both write it; the
// storage keeps the last put and the catalogue whichever registration came last. Sealed over the same
// frame they write the same object under the same nonce, so any pairing of the two opens.
TEST(ChunkSeal, TwoWritersOfOneChunkStoreTheSameObjectUnderTheSameNonce) {
    const auto data = noise_bytes(70'000, 11);
    model::Chunk chunk{data, {}, 0, static_cast<std::uint32_t>(data.size())};
    EVP_Digest(data.data(), data.size(), chunk.hash.data(), nullptr, EVP_sha256(), nullptr);
    const model::ObjectKey key("user/" + chunk.hash_string());
    const adapters::ZstdCompressor compressor(kBackupCompressionLevel);
    const auto data_key = noise_bytes(32, 12);
    quillmere_testing::InMemoryStorage first, second;  // each checked before the other had written
    const auto a = upload_or_deduplicate_chunk(first, key, chunk, compressor,
                                               adapters::AesGcmEncryptor::create(data_key).value());
    const auto b = upload_or_deduplicate_chunk(second, key, chunk, compressor,
                                               adapters::AesGcmEncryptor::create(data_key).value());
    ASSERT_TRUE(a.has_value() && b.has_value());
    ASSERT_TRUE(a->nonce.has_value());
    EXPECT_EQ(a->nonce, b->nonce);
    EXPECT_EQ(first.object(key.as_str()), second.object(key.as_str()));
}

// A registered chunk's key stays held until the barrier that covers its object has settled: until then
// a later chunk of the key leans on the holder rather than looking in storage, where a barrier at work
// or a failed one may hide the object. A holder that failed gives the key up at once.
TEST(ChunkKeyClaimsTest, ARegisteredKeyIsHeldUntilItsBarrierHasSettled) {
    auto& claims = ChunkKeyClaims::process();
    const std::string key = foundation::Uuid::new_v4().to_string() + "/user/hash";
    auto holder = claims.hold(key);
    ASSERT_TRUE(holder.owner);
    claims.settle(key, holder.claim, true);
    {
        ChunkKeyClaims::Kept kept;
        kept.add(key, holder.claim);
        auto later = claims.hold(key);
        EXPECT_FALSE(later.owner);
        bool owner = false;
        EXPECT_TRUE(claims.await(key, later.claim, owner));  // stored and registered: a duplicate
    }
    auto next = claims.hold(key);
    EXPECT_TRUE(next.owner);
    claims.settle(key, next.claim, false);
    auto after_failure = claims.hold(key);
    EXPECT_TRUE(after_failure.owner);
    claims.settle(key, after_failure.claim, false);
}

// A fix-up that failed leaves the service's row without a seal. A later run of the same content (and a
// copy of it beside) finds the object and a row the service knows: it must seal, write and record the
// chunk again instead of completing versions that can never be restored.
TEST_F(BackupRunTest, AFixUpThatFailedIsRedoneBeforeAVersionIsCompletedOverIt) {
    const auto content = noise_bytes(1000, 5);
    fx.write("f", content);
    const std::string hash = sha256_hex(content);
    ASSERT_TRUE(fx.storage.put(model::ObjectKey(fx.user_id.to_string() + "/" + hash), {1, 2, 3}));
    fx.service.fail_call("chunk.update_storage_meta", 1, quillmere_testing::transport_failure());
    const auto first = fx.run();
    ASSERT_EQ(all_of<br::FileFailed>(first).size(), 1u);
    ASSERT_FALSE(fx.service.snapshot().chunks.at(hash).storage_meta.object_store().encryption);

    fx.write("g", content);
    const auto second = fx.run();
    EXPECT_THAT(all_of<br::FileFailed>(second), IsEmpty());
    EXPECT_EQ(all_of<br::FileCompleted>(second).size(), 2u);
    EXPECT_EQ(fx.open_stored_chunk(hash), content);
}

// A writer whose frames differ (another build, another zstd) wrote the object last, after this pass had
// recorded its own seal for the row the service already had: the recorded seal does not open what is
// stored. The pass reads the row back, finds that, and writes its object again before the version is
// completed.
TEST_F(BackupRunTest, AnObjectTheRecordedSealDoesNotOpenIsWrittenAgainBeforeTheVersionCompletes) {
    const auto content = noise_bytes(5000, 6);
    fx.write("f", content);
    ASSERT_EQ(all_of<br::FileCompleted>(fx.run()).size(), 1u);
    const std::string hash = sha256_hex(content);
    const model::ObjectKey key(fx.user_id.to_string() + "/" + hash);
    ASSERT_TRUE(fx.storage.delete_(key).has_value());  // lost from storage; the row stays

    auto other_frame = adapters::ZstdCompressor(19).compress(content).value();
    other_frame.push_back(0);  // whatever another encoder makes of the same content
    auto encryptor = adapters::AesGcmEncryptor::create(fx.data_key.bytes()).value();
    ASSERT_TRUE(encryptor.seal_chunk_in_place(other_frame).has_value());
    // The other writer's put lands right after this pass's one.
    struct OvertakenPut final : ports::StoragePort {
        quillmere_testing::InMemoryStorage store;
        model::ObjectKey key;
        std::vector<std::uint8_t> other;
        std::atomic<bool> overtaken{false};
        Result<void> put(const ports::ObjectKey& k, std::vector<std::uint8_t> data) override {
            auto put = store.put(k, std::move(data));
            if (put && k == key && !overtaken.exchange(true)) return store.put(k, other);
            return put;
        }
        Result<std::vector<std::uint8_t>> get(const ports::ObjectKey& k) override { return store.get(k); }
        Result<void> delete_(const ports::ObjectKey& k) override { return store.delete_(k); }
        Result<std::vector<ports::ObjectKey>> list(const ports::ObjectKey& p) override {
            return store.list(p);
        }
        Result<bool> exists(const ports::ObjectKey& k) override { return store.exists(k); }
        bool concurrent() const override { return true; }
    };
    auto overtaken = std::make_shared<OvertakenPut>();
    overtaken->store = fx.storage;
    overtaken->key = key;
    overtaken->other = other_frame;
    fx.env.factory = [overtaken](const auto&, const foundation::Uuid&) -> Result<ports::BoxedStoragePort> {
        return ports::borrow(*overtaken);
    };
    fx.write("g", content);
    const auto results = fx.run();
    EXPECT_THAT(all_of<br::FileFailed>(results), IsEmpty());
    EXPECT_EQ(all_of<br::FileCompleted>(results).size(), 1u);
    EXPECT_EQ(fx.open_stored_chunk(hash), content);
}

TEST_F(BackupRunTest, AChunkThatFailsFailsItsFileOnlyAndTheFileIsChosenAgainNextRun) {
    fx.env.backup_parallelism = 1;  // the fault is armed by call count
    fx.write("a", noise_bytes(5 * kMiB, 1));
    fx.write("b", noise_bytes(100, 2));
    fx.storage.fail_call(StorageOp::Exists, 2, AppError::network("storage unreachable"));

    const auto results = fx.run();
    ASSERT_THAT(result_names(results),
                ElementsAre("ConfigLoaded", "IndexUpdated", "CandidatesFound", "FileStarted", "ChunkUploaded",
                            "FileFailed", "FileStarted", "ChunkUploaded", "FileCompleted", "Completed",
                            "CleanupCompleted"));
    EXPECT_EQ(std::get<br::FileFailed>(results[5]),
              (br::FileFailed{(fx.source / "a").string(), "Network error: storage unreachable"}));
    const auto b_done = std::get<br::FileCompleted>(results[8]);
    EXPECT_EQ(std::get<br::Completed>(results[9]), (br::Completed{1, 100, b_done.uploaded_bytes, 0}));

    const FakeServiceState s = fx.service.snapshot();
    EXPECT_EQ(
        s.job_completions.at(s.jobs[0]),
        (bj::CompleteBackupJobRequest{s.jobs[0], "completed_with_errors", "1 file(s) failed during backup"}));
    const auto& failed = *s.job_files.at(s.job_file_order[0]).completion;
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.error_message, "Network error: storage unreachable");
    EXPECT_EQ(failed.total_chunks, 1);  // the chunk before the failure
    EXPECT_GT(failed.uploaded_size, 0);
    EXPECT_THAT(s.versions.at(s.version_order[0]).statuses, ElementsAre("Uploading"));

    EXPECT_FALSE(fx.index->get_by_path(fx.config_id, (fx.source / "a").string()).value()->synced_at);
    const auto again = fx.run();
    EXPECT_EQ(std::get<br::CandidatesFound>(again[2]), (br::CandidatesFound{1, 5 * kMiB}));
    EXPECT_EQ(std::get<br::FileStarted>(again[3]).version, 1u);
    // Its first chunk is already stored.
    EXPECT_TRUE(all_of<br::ChunkUploaded>(again)[0].deduplicated);
}

// Service failures inside one file: the file fails, the run goes on.
TEST_F(BackupRunTest, ServiceFailuresWithinAFileFailThatFile) {
    struct Case {
        std::string op;
        std::size_t nth;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"remote_file_version.create",
         1,
         {"ConfigLoaded", "IndexUpdated", "CandidatesFound", "FileStarted", "FileFailed", "Completed",
          "CleanupCompleted"}},
        {"chunk.create",
         1,
         {"ConfigLoaded", "IndexUpdated", "CandidatesFound", "FileStarted", "FileFailed", "Completed",
          "CleanupCompleted"}},
        // Status updates and job-file completion are only logged: the file still succeeds.
        {"remote_file_version.update_status",
         1,
         {"ConfigLoaded", "IndexUpdated", "CandidatesFound", "FileStarted", "ChunkUploaded", "FileCompleted",
          "Completed", "CleanupCompleted"}},
        {"backup_job.complete_job_file",
         1,
         {"ConfigLoaded", "IndexUpdated", "CandidatesFound", "FileStarted", "ChunkUploaded", "FileCompleted",
          "Completed", "CleanupCompleted"}},
        {"backup_job.complete_job",
         1,
         {"ConfigLoaded", "IndexUpdated", "CandidatesFound", "FileStarted", "ChunkUploaded", "FileCompleted",
          "Completed", "CleanupCompleted"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        BackupFixture f;
        f.write("x", noise_bytes(10, 1));
        f.service.fail_call(c.op, c.nth, quillmere_testing::transport_failure());
        const auto results = f.run();
        EXPECT_THAT(result_names(results), ElementsAreArray(c.names));
        for (const auto& failed : all_of<br::FileFailed>(results))
            EXPECT_THAT(failed.reason, ::testing::StartsWith("Network error"));
    }
}

// Failures that end the run: Failed is last, the job (when it exists) is completed as failed.
TEST_F(BackupRunTest, RunEndingFailuresReportFailedAndMarkTheJob) {
    struct Case {
        std::string op;
        std::vector<std::string> names;
        bool job_exists;
    };
    const std::vector<Case> cases = {
        {"backup_config.get_by_id", {"Failed"}, false},
        {"remote_storage.get_by_id", {"Failed"}, false},
        {"backup_job.create_job", {"ConfigLoaded", "IndexUpdated", "CandidatesFound", "Failed"}, false},
        {"backup_job.create_job_file",
         {"ConfigLoaded", "IndexUpdated", "CandidatesFound", "FileStarted", "Failed"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        BackupFixture f;
        f.write("x", noise_bytes(10, 1));
        f.write("y", noise_bytes(10, 2));
        f.service.fail_always(c.op, quillmere_testing::transport_failure("down"));
        const auto results = f.run();
        ASSERT_THAT(result_names(results), ElementsAreArray(c.names));
        const auto failed = std::get<br::Failed>(results.back());
        EXPECT_THAT(failed.reason, ::testing::StartsWith("Network error"));
        EXPECT_EQ(failed.file_path, std::nullopt);
        const FakeServiceState s = f.service.snapshot();
        ASSERT_EQ(s.jobs.size(), c.job_exists ? 1u : 0u);
        if (c.job_exists) {
            EXPECT_EQ(s.job_completions.at(s.jobs[0]),
                      (bj::CompleteBackupJobRequest{s.jobs[0], "failed", failed.reason}));
        }
    }
}

// A fault of the code itself (an allocation that fails, say) thrown on the run's own thread, or in a
// body the run hands to its call threads: the run still ends with `Failed`, a job that exists is
// completed as failed, and the configuration may run again at once.
TEST_F(BackupRunTest, AThrowInsideTheRunEndsItAsFailed) {
    struct Case {
        std::string op;
        std::size_t nth;
        bool job_exists;
    };
    const std::vector<Case> cases = {
        {"backup_job.create_job", 1, false},        // the run's thread, before the job
        {"backup_job.complete_job", 1, true},       // the run's thread, once every file is settled
        {"backup_job.complete_job_file", 1, true},  // a file's settling, on the call threads
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        BackupFixture f;
        f.write("x", noise_bytes(10, 1));
        f.write("y", noise_bytes(10, 2));
        f.service.throw_on_call(c.op, c.nth, "thrown by the test");
        const auto results = f.run();
        ASSERT_FALSE(results.empty());
        ASSERT_TRUE(std::holds_alternative<br::Failed>(results.back())) << result_names(results).back();
        EXPECT_THAT(std::get<br::Failed>(results.back()).reason, ::testing::HasSubstr("thrown by the test"));
        EXPECT_THAT(all_of<br::Completed>(results), IsEmpty());
        const FakeServiceState s = f.service.snapshot();
        ASSERT_EQ(s.jobs.size(), c.job_exists ? 1u : 0u);
        if (c.job_exists) {
            EXPECT_EQ(s.job_completions.at(s.jobs[0]).status, "failed");
        }
        // The claim on the configuration went with the run.
        const auto again = f.run();
        ASSERT_FALSE(again.empty());
        EXPECT_TRUE(std::holds_alternative<br::Completed>(again.back()) ||
                    std::holds_alternative<br::CleanupCompleted>(again.back()))
            << result_names(again).back();
    }
}

TEST_F(BackupRunTest, ExpiredCloudSignInMarksTheStorageAndFailsTheJob) {
    fx.write("x", noise_bytes(10, 1));
    fx.write("y", noise_bytes(10, 2));
    fx.env.factory = [](const auto&, const foundation::Uuid& storage_id) -> Result<ports::BoxedStoragePort> {
        return fail(AppError::auth_token_expired(storage_id));
    };
    const auto results = fx.run();

    ASSERT_THAT(result_names(results),
                ElementsAre("ConfigLoaded", "IndexUpdated", "CandidatesFound", "FileStarted", "Failed"));
    const std::string text = "Auth token expired for storage " + fx.storage_id.to_string();
    EXPECT_EQ(std::get<br::Failed>(results.back()).reason, text);
    const FakeServiceState s = fx.service.snapshot();
    EXPECT_EQ(s.storage_statuses.at(fx.storage_id),
              api_types::remote_storage::RemoteStorageStatus::AuthTokenExpired);
    // Records made in flight come in any order: the failed file's is the one completed.
    std::size_t completed = 0;
    for (const auto& [id, file] : s.job_files) {
        if (!file.completion) continue;
        ++completed;
        EXPECT_EQ(file.completion->error_message, text);
    }
    EXPECT_GE(completed, 1u);
    EXPECT_EQ(s.job_completions.at(s.jobs[0]).status, "failed");
    EXPECT_EQ(s.job_completions.at(s.jobs[0]).error_message, text);
}

TEST_F(BackupRunTest, ExpiredSignInStillReportsFailedWhenTheStatusUpdateFails) {
    fx.write("x", noise_bytes(10, 1));
    fx.env.factory = [](const auto&, const foundation::Uuid& id) -> Result<ports::BoxedStoragePort> {
        return fail(AppError::auth_token_expired(id));
    };
    fx.service.fail_always("remote_storage.update_status", quillmere_testing::transport_failure());
    const auto results = fx.run();
    EXPECT_EQ(result_names(results).back(), "Failed");
}

// A folder that cannot be seen must not look like a folder whose files were all deleted.
TEST_F(BackupRunTest, MissingSourceFolderFailsTheRunAndKeepsTheIndex) {
    fx.write("x", noise_bytes(10, 1));
    fx.run();
    std::filesystem::remove_all(fx.source);

    const auto results = fx.run();
    EXPECT_THAT(result_names(results), ElementsAre("ConfigLoaded", "Failed"));
    EXPECT_TRUE(fx.index->get_by_path(fx.config_id, (fx.source / "x").string()).value());
    EXPECT_EQ(fx.service.snapshot().jobs.size(), 1u);
}

TEST_F(BackupRunTest, StorageSettingsThatDoNotOpenFailTheRunBeforeAnythingElse) {
    fx.service.with_state([&](FakeServiceState& s) {
        s.storages[fx.storage_id].config.ciphertext = "not base64!";
        return 0;
    });
    const auto results = fx.run();
    ASSERT_THAT(result_names(results), ElementsAre("Failed"));
    EXPECT_EQ(std::get<br::Failed>(results[0]).reason, "Internal error: failed to decode base64 ciphertext");
}

// With the interface gone, the run still backs everything up and completes its bookkeeping.
TEST_F(BackupRunTest, RunCarriesOnWhenTheReceiverIsDroppedAtOnce) {
    for (int i = 0; i < 40; ++i) fx.write("f" + std::to_string(i), noise_bytes(100, i + 1));
    { auto receiver = start_backup(fx.env.clone_env(), fx.data_key, fx.keys, fx.device_id, fx.config_id); }
    // The run holds the shared side of the backup lock; once it is over the exclusive side is free and
    // the job is complete.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fx.service.snapshot().job_completions.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto gc = lock_for_gc();
    const FakeServiceState s = fx.service.snapshot();
    ASSERT_EQ(s.jobs.size(), 1u);
    EXPECT_EQ(s.job_completions.at(s.jobs[0]).status, "completed");
    EXPECT_EQ(s.job_file_order.size(), 40u);
}

// A store whose writes take a while, counting the writes under way.
class SlowStorage final : public ports::StoragePort {
  public:
    struct Counts {
        std::atomic<int> in_flight{0};
        std::atomic<int> finished{0};
    };
    SlowStorage(quillmere_testing::InMemoryStorage inner, std::shared_ptr<Counts> counts)
        : inner_(std::move(inner)), counts_(std::move(counts)) {}

    Result<void> put(const ports::ObjectKey& key, std::vector<std::uint8_t> data) override {
        ++counts_->in_flight;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto stored = inner_.put(key, std::move(data));
        ++counts_->finished;
        --counts_->in_flight;
        return stored;
    }
    Result<std::vector<std::uint8_t>> get(const ports::ObjectKey& key) override { return inner_.get(key); }
    Result<void> delete_(const ports::ObjectKey& key) override { return inner_.delete_(key); }
    Result<std::vector<ports::ObjectKey>> list(const ports::ObjectKey& prefix) override {
        return inner_.list(prefix);
    }
    Result<bool> exists(const ports::ObjectKey& key) override { return inner_.exists(key); }

  private:
    quillmere_testing::InMemoryStorage inner_;
    std::shared_ptr<Counts> counts_;
};

// After a chunk fails, the file's task may still be writing the next chunk. The run (and with it the
// backup side of the lock, which keeps a collection out) ends only after that write and its
// registration are over, so no collection can delete an object that is registered a moment later.
TEST_F(BackupRunTest, TheRunEndsOnlyAfterAFailedFilesTaskHasFinishedItsWrites) {
    fx.env.backup_parallelism = 1;  // the fault is armed by call count
    fx.write("a", noise_bytes(5 * kMiB, 1));
    auto counts = std::make_shared<SlowStorage::Counts>();
    fx.env.factory = [store = fx.storage, counts](
                         const auto&, const foundation::Uuid&) -> Result<ports::BoxedStoragePort> {
        return ports::BoxedStoragePort(std::make_unique<SlowStorage>(store, counts));
    };
    fx.storage.fail_call(StorageOp::Exists, 1, AppError::network("storage unreachable"));

    const auto results = fx.run();
    EXPECT_THAT(result_names(results),
                ElementsAre("ConfigLoaded", "IndexUpdated", "CandidatesFound", "FileStarted", "FileFailed",
                            "Completed", "CleanupCompleted"));
    EXPECT_EQ(counts->in_flight.load(), 0);
    EXPECT_GE(counts->finished.load(), 1);  // the write that outlived the failure did finish first
    auto gc = lock_for_gc();
    const FakeServiceState s = fx.service.snapshot();
    EXPECT_EQ(s.job_completions.at(s.jobs[0]).status, "completed_with_errors");
}

// A store that may be used from several threads at once, whose existence checks take a while; it
// keeps the most operations seen under way together.
class ConcurrentSlowStorage final : public ports::StoragePort {
  public:
    struct Counts {
        std::atomic<int> in_flight{0};
        std::atomic<int> peak{0};
    };
    ConcurrentSlowStorage(quillmere_testing::InMemoryStorage inner, std::shared_ptr<Counts> counts)
        : inner_(std::move(inner)), counts_(std::move(counts)) {}

    Result<void> put(const ports::ObjectKey& key, std::vector<std::uint8_t> data) override {
        return inner_.put(key, std::move(data));
    }
    Result<std::vector<std::uint8_t>> get(const ports::ObjectKey& key) override { return inner_.get(key); }
    Result<void> delete_(const ports::ObjectKey& key) override { return inner_.delete_(key); }
    Result<std::vector<ports::ObjectKey>> list(const ports::ObjectKey& prefix) override {
        return inner_.list(prefix);
    }
    Result<bool> exists(const ports::ObjectKey& key) override {
        const int now = ++counts_->in_flight;
        int seen = counts_->peak.load();
        while (now > seen && !counts_->peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --counts_->in_flight;
        return inner_.exists(key);
    }
    bool concurrent() const override { return true; }

  private:
    quillmere_testing::InMemoryStorage inner_;
    std::shared_ptr<Counts> counts_;
};

// Several files and chunks in flight at once, no more than the setting allows: the results still come
// file by file in candidate order with each file's chunks in order, and every chunk opens.
TEST_F(BackupRunTest, FilesInFlightAtOnceStillReportInCandidateOrder) {
    std::vector<std::string> paths;
    for (int i = 0; i < 12; ++i) {
        const std::string name = std::string("f") + static_cast<char>('a' + i);
        paths.push_back(fx.write(name, noise_bytes(i % 4 == 0 ? 5 * kMiB : 1000 + i, i + 1)).string());
    }
    auto counts = std::make_shared<ConcurrentSlowStorage::Counts>();
    fx.env.backup_parallelism = 3;
    fx.env.factory = [store = fx.storage, counts](
                         const auto&, const foundation::Uuid&) -> Result<ports::BoxedStoragePort> {
        return ports::BoxedStoragePort(std::make_unique<ConcurrentSlowStorage>(store, counts));
    };
    const auto results = fx.run();
    ASSERT_EQ(result_names(results).back(), "CleanupCompleted");

    std::size_t at = 3;  // after ConfigLoaded, IndexUpdated, CandidatesFound
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        ASSERT_EQ(std::get<br::FileStarted>(results.at(at++)).file_path, paths[i]);
        const std::uint32_t chunks = i % 4 == 0 ? 3 : 1;
        for (std::uint32_t c = 0; c < chunks; ++c) {
            const auto& uploaded = std::get<br::ChunkUploaded>(results.at(at++));
            EXPECT_EQ(uploaded.file_path, paths[i]);
            EXPECT_EQ(uploaded.chunk_index, c);
        }
        EXPECT_EQ(std::get<br::FileCompleted>(results.at(at++)).total_chunks, chunks);
    }
    EXPECT_EQ(std::get<br::Completed>(results.at(at)).total_files, paths.size());
    EXPECT_GT(counts->peak.load(), 1);
    EXPECT_LE(counts->peak.load(), 6);  // three files, and three chunk workers
    EXPECT_EQ(counts->in_flight.load(), 0);

    // Each version's chunks were registered in order, and each file's calls came in their order.
    const FakeServiceState s = fx.service.snapshot();
    for (const auto& [id, version] : s.versions)
        EXPECT_THAT(version.statuses.back(), "VerifiedOnRemoteStorage");
    const auto selections = fx.latest_versions();
    ASSERT_EQ(selections.size(), paths.size());
    for (const auto& [hash, record] : s.chunks) EXPECT_FALSE(fx.open_stored_chunk(hash).empty());
}

// A store that holds back the write of one object until the test lets it go, and whose barrier may
// lose every object of one key prefix.
class HeldPutStorage final : public ports::StoragePort {
  public:
    HeldPutStorage(quillmere_testing::InMemoryStorage inner, std::string held_hash, bool barrier_loses)
        : inner_(std::move(inner)), held_hash_(std::move(held_hash)), barrier_loses_(barrier_loses) {}

    // Lets the held write go on.
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    // Whether the held write went on because the test let it go (not because its wait gave up).
    bool went_on_when_released() {
        std::lock_guard lock(mutex_);
        return held_ && resumed_by_release_;
    }

    Result<void> put(const ports::ObjectKey& key, std::vector<std::uint8_t> data) override {
        if (key.as_str().ends_with(held_hash_)) {
            std::unique_lock lock(mutex_);
            held_ = true;
            // Without reports under way the test never lets go: the wait ends so that it fails, not hangs.
            resumed_by_release_ =
                changed_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
        }
        return inner_.put(key, std::move(data));
    }
    Result<std::vector<std::uint8_t>> get(const ports::ObjectKey& key) override { return inner_.get(key); }
    Result<void> delete_(const ports::ObjectKey& key) override { return inner_.delete_(key); }
    Result<std::vector<ports::ObjectKey>> list(const ports::ObjectKey& prefix) override {
        return inner_.list(prefix);
    }
    Result<bool> exists(const ports::ObjectKey& key) override { return inner_.exists(key); }
    ports::BarrierOutcome flush_objects(std::span<const ports::ObjectKey> keys) override {
        ports::BarrierOutcome outcome;
        if (!barrier_loses_) return outcome;
        for (const auto& key : keys)
            if (key.as_str().ends_with(held_hash_)) outcome.lost.push_back(key);
        if (!outcome.lost.empty())
            outcome.error =
                AppError::from_io(std::error_code(EIO, std::system_category()), "the disk went away");
        return outcome;
    }
    bool concurrent() const override { return true; }

  private:
    quillmere_testing::InMemoryStorage inner_;
    std::string held_hash_;
    bool barrier_loses_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false, held_ = false, resumed_by_release_ = false;
};

// A large file reports its chunks as they are stored, not once it is done: the write of its last chunk
// is held until the test has seen its first chunk's result. The order stays: the file before it
// complete, then the large file's start and chunks, its end after its barrier, then the file after it.
// A barrier that loses the large file's last chunk after its chunks were reported fails it: it is
// neither counted nor marked as backed up.
TEST_F(BackupRunTest, ALargeFileReportsItsChunksWhileItIsBackedUp) {
    for (const bool barrier_loses : {false, true}) {
        SCOPED_TRACE(barrier_loses ? "the barrier loses its last chunk" : "the barrier holds");
        BackupFixture fx;
        const auto large_bytes = noise_bytes(2 * kChunk + 1000, barrier_loses ? 7 : 8);
        const std::string a = fx.write("a", noise_bytes(100, 1)).string();
        const std::string b = fx.write("b", large_bytes).string();
        const std::string c = fx.write("c", noise_bytes(200, 2)).string();
        const std::string last_hash = sha256_hex(std::span(large_bytes).subspan(2 * kChunk));
        auto storage = std::make_shared<HeldPutStorage>(fx.storage, last_hash, barrier_loses);
        fx.env.factory = [storage](const auto&, const foundation::Uuid&) -> Result<ports::BoxedStoragePort> {
            return ports::borrow(*storage);
        };

        auto receiver = start_backup(fx.env.clone_env(), fx.data_key, fx.keys, fx.device_id, fx.config_id);
        std::vector<br::BackupResult> results;
        while (auto result = receiver.recv()) {
            if (const auto* chunk = std::get_if<br::ChunkUploaded>(&*result);
                chunk != nullptr && chunk->file_path == b && chunk->chunk_index == 0)
                storage->release();
            results.push_back(std::move(*result));
        }
        storage->release();
        EXPECT_TRUE(storage->went_on_when_released());
        ASSERT_THAT(
            result_names(results),
            ElementsAre("ConfigLoaded", "IndexUpdated", "CandidatesFound", "FileStarted", "ChunkUploaded",
                        "FileCompleted", "FileStarted", "ChunkUploaded", "ChunkUploaded", "ChunkUploaded",
                        barrier_loses ? "FileFailed" : "FileCompleted", "FileStarted", "ChunkUploaded",
                        "FileCompleted", "Completed", "CleanupCompleted"));
        EXPECT_EQ(std::get<br::FileStarted>(results[3]).file_path, a);
        EXPECT_EQ(std::get<br::FileStarted>(results[6]).file_path, b);
        for (std::uint32_t i = 0; i < 3; ++i) {
            const auto& chunk = std::get<br::ChunkUploaded>(results[7 + i]);
            EXPECT_EQ(chunk.file_path, b);
            EXPECT_EQ(chunk.chunk_index, i);
        }
        EXPECT_EQ(std::get<br::ChunkUploaded>(results[9]).bytes_uploaded, large_bytes.size());
        EXPECT_EQ(std::get<br::FileStarted>(results[11]).file_path, c);
        EXPECT_EQ(std::get<br::Completed>(results[14]).total_files, barrier_loses ? 2u : 3u);
        const auto entry = fx.index->get_by_path(fx.config_id, b).value();
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->synced_at.has_value(), !barrier_loses);
        // Job-file records are made in flight, so their order is not the files' order: b is the large one.
        const FakeServiceState s = fx.service.snapshot();
        const auto large = std::ranges::find_if(s.job_files, [&](const auto& file) {
            return file.second.request.original_size == static_cast<std::int64_t>(large_bytes.size());
        });
        ASSERT_NE(large, s.job_files.end());
        ASSERT_TRUE(large->second.completion);
        EXPECT_EQ(large->second.completion->status, barrier_loses ? "failed" : "completed");
    }
}

// Chunks of the same content in flight at once, in several files and within one file, are stored once:
// every other chunk of the key waits for the one that holds it and counts as a duplicate. When the
// holder fails, a waiter stores the chunk itself, and only the holder's file fails.
TEST_F(BackupRunTest, ChunksOfTheSameContentInFlightAtOnceAreStoredOnce) {
    const auto copy = noise_bytes(5 * kMiB, 1);  // three chunks
    auto repeated = noise_bytes(kChunk, 2);      // the same chunk three times
    const auto block = repeated;
    repeated.insert(repeated.end(), block.begin(), block.end());
    repeated.insert(repeated.end(), block.begin(), block.end());
    const std::size_t distinct = 3 + 1;
    const std::size_t total_chunks = 6 * 3 + 3;

    for (const bool holder_fails : {false, true}) {
        SCOPED_TRACE(holder_fails);
        BackupFixture fx;
        for (int i = 0; i < 6; ++i) fx.write("copy" + std::to_string(i), copy);
        fx.write("repeated", repeated);
        if (holder_fails) fx.storage.fail_call(StorageOp::Put, 1, AppError::network("storage unreachable"));
        auto counts = std::make_shared<ConcurrentSlowStorage::Counts>();
        fx.env.backup_parallelism = 4;
        fx.env.factory = [store = fx.storage, counts](
                             const auto&, const foundation::Uuid&) -> Result<ports::BoxedStoragePort> {
            return ports::BoxedStoragePort(std::make_unique<ConcurrentSlowStorage>(store, counts));
        };
        const auto results = fx.run();
        ASSERT_EQ(result_names(results).back(), "CleanupCompleted");

        const auto failed = all_of<br::FileFailed>(results);
        const auto completed = all_of<br::Completed>(results);
        ASSERT_EQ(completed.size(), 1u);
        EXPECT_EQ(failed.size(), holder_fails ? 1u : 0u);
        EXPECT_EQ(completed[0].total_files, holder_fails ? 6u : 7u);
        EXPECT_EQ(fx.storage.objects().size(), distinct);
        // A chunk of the failed file that was written but never registered is written again by whoever
        // takes its key over, so only the run without a fault has an exact count of writes.
        if (!holder_fails) {
            EXPECT_EQ(fx.storage.calls(StorageOp::Put), distinct);
            std::size_t deduplicated = 0;
            for (const auto& c : all_of<br::ChunkUploaded>(results)) deduplicated += c.deduplicated;
            EXPECT_EQ(deduplicated, total_chunks - distinct);
            EXPECT_EQ(completed[0].deduplicated_bytes,
                      6 * copy.size() + repeated.size() - copy.size() - block.size());
        }
        const FakeServiceState s = fx.service.snapshot();
        EXPECT_EQ(s.chunks.size(), distinct);
        for (const auto& [hash, record] : s.chunks) EXPECT_FALSE(fx.open_stored_chunk(hash).empty());
    }
}

// A collection holding the lock keeps a backup from starting until it lets go.
TEST_F(BackupRunTest, ACandidateThatCannotBeReadStopsTheJobAfterTheFilesBeforeIt) {
    BackupFixture f;
    f.env.backup_parallelism = 1;
    f.write("a", noise_bytes(10, 1));
    f.write("b", noise_bytes(10, 2));
    ASSERT_TRUE(sync_filesystem_to_index(*f.env.local_index, f.keys, f.config_id, f.source, {}));
    // The index gives the first candidate and then cannot be read.
    struct FailingAfterOne final : CandidateSource {
        ListedCandidates listed;
        bool given = false;
        explicit FailingAfterOne(std::vector<ClientBackupCandidate> all) : listed(std::move(all)) {}
        Result<std::optional<ClientBackupCandidate>> next() override {
            if (given) return fail(AppError::internal("SQLite error: disk I/O error"));
            given = true;
            return listed.next();
        }
    } source(find_backup_candidates(*f.env.local_index, f.config_id, f.source.string()).value());
    const auto job = f.env.backup_job_api.create_job({f.config_id, foundation::time::now()}).value();
    const BackupJobContext ctx{f.device_id, f.config_id, job.id,           f.storage_id,
                               f.user_id,   {},          f.source.string()};

    auto [sender, receiver] = foundation::make_channel<br::BackupResult>(64);
    const auto ran = [&, tx = std::move(sender)]() mutable {
        return run_backup_job(tx, f.env, f.data_key, f.keys, source,
                              api_types::remote_storage::LocalFilesystemConfig{"/unused"}, ctx);
    }();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), "SQLite error: disk I/O error");
    EXPECT_THAT(result_names(quillmere_testing::drain(receiver)),
                ElementsAre("FileStarted", "ChunkUploaded", "FileCompleted"));
    const FakeServiceState s = f.service.snapshot();
    ASSERT_EQ(s.job_files.size(), 1u);
    EXPECT_EQ(s.versions.begin()->second.statuses.back(), "VerifiedOnRemoteStorage");
}

TEST_F(BackupRunTest, BackupWaitsForGarbageCollectionOfTheSameProcess) {
    fx.write("x", noise_bytes(10, 1));
    auto gc = lock_for_gc();
    auto receiver = start_backup(fx.env.clone_env(), fx.data_key, fx.keys, fx.device_id, fx.config_id);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_THAT(fx.service.calls(), IsEmpty());
    gc.unlock();
    const auto results = quillmere_testing::drain(receiver);
    EXPECT_EQ(result_names(results).back(), "CleanupCompleted");
}

// Every chunk in the catalogue opens with the seal the catalogue names for it.
std::size_t chunks_that_do_not_open(const BackupFixture& fx) {
    std::size_t broken = 0;
    for (const auto& [hash, record] : fx.service.snapshot().chunks) {
        try {
            (void)fx.open_stored_chunk(hash);
        } catch (const std::exception&) {
            ++broken;
        }
    }
    return broken;
}

// Backup Now beside a scheduled run of the same configuration: the second start is refused with a
// clear message while the first runs, and the first stores every chunk under the seal it records.
TEST(BackupRuns, ASecondRunOfOneConfigurationIsRefusedWhileTheFirstRuns) {
    BackupFixture fx;
    for (int i = 0; i < 64; ++i)
        fx.write("f" + std::to_string(i), noise_bytes(3000, static_cast<std::uint32_t>(i)));
    std::mutex mutex;
    std::condition_variable changed;
    bool first_writing = false, second_ended = false;
    // The first run's first write holds until the second run has ended (or a few seconds passed).
    fx.storage.on_call(StorageOp::Put, [&](std::size_t nth) {
        if (nth != 1) return;
        std::unique_lock lock(mutex);
        first_writing = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return second_ended; });
    });
    auto first = start_backup(fx.env.clone_env(), fx.data_key, fx.keys, fx.device_id, fx.config_id);
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return first_writing; });
    }
    auto second_receiver = start_backup(fx.env.clone_env(), fx.data_key, fx.keys, fx.device_id, fx.config_id);
    const auto second = quillmere_testing::drain(second_receiver);
    {
        std::lock_guard lock(mutex);
        second_ended = true;
    }
    changed.notify_all();
    const auto first_results = quillmere_testing::drain(first);

    ASSERT_EQ(second.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<br::Failed>(second[0]));
    EXPECT_EQ(std::get<br::Failed>(second[0]).reason,
              "Validation error: A backup of this configuration is already running");
    ASSERT_TRUE(std::holds_alternative<br::CleanupCompleted>(first_results.back()));
    EXPECT_EQ(std::get<br::Completed>(first_results[first_results.size() - 2]).total_files, 64u);
    EXPECT_EQ(chunks_that_do_not_open(fx), 0u);

    // Once the first has ended, the configuration runs again.
    EXPECT_TRUE(std::holds_alternative<br::Completed>(fx.run().back()));
}

// Two configurations of the same content on one storage, run side by side: each chunk key is stored by
// one writer, once, and every chunk opens with the catalogue's seal.
TEST(BackupRuns, RunsSideBySideStoreEachChunkKeyOnce) {
    BackupFixture fx;
    constexpr int kFiles = 200;
    const auto other_source = fx.tmp / "other";
    for (int i = 0; i < kFiles; ++i) {
        const auto bytes = noise_bytes(3000, static_cast<std::uint32_t>(i));
        fx.write("f" + std::to_string(i), bytes);
        std::filesystem::create_directories(other_source);
        quillmere_testing::write_file(other_source / ("f" + std::to_string(i)), bytes);
    }
    const auto other_config = fx.add_config(other_source.string());
    // A write that takes a while, as over a network: both runs find the key missing before either lands.
    fx.storage.on_call(StorageOp::Put,
                       [](std::size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
    auto a = start_backup(fx.env.clone_env(), fx.data_key, fx.keys, fx.device_id, fx.config_id);
    auto b = start_backup(fx.env.clone_env(), fx.data_key, fx.keys, fx.device_id, other_config);
    for (auto* receiver : {&a, &b}) {
        const auto results = quillmere_testing::drain(*receiver);
        ASSERT_TRUE(std::holds_alternative<br::CleanupCompleted>(results.back()));
        EXPECT_EQ(std::get<br::Completed>(results[results.size() - 2]).total_files,
                  static_cast<std::uint64_t>(kFiles));
    }
    EXPECT_EQ(fx.storage.calls(StorageOp::Put), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(chunks_that_do_not_open(fx), 0u);
}

}  // namespace
}  // namespace quillmere_core::applications::backup
