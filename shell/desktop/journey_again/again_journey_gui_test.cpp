// The program started more than once, as a person starts it: each run a process of its own, driving the
// real page against the service stand-in, while what outlives a run (the stand-in and its data file, the
// person's folders and storage, each computer's data directory) stays with the journey.
//
// A computer that died: the first computer backs up; a second one, with a data directory of its own,
// signs in to the same account, finds the first one's files and restores them byte for byte.
// A restart: the program backs up, is quit through its tray, the service restarts on its data file, and
// the program started again signs in and restores what it backed up.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/testing/desktop/journey/operations_journey.hpp"
#include "shell/testing/desktop/journey_phases.hpp"
#include "shell/testing/tray/gtk/fake_panel/fake_panel.hpp"
#include "testing/fixtures.hpp"
#include "testing/service_standin_launcher.hpp"

// Read by UndefinedBehaviorSanitizer in checked builds.
extern "C" const char* __ubsan_default_options() {
    return "suppressions=" QM_UBSAN_SUPPRESSIONS;
}

namespace shell::desktop {
namespace {

namespace fs = std::filesystem;
namespace fake_panel = tray::gtk::fake_panel;
using gui_test::Computer;
using gui_test::files_below;
using gui_test::js;
using gui_test::text_of;
using nlohmann::json;

const std::string kEmail = "ada@example.com";
const std::set<std::string> kEveryFile = {"note.txt", "photos/beach.raw", "photos/trip/day1.txt",
                                          "cache/session.log"};

// One run of the program in a phase: the documents it backs up and how it restores them.
class Run : public gui_test::OperationsJourney {
  protected:
    // This computer's own folder, which outlives the run as its disk would.
    fs::path home() const { return folders_.root; }

    bool back_up_the_documents() {
        if (!set_up(kEmail)) return false;
        click_labelled(item, "Back up now");
        if (!backed_up("the backup")) return false;
        EXPECT_EQ(texts("#config-list .run.run-done").size(), 1u) << page_message();
        return !::testing::Test::HasFailure();
    }

    // Chooses every file in the tree of the configuration shown and restores it.
    bool restore_everything(const std::string& step) {
        tick_box(file_row(documents / "note.txt") + " input.pick");
        tick_box(folder_box(documents / "photos"));
        tick_box(file_row(documents / "cache" / "session.log") + " input.pick");
        EXPECT_EQ(texts("#restore-selection").at(0), "4 files chosen (3.0 MiB).");
        click("#restore-selected");
        return restored(step);
    }

    // The documents as they were backed up, byte for byte, below `folder`.
    void expect_the_documents_in(const fs::path& folder) {
        EXPECT_EQ(files_below(folder), kEveryFile);
        EXPECT_EQ(text_of(folder / "note.txt"), note);
        EXPECT_EQ(quillmere_testing::read_file(folder / "photos" / "beach.raw"), photo);
        EXPECT_EQ(text_of(folder / "photos" / "trip" / "day1.txt"), day);
        EXPECT_EQ(text_of(folder / "cache" / "session.log"), "left out\n");
    }
};

// ---- a computer that died ----

using NewComputer = Run;

QM_JOURNEY_PHASE(NewComputer, TheOldOneBacksUp) {
    ASSERT_TRUE(back_up_the_documents());
    snapshot("again_old_computer_backed_up");
}

QM_JOURNEY_PHASE(NewComputer, TheNewOneRestores) {
    // On a new computer the person first signs up again, and reads that the account exists.
    ASSERT_TRUE(
        wait_for("!document.querySelector('#signup-form button[type=submit]').disabled", "page start"));
    fill("signup-name", "Ada Lovelace");
    fill("signup-email", kEmail);
    fill("signup-password", "account password 1");
    click("#signup-form button[type=submit]");
    ASSERT_TRUE(says("error",
                     "An account with this email address exists already: sign in, or ask for a new password.",
                     "signing up again"));
    snapshot("again_new_computer_signs_up_again");
    ASSERT_TRUE(sign_in_and_unlock(kEmail));
    ASSERT_TRUE(finds_the_old_computers_files("again_new_computer_files"));

    // Into a folder chosen in the dialog.
    const fs::path here = home() / "Restored";
    fs::create_directories(here);
    fill("restore-destination", "CustomPath");
    picker_.answer(here);
    click("#restore-pick");
    ASSERT_TRUE(wait_for("document.getElementById('restore-folder').value === " + js(here.string()),
                         "choosing the folder to restore into"));
    ASSERT_TRUE(restore_everything("restoring on the new computer"));
    EXPECT_EQ(texts("#restore-outcome").at(0), "Restored 4 files (3.0 MiB) to " + here.string() + ".");
    expect_the_documents_in(here);
    snapshot("again_new_computer_restored");

    // Both computers of the account, over a slow service: the view says it is loading until they come.
    standin_.delay_next("api/local_device/list-all", 10000);
    ASSERT_TRUE(open_view("devices", false));
    ASSERT_TRUE(wait_for(
        "document.getElementById('view-devices').getAttribute('aria-busy') === 'true' && "
        "getComputedStyle(document.getElementById('view-devices-loading')).visibility === 'visible' && "
        "document.getElementById('view-devices-loading').offsetParent !== null && "
        "document.querySelectorAll('#device-list tr').length === 0",
        "the loading sign"));
    snapshot("again_devices_loading");
    ASSERT_TRUE(
        wait_for("document.querySelectorAll('#device-list td.device-name').length === 2 && "
                 "!document.getElementById('view-devices').hasAttribute('aria-busy') && "
                 "document.getElementById('view-devices-loading').offsetParent === null",
                 "the devices"));
    std::vector<std::string> names = texts("#device-list td.device-name");
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"New desktop", "Old laptop"}));
}

