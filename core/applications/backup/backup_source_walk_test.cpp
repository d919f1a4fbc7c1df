// What a backup run makes of the folders its walk meets: links that lead back out of the source, its
// own storage folder, and folders it cannot read.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/applications/backup/backup_job.hpp"
#include "core/domain/metadata_crypto.hpp"
#include "testing/backup_fixture.hpp"

namespace quillmere_core::applications::backup {
namespace {

namespace br = api_types::backup;
namespace bj = api_types::backup_job;
namespace stdfs = std::filesystem;
using quillmere_testing::all_of;
using quillmere_testing::BackupFixture;
using quillmere_testing::result_names;
using ::testing::ElementsAre;

// The paths of every version the service was asked to record.
std::vector<std::string> versioned_paths(const BackupFixture& fx) {
    std::vector<std::string> paths;
    fx.service.with_state([&](const quillmere_testing::FakeServiceState& s) {
        for (const auto& id : s.version_order) {
            const auto& r = s.versions.at(id).request;
            paths.push_back(domain::metadata_crypto::decrypt_file_path({r.encrypted_name, r.name_nonce, {}},
                                                                       fx.keys.metadata_key.bytes())
                                .value());
        }
        return 0;
    });
    return paths;
}

// A link to the folder that holds the source used to walk that folder, the configuration's local
// storage folder in it, and back up the chunk files there.
TEST(BackupSourceWalk, TheStorageFolderIsNeverBackedUpThroughLinksOrFoldersAboveTheSource) {
    BackupFixture fx;
    const stdfs::path storage = fx.tmp / "unused-root";  // the configuration's storage folder
    stdfs::create_directories(storage / fx.user_id.to_string());
    quillmere_testing::write_file(storage / fx.user_id.to_string() / "0123abcd",
                                  std::vector<std::uint8_t>{1});
    fx.write("doc.txt", quillmere_testing::noise_bytes(10, 1));
    stdfs::create_symlink("..", fx.source / "up");
    stdfs::create_symlink(storage, fx.source / "store");

    const auto results = fx.run();
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(quillmere_testing::result_name(results.back()), "CleanupCompleted");
    EXPECT_TRUE(all_of<br::FileFailed>(results).empty());
    EXPECT_THAT(versioned_paths(fx), ElementsAre((fx.source / "doc.txt").string()));
}

// A subfolder that cannot be read is named with the reason, in the results and in the job, and the
// run ends with errors: the files in it were not backed up. They are not forgotten either: once the
// folder can be read again they are as they were, not new files.
TEST(BackupSourceWalk, AnUnreadableSubfolderFailsByNameWithItsReason) {
    BackupFixture fx;
    fx.write("good.txt", quillmere_testing::noise_bytes(10, 1));
    fx.write("locked/inside.txt", quillmere_testing::noise_bytes(10, 2));
    ASSERT_EQ(quillmere_testing::result_name(fx.run().back()), "CleanupCompleted");
    const stdfs::path locked = fx.source / "locked";
    const std::string reason =
        "This folder could not be read, so nothing in it was backed up: Permission denied";

    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    std::vector<br::BackupResult> results;
    {
        const quillmere_testing::WithoutFileRights rights;
        if (!rights.active()) {
            ::chmod(locked.c_str(), 0755);
            GTEST_SKIP() << "this process cannot give up its right to read every folder";
        }
        results = fx.run();
    }
    ::chmod(locked.c_str(), 0755);

    ASSERT_THAT(result_names(results), ElementsAre("ConfigLoaded", "IndexUpdated", "CandidatesFound",
                                                   "FileFailed", "Completed", "CleanupCompleted"));
    EXPECT_THAT(all_of<br::FileFailed>(results), ElementsAre(br::FileFailed{locked.string(), reason}));
    const auto s = fx.service.snapshot();
    ASSERT_EQ(s.jobs.size(), 2u);
    EXPECT_EQ(
        s.job_completions.at(s.jobs[1]),
        (bj::CompleteBackupJobRequest{s.jobs[1], "completed_with_errors", "1 file(s) failed during backup"}));
    const auto& failed = s.job_files.at(s.job_file_order.back());
    EXPECT_EQ(
        domain::metadata_crypto::decrypt_file_path(
            {failed.request.encrypted_name, failed.request.name_nonce, {}}, fx.keys.metadata_key.bytes())
            .value(),
        locked.string());
    EXPECT_EQ(failed.completion->status, "failed");
    EXPECT_EQ(failed.completion->error_message, reason);

    EXPECT_THAT(result_names(fx.run()),
                ElementsAre("ConfigLoaded", "IndexUpdated", "CandidatesFound", "Completed"));
    EXPECT_EQ(versioned_paths(fx).size(), 2u);
}

}  // namespace
}  // namespace quillmere_core::applications::backup
