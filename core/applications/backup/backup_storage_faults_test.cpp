// Backups whose storage fails: what the job records and logs when no adaptor can be built, and what a
// user reads when the local storage folder refuses a write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/adapters/storage/local_fs/local_fs_storage_adaptor.hpp"
#include "core/adapters/storage/s3_sigv4.hpp"
#include "core/applications/backup/backup_job.hpp"
#include "foundation/log/log.hpp"
#include "testing/backup_fixture.hpp"
#include "testing/fixtures.hpp"
#include "testing/sync_faults.hpp"

namespace quillmere_core::applications::backup {
namespace {

namespace br = api_types::backup;
using quillmere_testing::BackupFixture;
using quillmere_testing::FakeServiceState;
using quillmere_testing::noise_bytes;
using quillmere_testing::result_names;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The job file of the file whose adaptor could not be built is completed as failed, and when that
// completion is refused too nothing more is logged about it than the adaptor's failure.
TEST(BackupStorageFaults, AnAdaptorThatCannotBeBuiltFailsTheJobFileWithOneLogEvent) {
    for (const bool completion_refused : {false, true}) {
        SCOPED_TRACE(completion_refused ? "completion refused" : "completion accepted");
        BackupFixture fx;
        fx.write("x", noise_bytes(10, 1));
        fx.env.factory = [](const auto&, const foundation::Uuid&) -> Result<ports::BoxedStoragePort> {
            return fail(AppError::internal("storage settings unusable"));
        };
        if (completion_refused)
            fx.service.fail_always("backup_job.complete_job_file", quillmere_testing::transport_failure());
        auto capture = foundation::log::install_capture();
        const auto results = fx.run();

        ASSERT_THAT(result_names(results),
                    ElementsAre("ConfigLoaded", "IndexUpdated", "CandidatesFound", "FileStarted", "Failed"));
        const std::string text = "Internal error: storage settings unusable";
        EXPECT_EQ(std::get<br::Failed>(results.back()).reason, text);
        const auto events =
            capture->with_message("Storage adaptor creation failed — marking job file as failed");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, foundation::log::Level::Error);
        EXPECT_EQ(events[0].field("error"), text);
        EXPECT_THAT(capture->with_message("Failed to mark job file as failed"), IsEmpty());

        const FakeServiceState s = fx.service.snapshot();
        ASSERT_EQ(s.job_file_order.size(), 1u);
        const auto& completion = s.job_files.at(s.job_file_order[0]).completion;
        if (completion_refused) {
            EXPECT_FALSE(completion.has_value());
        } else {
            ASSERT_TRUE(completion.has_value());
            EXPECT_EQ(completion->status, "failed");
            EXPECT_EQ(completion->error_message, text);
        }
        EXPECT_EQ(s.job_completions.at(s.jobs[0]).status, "failed");
    }
}

// A write that the local disk refuses reaches the user with the system's reason, in the file's
// FileFailed and in its job file. The file-size limit stands in for a full disk: both are refusals of
// the same write.
TEST(BackupStorageFaults, AWriteTheLocalDiskRefusesIsNamedWithItsReason) {
    BackupFixture fx;
    fx.write("big", noise_bytes(300'000, 3));
    quillmere_testing::TempDir storage_dir;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    // The limit starts with the storage, after the scan has written the index.
    fx.env.factory = [&](const auto&, const foundation::Uuid&) -> Result<ports::BoxedStoragePort> {
        rlimit small = saved;
        small.rlim_cur = 200'000;
        ::setrlimit(RLIMIT_FSIZE, &small);
        auto adaptor = adapters::storage::LocalFsStorageAdaptor::create(storage_dir.path().string());
        if (!adaptor) return fail(std::move(adaptor.error()));
        return ports::BoxedStoragePort(
            std::make_unique<adapters::storage::LocalFsStorageAdaptor>(std::move(*adaptor)));
    };
    const auto results = fx.run();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    std::vector<br::FileFailed> failures;
    for (const auto& r : results)
        if (const auto* failed = std::get_if<br::FileFailed>(&r)) failures.push_back(*failed);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_THAT(failures[0].reason, ::testing::StartsWith("Internal error: failed to write chunk to " +
                                                          storage_dir.path().string() + "/"));
    EXPECT_THAT(failures[0].reason, ::testing::EndsWith(": File too large"));
    const FakeServiceState s = fx.service.snapshot();
    ASSERT_EQ(s.job_file_order.size(), 1u);
    EXPECT_EQ(s.job_files.at(s.job_file_order[0]).completion->error_message, failures[0].reason);
}

// Writes that throw instead of failing fail their files, whether the chunk was written on the file's
// thread (small files), on a chunk thread (a large file) or by a file that took over the key of a file
// of the same content; the run still ends, and nothing is completed at the service.
TEST(BackupStorageFaults, WritesThatThrowFailTheirFilesAndTheRunStillEnds) {
    BackupFixture fx;
    const auto large = noise_bytes(5 * 1024 * 1024, 2);
    fx.write("a", noise_bytes(10, 1));
    fx.write("b", large);
    fx.write("c", large);
    fx.write("d", noise_bytes(10, 4));
    fx.storage.on_call(quillmere_testing::StorageOp::Put,
                       [](std::size_t) { throw std::runtime_error("disk on fire"); });
    const auto results = fx.run();

    std::vector<std::string> failed;
    for (const auto& r : results)
        if (const auto* f = std::get_if<br::FileFailed>(&r)) {
            EXPECT_THAT(f->reason, ::testing::HasSubstr("disk on fire"));
            failed.push_back(f->file_path.substr(f->file_path.rfind('/') + 1));
        }
    EXPECT_THAT(failed, ElementsAre("a", "b", "c", "d"));
    const FakeServiceState s = fx.service.snapshot();
    for (const auto& [id, version] : s.versions)
        EXPECT_THAT(version.statuses, ::testing::Not(::testing::Contains("UploadCompleted")));
}

// The fixture's store whose first barrier fails (or throws). The batches are settled off the job loop:
// the files of the failed batch must still fail with the barrier's reason, never be completed at the
// service, and reach the user in candidate order with the files after them; a batch that could not be
// settled at all fails the run instead of letting it end as done.
// More files than one batch holds, so that later batches follow the failed one.
constexpr std::size_t kFiles = kBarrierBatchFiles * 2 + 50;

std::vector<br::BackupResult> run_over_failing_barrier(BackupFixture& fx, bool throws) {
    for (std::size_t i = 0; i < kFiles; ++i)
        fx.write("f" + std::to_string(100000 + i), noise_bytes(64, static_cast<std::uint32_t>(i)));
    if (throws) {
        fx.storage.on_call(quillmere_testing::StorageOp::Flush, [](std::size_t nth) {
            if (nth == 1) throw std::runtime_error("sync threw");
        });
    } else {
        fx.storage.fail_call(quillmere_testing::StorageOp::Flush, 1, AppError::internal("sync refused"));
    }
    return fx.run();
}

TEST(BackupStorageFaults, AFailedBarrierFailsItsBatchOnlyAndKeepsTheResultsInOrder) {
    BackupFixture fx;
    const auto results = run_over_failing_barrier(fx, false);

    std::vector<std::string> ended;  // "+" or "-" then the path, in the order reported
    for (const auto& r : results) {
        if (const auto* done = std::get_if<br::FileCompleted>(&r)) ended.push_back("+" + done->file_path);
        if (const auto* failed = std::get_if<br::FileFailed>(&r)) {
            EXPECT_EQ(failed->reason, "Internal error: sync refused");
            ended.push_back("-" + failed->file_path);
        }
    }
    ASSERT_EQ(ended.size(), kFiles);
    std::size_t failed = 0;
    while (failed < ended.size() && ended[failed][0] == '-') ++failed;
    EXPECT_GT(failed, 0u);
    EXPECT_LE(failed, kBarrierBatchFiles);
    for (std::size_t i = 0; i < kFiles; ++i) {
        EXPECT_EQ(ended[i][0], i < failed ? '-' : '+') << i;
        EXPECT_EQ(ended[i].substr(ended[i].rfind('/') + 1), "f" + std::to_string(100000 + i));
    }
    ASSERT_TRUE(std::holds_alternative<br::Completed>(results[results.size() - 2]));
    EXPECT_EQ(std::get<br::Completed>(results[results.size() - 2]).total_files, kFiles - failed);

    const FakeServiceState s = fx.service.snapshot();
    std::size_t completed_versions = 0;
    for (const auto& [id, version] : s.versions) {
        const bool completed = std::find(version.statuses.begin(), version.statuses.end(),
                                         "UploadCompleted") != version.statuses.end();
        completed_versions += completed ? 1 : 0;
    }
    EXPECT_EQ(completed_versions, kFiles - failed);
    EXPECT_EQ(s.job_completions.at(s.jobs[0]).status, "completed_with_errors");
}

// A local folder's adaptor over `dir`, as the factory builds one for each run.
Result<ports::BoxedStoragePort> local_folder(const quillmere_testing::TempDir& dir) {
    auto adaptor = adapters::storage::LocalFsStorageAdaptor::create(dir.path().string());
    if (!adaptor) return fail(std::move(adaptor.error()));
    return ports::BoxedStoragePort(
        std::make_unique<adapters::storage::LocalFsStorageAdaptor>(std::move(*adaptor)));
}

// A backup over a local storage folder whose first sync fails while files of later batches are written
// beside the failed batch's, some of them sharing content with it (each pair of neighbouring files is
// one content, and one pair straddles the batches). Afterwards every file is either restorable or
// failed; the next run backs the failed ones up, and then the whole folder restores.
TEST(BackupStorageFaults, AFailedSyncOfTheStorageFolderLosesNoFileSilently) {
    constexpr std::size_t kCount = kBarrierBatchFiles * 3;
    BackupFixture fx;
    std::map<std::string, std::vector<std::uint8_t>> contents;
    for (std::size_t i = 0; i < kCount; ++i) {
        const std::string name = "f" + std::to_string(100000 + i);
        contents[name] = noise_bytes(64, static_cast<std::uint32_t>((i + 1) / 2));
        fx.write(name, contents[name]);
    }
    quillmere_testing::TempDir storage_dir;
    auto local_storage = [&] { return local_folder(storage_dir); };
    fx.env.factory = [&](const auto&, const foundation::Uuid&) { return local_storage(); };
    restore::RestoreRunOptions from_folder;
    from_folder.make_storage = [&](const auto&, const auto&, bool) { return local_storage(); };
    // The versions the service holds complete, and those of them whose chunk objects are missing.
    auto unrestorable = [&] {
        std::size_t missing = 0;
        const auto s = fx.service.snapshot();
        for (const auto& selection : fx.latest_versions()) {
            const auto hashes = s.chunks_by_version.find(selection.version_id);
            if (hashes == s.chunks_by_version.end()) continue;
            for (const auto& hash : hashes->second) {
                if (!std::filesystem::exists(storage_dir / fx.user_id.to_string() / hash)) {
                    ++missing;
                    break;
                }
            }
        }
        return missing;
    };
    auto ended = [](const std::vector<br::BackupResult>& results, std::size_t& completed,
                    std::size_t& failed) {
        completed = failed = 0;
        for (const auto& r : results) {
            completed += std::holds_alternative<br::FileCompleted>(r) ? 1 : 0;
            failed += std::holds_alternative<br::FileFailed>(r) ? 1 : 0;
        }
    };

    // The sync takes a while before it fails, as a disk would: the job goes on meanwhile.
    quillmere_testing::fail_next_syncs(1, EIO, std::chrono::milliseconds(300));
    std::size_t completed = 0, failed = 0;
    ended(fx.run(), completed, failed);
    EXPECT_EQ(completed + failed, kCount);
    EXPECT_GT(failed, 0u);
    EXPECT_EQ(unrestorable(), 0u);
    EXPECT_EQ(fx.latest_versions().size(), completed);

    std::size_t completed_again = 0, failed_again = 0;
    ended(fx.run(), completed_again, failed_again);
    EXPECT_EQ(failed_again, 0u);
    EXPECT_EQ(completed_again, failed);
    EXPECT_EQ(unrestorable(), 0u);

    auto selections = fx.latest_versions();
    ASSERT_EQ(selections.size(), kCount);
    quillmere_testing::TempDir into;
    const auto restored = fx.restore(selections, api_types::restore_job::CustomPath{into.path().string()},
                                     api_types::restore_job::OverwriteBehavior::Overwrite, from_folder);
    ASSERT_FALSE(restored.empty());
    ASSERT_TRUE(std::holds_alternative<api_types::restore::Completed>(restored.back()));
    std::size_t same = 0;
    for (const auto& [name, bytes] : contents)
        same += quillmere_testing::read_file(into / name) == bytes ? 1 : 0;
    EXPECT_EQ(same, kCount);
}

// Run A's barrier over a local storage folder is held or fails while run B (another configuration
// over the same storage, in this process) backs up the same content. B's chunk leans on A's, whose key
// A holds until its batch is settled, so B never looks in storage; its barrier must still answer for
// the object A may lose. B starts while A's first sync is held (between taking its objects and
// renaming them), or only once A's barrier has lost them and A is still settling (its claim on the key
// not yet given up), with B's adaptor made after the loss. Every version completed restores, B's file
// fails whenever A's object was lost, and the next runs back both files up.
TEST(BackupStorageFaults, ABackupLeaningOnAnObjectAnotherRunsBarrierLosesFailsItsFile) {
    enum class Loss { None, FirstSync, SecondSync };
    const struct {
        const char* name;
        Loss loss;
        bool b_after_loss;
    } cases[] = {
        {"B during the held sync, nothing lost", Loss::None, false},
        {"B during the held sync, the sync after the renames fails", Loss::SecondSync, false},
        {"B after the first sync failed", Loss::FirstSync, true},
        {"B after the sync after the renames failed", Loss::SecondSync, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupFixture fx;
        const auto content = noise_bytes(3000, 17);
        fx.write("a", content);
        const auto b_source = fx.tmp / "b-source";
        std::filesystem::create_directories(b_source);
        quillmere_testing::write_file(b_source / "a", content);
        const foundation::Uuid a_config = fx.config_id, b_config = fx.add_config(b_source.string());
        quillmere_testing::TempDir storage_dir;
        auto local_storage = [&] { return local_folder(storage_dir); };
        fx.env.factory = [&](const auto&, const foundation::Uuid&) { return local_storage(); };
        // A's job file is completed (as settling its batch ends) only together with B's.
        fx.service.meet_calls("backup_job.complete_job_file", 2);
        const std::string hash = adapters::storage::sha256_hex(content);
        auto registrations = [&] {
            return fx.service.with_state([&](const FakeServiceState& s) {
                const auto it = s.chunks.find(hash);
                return it == s.chunks.end() ? std::size_t{0} : it->second.registrations.size();
            });
        };

        if (c.loss == Loss::FirstSync) {
            quillmere_testing::fail_next_syncs(1, EIO);
        } else {
            quillmere_testing::hold_next_sync();
        }
        std::vector<br::BackupResult> a_results, b_results;
        std::thread a([&] { a_results = fx.run(a_config); });
        std::thread b;
        auto start_b = [&] { b = std::thread([&] { b_results = fx.run(b_config); }); };
        if (c.loss != Loss::FirstSync) {
            quillmere_testing::wait_for_held_sync();
            if (!c.b_after_loss) {
                start_b();
                while (registrations() < 2) std::this_thread::yield();
            }
            if (c.loss == Loss::SecondSync) quillmere_testing::fail_next_syncs(1, EIO);
            quillmere_testing::release_held_sync();
        }
        if (c.b_after_loss) {
            while (fx.service.most_calls_at_once("backup_job.complete_job_file") < 1)
                std::this_thread::yield();
            start_b();
        }
        a.join();
        b.join();
        quillmere_testing::fail_next_syncs(0, 0);

        const bool lost = c.loss != Loss::None;
        for (const auto* results : {&a_results, &b_results}) {
            EXPECT_EQ(quillmere_testing::all_of<br::FileCompleted>(*results).size(), lost ? 0u : 1u);
            EXPECT_EQ(quillmere_testing::all_of<br::FileFailed>(*results).size(), lost ? 1u : 0u);
        }
        // Everything either run completed restores; then so does everything once both ran again.
        restore::RestoreRunOptions from_folder;
        from_folder.make_storage = [&](const auto&, const auto&, bool) { return local_storage(); };
        auto restoring = [&](const foundation::Uuid& config, const std::vector<std::uint8_t>& bytes) {
            fx.config_id = config;
            const auto selections = fx.latest_versions();
            quillmere_testing::TempDir into;
            (void)fx.restore(selections, api_types::restore_job::CustomPath{into.path().string()},
                             api_types::restore_job::OverwriteBehavior::Overwrite, from_folder);
            std::size_t good = 0;
            for (const auto& selection : selections) {
                const auto name = std::filesystem::path(selection.file_path).filename();
                good += std::filesystem::exists(into / name) &&
                        quillmere_testing::read_file(into / name) == bytes;
            }
            EXPECT_EQ(good, selections.size()) << "a completed version does not restore";
            return selections.size();
        };
        EXPECT_EQ(restoring(a_config, content), lost ? 0u : 1u);
        EXPECT_EQ(restoring(b_config, content), lost ? 0u : 1u);
        fx.service.meet_calls("backup_job.complete_job_file", 1);
        for (const auto& config : {a_config, b_config}) {
            const auto again = fx.run(config);
            EXPECT_THAT(quillmere_testing::all_of<br::FileFailed>(again), IsEmpty());
            EXPECT_EQ(restoring(config, content), 1u);
        }
        fx.config_id = a_config;
    }
}

TEST(BackupStorageFaults, ABatchThatCannotBeSettledFailsTheRun) {
    BackupFixture fx;
    const auto results = run_over_failing_barrier(fx, true);
    ASSERT_FALSE(results.empty());
    ASSERT_TRUE(std::holds_alternative<br::Failed>(results.back()));
    EXPECT_EQ(std::get<br::Failed>(results.back()).reason,
              "Internal error: Settling backed-up files failed: sync threw");
    EXPECT_THAT(result_names(results), ::testing::Not(::testing::Contains("Completed")));
    const FakeServiceState s = fx.service.snapshot();
    EXPECT_EQ(s.job_completions.at(s.jobs[0]).status, "failed");
}

}  // namespace
}  // namespace quillmere_core::applications::backup