// ---- a restart ----

class Restart : public Run {
  protected:
    // The panel the program's tray registers with, on the phase's session bus, before the program starts.
    fake_panel::FakeWatcher panel_;
};

QM_JOURNEY_PHASE(Restart, BackUpAndQuitThroughTheTray) {
    ASSERT_TRUE(back_up_the_documents());
    snapshot("again_before_quitting");

    // "Quit" in the tray's menu, clicked as a panel clicks it once the program's own loop runs: that
    // loop then ends as the program's run does. A guard ends a loop that a lost click would leave running.
    struct Quitting {
        fake_panel::FakeWatcher::Item tray;
        std::string menu;
        int entry = -1;
        DesktopApp* app = nullptr;
        bool guard_fired = false;
    } quitting{panel_.wait_for_item(), {}, -1, app_.get(), false};
    quitting.entry = fake_panel::id_of(fake_panel::read_menu(quitting.tray, &quitting.menu), "Quit");
    ASSERT_GE(quitting.entry, 0);
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* q = static_cast<Quitting*>(data);
            fake_panel::click(q->tray, q->menu, q->entry);
            return G_SOURCE_REMOVE;
        },
        &quitting);
    const guint guard = g_timeout_add(
        gui_test::kStepTimeoutMs,
        [](gpointer data) -> gboolean {
            auto* q = static_cast<Quitting*>(data);
            q->guard_fired = true;
            q->app->quit();
            return G_SOURCE_REMOVE;
        },
        &quitting);
    EXPECT_EQ(app_->run(), 0);
    EXPECT_FALSE(quitting.guard_fired) << "the tray's Quit did not end the program";
    if (!quitting.guard_fired) g_source_remove(guard);
    // The program has ended: no picture of its window after this.
    app_.reset();
}

QM_JOURNEY_PHASE(Restart, SignInAndRestore) {
    // Every start begins signed out; the account, its keys and its backups are the service's.
    ASSERT_TRUE(sign_in_and_unlock(kEmail));
    ASSERT_TRUE(open_view("files"));
    ASSERT_TRUE(wait_for("document.querySelectorAll('#file-tree li.file').length === 4", "the files"));
    EXPECT_EQ(texts("#files-config option"), std::vector<std::string>{"My documents"});
    EXPECT_EQ(page("document.getElementById('restore-destination').value"), "OriginalPath");
    snapshot("again_restarted_files");
    ASSERT_TRUE(restore_everything("restoring after the restart"));
    EXPECT_EQ(texts("#restore-outcome").at(0), "Restored 4 files (3.0 MiB) to where they were.");
    expect_the_documents_in(documents);
    snapshot("again_restarted_restored");
}

// ---- the journeys ----

class AcrossRuns : public ::testing::Test {
  protected:
    quillmere_testing::TempDir root_;
    const fs::path shared_ = root_ / "shared";
    std::optional<quillmere_testing::ServiceStandin> standin_;

    Computer computer(const std::string& folder, std::string host, std::string machine_id) const {
        return {std::move(host), std::move(machine_id), root_ / folder};
    }
    bool run(const std::string& phase, const Computer& computer) {
        return gui_test::run_phase(phase, computer, standin_->url(), shared_);
    }
};

TEST_F(AcrossRuns, TheFilesOfAComputerThatDiedComeBackOnANewOne) {
    standin_.emplace();
    ASSERT_TRUE(run("NewComputer.TheOldOneBacksUp", computer("old", "Old laptop", "old-laptop-machine-id")));
    // The old computer is gone, and its documents with it; the storage is left.
    fs::remove_all(shared_ / "Documents");
    fs::remove_all(root_ / "old");
    ASSERT_FALSE(fs::exists(root_ / "new"));  // a data directory never used
    ASSERT_TRUE(
        run("NewComputer.TheNewOneRestores", computer("new", "New desktop", "new-desktop-machine-id")));
}

TEST_F(AcrossRuns, WhatWasBackedUpIsRestoredAfterTheProgramAndTheServiceStartedAgain) {
    const fs::path records = root_ / "standin.db";
    standin_.emplace(quillmere_testing::on_data_file(records));
    const Computer desktop = computer("desktop", "Home desktop", "home-desktop-machine-id");
    ASSERT_TRUE(run("Restart.BackUpAndQuitThroughTheTray", desktop));
    // The service restarts on its records before the program starts again; the documents are lost
    // meanwhile, so that only the restore can bring them back.
    standin_.reset();
    standin_.emplace(quillmere_testing::on_data_file(records));
    fs::remove_all(shared_ / "Documents");
    ASSERT_TRUE(run("Restart.SignInAndRestore", desktop));
}

}  // namespace
}  // namespace shell::desktop
