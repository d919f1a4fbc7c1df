// Backups whose storage fails: what the job records and logs when no adaptor can be built, and what a
// user reads when the local storage folder refuses a write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <string>
#include <vector>

#include "core/adapters/storage/local_fs/local_fs_storage_adaptor.hpp"
#include "core/applications/backup/backup_job.hpp"
#include "foundation/log/log.hpp"
#include "testing/backup_fixture.hpp"
#include "testing/fixtures.hpp"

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

}  // namespace
}  // namespace quillmere_core::applications::backup
