/*
 * Tests the four helper functions directly, without a dispatcher, so results are compared as
 * values and failures and not as JSON. Fakes play the platform and record what they are given. A
 * few cases use real parts where the outcome depends on them: a second thread for the dialog, the
 * XDG folders read from the environment, and files on disk for telling a file from a folder.
 */
#include "shell/commands/desktop_helper_commands.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "shell/testing/platform/fakes.hpp"
#include "shell/xdg/xdg_standard_dirs.hpp"
#include "testing/fixtures.hpp"
#include "testing/scoped_env.hpp"

namespace shell::commands {
namespace {

using platform::StandardDir;
using platform::fakes::FakeFolderPicker;
using platform::fakes::FakeOpener;

// Wraps a message as the failure type the commands return, so that error() can be compared with it
// directly.
CommandFailure text(std::string message) {
    return TextFailure{std::move(message)};
}

TEST(PickDirectory, ChoiceDismissalAndADroppedDialog) {
    FakeFolderPicker picker;
    picker.choice = "/home/ana/Photos";
    EXPECT_EQ(pick_directory(picker).value(), "/home/ana/Photos");
    picker.choice.reset();
    EXPECT_EQ(pick_directory(picker).value(), std::nullopt);  // dismissed is no failure
    picker.drop = true;
    EXPECT_EQ(pick_directory(picker).error(), text("Dialog cancelled"));
}

// The dialog answers from another thread, after the command has started waiting.
class LaterPicker final : public platform::FolderPicker {
  public:
    void pick_folder(std::function<void(std::optional<std::string>)> done) override {
        // The second call may come after pick_directory has returned. It is harmless because the
        // callback shares ownership of the sender's holder, which the first call emptied.
        worker = std::jthread([done = std::move(done)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            done("/srv/chosen");
            done("/srv/second");  // a second answer is ignored
        });
    }
    // A jthread joins when destroyed, so the picker does not go away before both calls have been
    // made.
    std::jthread worker;
};

TEST(PickDirectory, WaitsForAnAnswerFromAnotherThread) {
    LaterPicker picker;
    EXPECT_EQ(pick_directory(picker).value(), "/srv/chosen");
}

TEST(ResolveStandardDir, NamesAreExactAndResolvedByThePlatform) {
    platform::fakes::FakeStandardDirs dirs;
    dirs.home_dir = "/home/ana";
    // Downloads lies outside the home folder on purpose: a result built from the home path and the
    // name would fail here.
    dirs.named = {{StandardDir::Desktop, "/home/ana/Desktop"},
                  {StandardDir::Documents, "/home/ana/Documents"},
                  {StandardDir::Downloads, "/data/dl"},
                  {StandardDir::Pictures, "/home/ana/Pictures"}};
    for (auto [name, path] :
         std::vector<std::pair<std::string, std::string>>{{"Home", "/home/ana"},
                                                          {"Desktop", "/home/ana/Desktop"},
                                                          {"Documents", "/home/ana/Documents"},
                                                          {"Downloads", "/data/dl"},
                                                          {"Pictures", "/home/ana/Pictures"}}) {
        EXPECT_EQ(resolve_standard_dir(name, dirs).value(), path) << name;
    }
    EXPECT_EQ(resolve_standard_dir("desktop", dirs).error(), text("Unknown directory: desktop"));
    EXPECT_EQ(resolve_standard_dir("", dirs).error(), text("Unknown directory: "));
    EXPECT_EQ(resolve_standard_dir("Music", dirs).error(), text("Unknown directory: Music"));

    // The byte 0xff never occurs in UTF-8, so the path is found but cannot be returned as text.
    dirs.home_dir = "/home/\xff";
    EXPECT_EQ(resolve_standard_dir("Home", dirs).error(), text("Path contains invalid UTF-8"));
    dirs.home_dir.reset();
    EXPECT_EQ(resolve_standard_dir("Home", dirs).error(), text("unknown path"));
    // Pictures is still listed in the fake, yet it has no path once the home folder is unset; an
    // absent folder gives the same failure as an absent home.
    EXPECT_EQ(resolve_standard_dir("Pictures", dirs).error(), text("unknown path"));
}

TEST(ResolveStandardDir, HomeIsHomeAsSetAndFoldersNeedNotExist) {
    quillmere_testing::TempDir config;  // no user-dirs.dirs in it
    quillmere_testing::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
    // The trailing slash must survive in "Home" but not be doubled when "Desktop" is appended.
    quillmere_testing::ScopedEnv home("HOME", "/nowhere/ana/");
    xdg::XdgStandardDirs dirs;
    EXPECT_EQ(resolve_standard_dir("Home", dirs).value(), "/nowhere/ana/");
    EXPECT_EQ(resolve_standard_dir("Desktop", dirs).value(), "/nowhere/ana/Desktop");
}

TEST(OpenPathInExplorer, AFileShowsItsFolderAndOtherPathsGoAsGiven) {
    quillmere_testing::TempDir dir;
    // A real file is needed, since the command asks the disk whether the path is a regular file.
    quillmere_testing::write_file(dir / "report.pdf", std::vector<std::uint8_t>{'%'});
    FakeOpener opener;
    ASSERT_TRUE(open_path_in_explorer((dir / "report.pdf").string(), opener));
    ASSERT_TRUE(open_path_in_explorer(dir.path().string(), opener));
    ASSERT_TRUE(open_path_in_explorer("/does/not/exist", opener));
    EXPECT_EQ(opener.revealed,
              (std::vector<std::string>{dir.path().string(), dir.path().string(), "/does/not/exist"}));

    // The platform's error is kept whole after the command's own beginning.
    opener.fail_with = "/does/not/exist: No such file or directory";
    EXPECT_EQ(open_path_in_explorer("/does/not/exist", opener).error(),
              text("Cannot open folder: /does/not/exist: No such file or directory"));
}

TEST(OpenFile, HandsThePathToTheOpener) {
    FakeOpener opener;
    ASSERT_TRUE(open_file("/home/ana/a.txt", opener));
    EXPECT_EQ(opener.opened_paths, std::vector<std::string>{"/home/ana/a.txt"});
    opener.fail_with = "no application for this type";
    EXPECT_EQ(open_file("/home/ana/a.txt", opener).error(),
              text("Cannot open file: no application for this type"));
}

}  // namespace
}  // namespace shell::commands
