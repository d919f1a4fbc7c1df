// Getting the files back on a new computer after the old one died, in the program's own page against the
// service stand-in: the old computer backs up and its folder is lost; the program starts its page again
// as another computer (another machine id and host name: one process holds one application), signs in
// to the same account, browses the old computer's files and restores them. A restore whose file cannot be
// written ends, says which file, and the next restore goes.
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/testing/desktop/journey/operations_journey.hpp"
#include "testing/fixtures.hpp"

// Read by UndefinedBehaviorSanitizer in checked builds.
extern "C" const char* __ubsan_default_options() {
    return "suppressions=" QM_UBSAN_SUPPRESSIONS;
}

namespace shell::desktop {
namespace {

namespace fs = std::filesystem;
using gui_test::files_below;
using gui_test::js;
using gui_test::text_of;
using nlohmann::json;

class NewComputerJourney : public gui_test::OperationsJourney {
  protected:
    // The old computer has its own machine id and host name; the new one is this machine.
    void prepare(DesktopApp& app) override {
        gui_test::play_computer(
            app, [this] { return std::string(old_computer_ ? "Old laptop" : "New desktop"); },
            [this] {
                return std::string(old_computer_ ? "old-laptop-machine-id" : "new-desktop-machine-id");
            });
    }

    std::atomic<bool> old_computer_ = true;
};

TEST_F(NewComputerJourney, TheOldComputersFilesComeBackOnTheNewOne) {
    const std::string email = "ada@example.com";
    ASSERT_TRUE(set_up(email));
    click_labelled(item, "Back up now");
    ASSERT_TRUE(backed_up("the old computer's backup"));
    ASSERT_EQ(texts("#config-list .run.run-done").size(), 1u) << page_message();

    // The old computer is gone, and its folder with it; a new one signs in to the same account.
    // (Signed out by a session the service ends: a reload of the page would leave the earlier page's
    // listeners behind in the program.)
    fs::remove_all(documents);
    old_computer_ = false;
    standin_.expire_tokens();
    standin_.answer_next("auth/refresh", 401, R"({"type":"Unauthorized"})", 1000);
    click("#nav button[data-view=\"storages\"]");
    ASSERT_TRUE(wait_for(shown("view-sign-in") + " && document.getElementById('nav').hidden", "signed out"));
    ASSERT_TRUE(sign_in_and_unlock(email));
    ASSERT_EQ(standin_.requests_to("api/local_device/get-or-create").size(), 2u);
    ASSERT_TRUE(finds_the_old_computers_files("roads_new_computer_files"));

    // A restore whose file cannot be written (a folder stands where it goes) ends, naming the file.
    const fs::path here = tmp_ / "Restored on the new computer";
    fs::create_directories(here / "note.txt");
    quillmere_testing::write_file(here / "note.txt" / "in the way", gui_test::bytes_of("x"));
    fill("restore-destination", "CustomPath");
    fill("restore-folder", here.string());
    fill("restore-overwrite", "Overwrite");
    tick_box(file_row(documents / "note.txt") + " input.pick");
    click("#restore-selected");
    ASSERT_TRUE(wait_for("document.querySelector('#restore.run-failed') !== null", "the failing restore"));
    const std::string stopped = texts("#restore-outcome").at(0);
    EXPECT_TRUE(stopped.starts_with("1 of 1 file could not be restored. note.txt: ")) << stopped;
    EXPECT_EQ(texts("#restore-results li.error .path"), std::vector<std::string>{"note.txt"});
    snapshot("roads_restore_failed");

    // The next restore is not refused: every file, byte for byte, into the chosen folder.
    fs::remove_all(here / "note.txt");
    tick_box(folder_box(documents / "photos"));
    tick_box(file_row(documents / "cache" / "session.log") + " input.pick");
    EXPECT_EQ(texts("#restore-selection").at(0), "4 files chosen (3.0 MiB).");
    click("#restore-selected");
    ASSERT_TRUE(restored("restoring on the new computer"));
    EXPECT_EQ(texts("#restore-outcome").at(0), "Restored 4 files (3.0 MiB) to " + here.string() + ".");
    EXPECT_EQ(files_below(here), (std::set<std::string>{"note.txt", "photos/beach.raw",
                                                        "photos/trip/day1.txt", "cache/session.log"}));
    EXPECT_EQ(text_of(here / "note.txt"), note);
    EXPECT_EQ(quillmere_testing::read_file(here / "photos" / "beach.raw"), photo);
    EXPECT_EQ(text_of(here / "photos" / "trip" / "day1.txt"), day);
    EXPECT_EQ(text_of(here / "cache" / "session.log"), "left out\n");
    snapshot("roads_restored_on_new_computer");

    // The bin offers the old computer's configuration too.
    ASSERT_TRUE(open_view("bin"));
    ASSERT_TRUE(
        wait_for("document.querySelectorAll('#bin-config option').length === 1 && "
                 "document.querySelector('#bin-rows td.empty') !== null",
                 "the bin"));
    EXPECT_EQ(texts("#bin-config option"), std::vector<std::string>{"My documents (from Old laptop)"});

    // All devices' configurations lead to their files as well.
    ASSERT_TRUE(open_view("backups"));
    fill("config-scope", "all");
    ASSERT_TRUE(wait_for("document.querySelectorAll(" + js(item) + ").length === 1", "all devices' backups"));
    click_labelled(item, "Files");
    ASSERT_TRUE(
        wait_for(shown("view-files") + " && document.querySelectorAll('#file-tree li.file').length === 4",
                 "the files from the backups"));
    EXPECT_EQ(page_message(), "");
}

}  // namespace
}  // namespace shell::desktop
