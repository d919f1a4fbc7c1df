// The fake service must hand the restore engine what the backup engine gave it: this is the path the
// restore benchmark takes, so it is checked here where CI sees it.
#include "testing/backup_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere_testing {
namespace {

namespace rj = api_types::restore_job;
using Bytes = std::vector<std::uint8_t>;

TEST(BackupFixtureRestore, NewestVersionsComeBackWithSharedChunksAndBookkeeping) {
    BackupFixture fx;
    const Bytes big = noise_bytes(2 * 1024 * 1024 + 7, 5);  // two chunks
    fx.write("empty", {});
    fx.write("a/big", big);
    fx.write("a/b/copy-of-big", big);  // the same chunks, catalogued once
    fx.write("note", {'v', '1'});
    ASSERT_EQ(result_name(fx.run().back()), "CleanupCompleted");
    fx.write("note", {'v', '2', '!'});  // a new size: a second version
    ASSERT_EQ(result_name(fx.run().back()), "CleanupCompleted");

    const auto selections = fx.latest_versions();
    ASSERT_EQ(selections.size(), 4u);
    const auto into = fx.tmp / "restored";
    std::filesystem::create_directories(into);
    const auto results =
        fx.restore(selections, rj::CustomPath{into.string()}, rj::OverwriteBehavior::Overwrite);
    ASSERT_TRUE(std::holds_alternative<api_types::restore::Completed>(results.back()));
    EXPECT_EQ(std::get<api_types::restore::Completed>(results.back()).total_files, 4u);

    EXPECT_EQ(read_tree(into), read_tree(fx.source));
    const auto s = fx.service.snapshot();
    ASSERT_EQ(s.restore_jobs.size(), 1u);
    EXPECT_EQ(s.restore_jobs.begin()->second.completion.value().status, rj::job_status_completed);
    EXPECT_EQ(s.restore_job_files.size(), 4u);
    for (const auto& [id, file] : s.restore_job_files)
        EXPECT_EQ(file.completion.value().status, rj::file_status_completed);
}

}  // namespace
}  // namespace quillmere_testing
