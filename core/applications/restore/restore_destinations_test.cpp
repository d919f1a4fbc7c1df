// Each local destination of a restore, by where the bytes land: a real folder under a temporary
// folder is backed up through the in-process service, changed as a user would change it, and restored.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/applications/restore/restore_run.hpp"
#include "testing/backup_fixture.hpp"
#include "testing/fixtures.hpp"
#include "testing/scoped_env.hpp"

namespace quillmere_core::applications::restore {
namespace {

namespace fs = std::filesystem;
namespace rr = api_types::restore;
namespace rj = api_types::restore_job;
using Bytes = std::vector<std::uint8_t>;
using Tree = std::map<std::string, Bytes>;

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

class RestoreDestinations : public ::testing::Test {
  protected:
    void SetUp() override {
        fx_.write(top_ + ".txt", text("top"));
        fx_.write(top_ + "/sub/notes.txt", text("notes"));
        fx_.write(top_ + "/sub/deeper/.bashrc", text("rc"));
        const auto backed_up = fx_.run();
        ASSERT_FALSE(backed_up.empty());
        ASSERT_EQ(quillmere_testing::result_name(backed_up.back()), "CleanupCompleted");
        selection_ = fx_.latest_versions();  // the whole folder
        ASSERT_EQ(selection_.size(), 3u);
    }

    // A restore that lost its folder would have written below "/". The names begin with a text unique
    // to the test, so an entry there that begins with it is this test's own misplaced file, which goes.
    void TearDown() override {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator("/", ignored)) {
            if (!entry.path().filename().string().starts_with(top_)) continue;
            ADD_FAILURE() << "restore wrote outside its folder: " << entry.path();
            fs::remove_all(entry.path(), ignored);
        }
    }

    // Every regular file of the test's temporary folder but the local index's.
    Tree written() const {
        Tree tree = quillmere_testing::read_tree(fx_.tmp.path());
        std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with("state/"); });
        return tree;
    }

    // Where the job recorded its files, sorted.
    std::vector<std::string> recorded_destinations() const {
        std::vector<std::string> out;
        fx_.service.with_state([&](const quillmere_testing::FakeServiceState& s) {
            for (const auto& [id, file] : s.restore_job_files)
                if (file.completion && file.completion->destination_path)
                    out.push_back(*file.completion->destination_path);
            return 0;
        });
        std::sort(out.begin(), out.end());
        return out;
    }

    quillmere_testing::BackupFixture fx_;
    const std::string top_ = "qm-restore-" + foundation::Uuid::new_v4().to_string();
    std::vector<RestoreFileSelection> selection_;
};

TEST_F(RestoreDestinations, WhereItWasPutsEveryFileAtItsOwnPathUnderEachBehaviour) {
    const std::string src = "src/" + top_;
    const struct {
        OverwriteBehavior behavior;
        Tree tree;                       // below the test's temporary folder, afterwards
        std::vector<std::string> names;  // what the job records, below the source's top folder
        std::uint64_t skipped;
    } cases[] = {
        {OverwriteBehavior::Overwrite,
         {{src + ".txt", text("top")},
          {src + "/sub/notes.txt", text("notes")},
          {src + "/sub/deeper/.bashrc", text("rc")}},
         {".txt", "/sub/deeper/.bashrc", "/sub/notes.txt"},
         0},
        {OverwriteBehavior::SkipIfExists,
         {{src + ".txt", text("top")},
          {src + "/sub/notes.txt", text("changed")},
          {src + "/sub/deeper/.bashrc", text("rc")}},
         {".txt", "/sub/deeper/.bashrc", "/sub/notes.txt"},
         1},
        {OverwriteBehavior::KeepBoth,
         {{src + ".txt", text("top")},
          {src + "/sub/notes.txt", text("changed")},
          {src + "/sub/notes (1).txt", text("notes")},
          {src + "/sub/deeper/.bashrc", text("rc")}},
         {".txt", "/sub/deeper/.bashrc", "/sub/notes (1).txt"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(foundation::json::to_json_text(c.behavior));
        // The folder as a user changed it since: one file edited, one deleted, one gone with its
        // folder, so that the restore meets an existing file, a missing one and a missing folder.
        quillmere_testing::write_file(fx_.source / top_ / "sub/notes.txt", text("changed"));
        fs::remove(fx_.source / (top_ + ".txt"));
        fs::remove_all(fx_.source / top_ / "sub/deeper");
        fs::remove(fx_.source / top_ / "sub/notes (1).txt");
        fx_.service.with_state([](quillmere_testing::FakeServiceState& s) {
            s.restore_job_files.clear();
            return 0;
        });

        const auto results = fx_.restore(selection_, rj::OriginalPath{}, c.behavior);
        ASSERT_FALSE(results.empty());
        ASSERT_TRUE(std::holds_alternative<rr::Completed>(results.back()))
            << foundation::json::to_json_text(results.back());
        EXPECT_EQ(std::get<rr::Completed>(results.back()).total_files, 3u);
        EXPECT_EQ(std::ranges::count_if(
                      results, [](const auto& r) { return std::holds_alternative<rr::FileSkipped>(r); }),
                  static_cast<std::ptrdiff_t>(c.skipped));
        EXPECT_EQ(written(), c.tree);

        std::vector<std::string> expected;
        for (const auto& name : c.names) expected.push_back((fx_.source / top_).string() + name);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(recorded_destinations(), expected);
    }
}

// The other local destinations put the folder's contents below their own base, nowhere else.
TEST_F(RestoreDestinations, DownloadsAndAChosenFolderTakeTheFilesBelowThemselves) {
    const fs::path home = fx_.tmp / "home";
    fs::create_directories(home);
    const quillmere_testing::ScopedEnv home_env("HOME", home.string());
    const quillmere_testing::ScopedEnv config_env("XDG_CONFIG_HOME", (home / ".config").string());
    const struct {
        rj::RestoreDestination target;
        std::string base;  // below the test's temporary folder
    } cases[] = {
        {rj::DownloadFolder{}, "home/Downloads/"},
        {rj::CustomPath{(fx_.tmp / "chosen").string()}, "chosen/"},
    };
    Tree expected = written();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        const auto results = fx_.restore(selection_, c.target, OverwriteBehavior::Overwrite);
        ASSERT_FALSE(results.empty());
        ASSERT_TRUE(std::holds_alternative<rr::Completed>(results.back()))
            << foundation::json::to_json_text(results.back());
        expected[c.base + top_ + ".txt"] = text("top");
        expected[c.base + top_ + "/sub/notes.txt"] = text("notes");
        expected[c.base + top_ + "/sub/deeper/.bashrc"] = text("rc");
        EXPECT_EQ(written(), expected);
    }
}

}  // namespace
}  // namespace quillmere_core::applications::restore
