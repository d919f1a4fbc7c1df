// The page's guards in its real web view, against the service stand-in, driven through its own controls:
// a folder to back up that is relative or missing is refused, a pattern that does not parse is refused
// before it is saved, every action that deletes or replaces asks first (cancelled once, then confirmed),
// and a backup in which every file failed says so on the page and in the tray's status line.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/commands/tray_commands.hpp"
#include "shell/dispatcher/commands.hpp"
#include "shell/testing/desktop/journey/operations_journey.hpp"
#include "testing/fixtures.hpp"

// Read by UndefinedBehaviorSanitizer in checked builds.
extern "C" const char* __ubsan_default_options() {
    return "suppressions=" QM_UBSAN_SUPPRESSIONS;
}

namespace shell::desktop {
namespace {

namespace fs = std::filesystem;
using gui_test::bytes_of;
using gui_test::js;
using gui_test::text_of;
using nlohmann::json;

class GuardsJourney : public gui_test::OperationsJourney {
  protected:
    // The tray's status line as the page sets it, each label kept.
    void prepare(DesktopApp& app) override {
        app.command_table().set_body(ipc::set_tray_status, [this](AppHandle& handle, std::string label) {
            {
                std::lock_guard lock(tray_mutex_);
                tray_labels_.push_back(label);
            }
            return commands::set_tray_status(handle, std::move(label));
        });
    }

    std::string last_tray_label() {
        std::lock_guard lock(tray_mutex_);
        return tray_labels_.empty() ? std::string() : tray_labels_.back();
    }

    std::size_t requests_to(const std::string& path) { return standin_.requests_to(path).size(); }

    // Waits until the page expression holds, while the page may still show the refusal of a step before.
    bool until(const std::string& expression, const std::string& step) {
        const bool held = gui_test::pump_until(
            [&] {
                if (page(expression) == true) return true;
                gui_test::pump_until([] { return false; }, 50);  // the page's work goes on meanwhile
                return false;
            },
            gui_test::kStepTimeoutMs);
        EXPECT_TRUE(held) << step << ": the page says " << page_message();
        return held;
    }

    // Waits for the question asked before an action, titled `title`.
    bool asks(const std::string& title, const std::string& step) {
        return wait_for(
            "document.getElementById('confirm') && document.getElementById('confirm').open && "
            "document.getElementById('confirm-title').textContent === " +
                js(title),
            step);
    }

    // Answers the open question and waits until it is gone and `button` can be clicked again.
    bool answer(bool go, const std::string& button, const std::string& step) {
        click(go ? "#confirm-yes" : "#confirm-no");
        return wait_for("!document.getElementById('confirm').open && !document.querySelector(" + js(button) +
                            ").disabled",
                        step);
    }

    // Whether the message line stands right after the form `id`, within the window.
    static std::string beside(const std::string& id) {
        return "(() => { const m = document.getElementById('message'); const r = m.getBoundingClientRect(); "
               "return m.previousElementSibling === document.getElementById(" +
               js(id) + ") && r.top >= 0 && r.bottom <= window.innerHeight; })()";
    }

    std::mutex tray_mutex_;
    std::vector<std::string> tray_labels_;
};

TEST_F(GuardsJourney, RefusalsAndConfirmationsBeforeAnythingIsSavedDeletedOrReplaced) {
    ASSERT_TRUE(
        wait_for("document.querySelector('#signup-form button[type=submit]') !== null", "page start"));
    ASSERT_TRUE(set_up("hedy@example.com"));
    const std::string create = "#new-config-form button[type=submit]";

    // The folder to back up: a relative path and a missing folder are refused; a short-cut fills in the
    // home folder's Documents.
    fill("config-name", "Second");
    fill("config-source", "Documents");
    click(create);
    ASSERT_TRUE(reports("Enter the folder to back up as a full path", "a relative folder"));
    fill("config-source", (tmp_ / "no such folder").string());
    click(create);
    ASSERT_TRUE(reports("does not exist", "a missing folder"));
    // The refusal stands beside the form that was sent, in sight.
    EXPECT_EQ(page(beside("new-config-form")), true) << page_message();
    snapshot("guards_missing_folder");
    click("#new-config-form button[data-dir=Documents]");
    ASSERT_TRUE(wait_for("document.getElementById('config-source').value === " +
                             js((fs::path(std::getenv("HOME")) / "Documents").string()),
                         "the Documents short-cut"));

    // Removing the files after their backup asks first; cancelled, nothing is created.
    fill("config-source", documents.string());
    fill("config-cleanup", "30");
    click(create);
    ASSERT_TRUE(asks("Remove files from this computer?", "the question before the clean-up"));
    EXPECT_EQ(texts("#confirm-text").at(0),
              "30 days after a file's backup, QuillMere deletes the file from this computer: it is then only "
              "in the backup.");
    snapshot("guards_cleanup_question");
    ASSERT_TRUE(answer(false, create, "cancelling the clean-up"));
    EXPECT_EQ(requests_to("api/backup_config/create"), 1u);
    EXPECT_EQ(page("document.querySelectorAll(" + js(item) + ").length"), 1);

    // A pattern that does not parse: the preview says so, and saving is refused.
    click_labelled(item, "Settings");
    ASSERT_TRUE(wait_for("document.querySelector('#exclusion-preview .preview-totals') !== null",
                         "opening the settings"));
    fill("edit-globs", "*.log\n[");
    ASSERT_TRUE(wait_for("document.querySelector('#exclusion-preview .preview-error') !== null",
                         "the failed preview"));
    const std::string unreadable =
        "\"[\" is not a pattern QuillMere can read: check its brackets and braces.";
    EXPECT_EQ(texts("#exclusion-preview").at(0), unreadable);
    EXPECT_EQ(page("document.querySelector('#exclusion-preview .preview-totals')"), nullptr);
    click("#exclusions-form button[type=submit]");
    ASSERT_TRUE(reports("Not saved: " + unreadable, "saving the bad pattern"));
    EXPECT_EQ(page(beside("exclusions-form")), true) << page_message();
    EXPECT_EQ(requests_to("api/backup_config/update-exclusions"), 0u);
    snapshot("guards_bad_exclusion");
    fill("edit-globs", "*.log");
    ASSERT_TRUE(
        until("document.querySelector('#exclusion-preview .preview-totals') !== null && "
              "document.querySelector('#exclusion-preview .preview-totals').textContent"
              ".endsWith('; 1 file (9 B) left out.')",
              "the preview of the good pattern"));
    click("#exclusions-form button[type=submit]");
    ASSERT_TRUE(says("ok", "What \"My documents\" leaves out is saved.", "saving the good pattern"));
    EXPECT_EQ(requests_to("api/backup_config/update-exclusions"), 1u);
    click("#editor-close");

    // A good backup: the tray says when.
    click_labelled(item, "Back up now");
    ASSERT_TRUE(backed_up("backing up"));
    EXPECT_EQ(texts("#config-list .run-title"), std::vector<std::string>{"Last backup finished"});
    ASSERT_TRUE(gui_test::pump_until([&] { return last_tray_label().starts_with("Last backup: "); },
                                     gui_test::kStepTimeoutMs))
        << last_tray_label();
    EXPECT_EQ(last_tray_label().find("failed"), std::string::npos) << last_tray_label();

    // Restoring where it was over the current file asks first: cancelled, nothing happens; confirmed, the
    // backed-up version replaces the newer one.
    const std::string newer = note + "Written after the backup.\n";
    quillmere_testing::write_file(documents / "note.txt", bytes_of(newer));
    click_labelled(item, "Files");
    ASSERT_TRUE(
        wait_for("document.querySelectorAll('#file-tree li.file').length === 3", "listing the files"));
    tick_box(file_row(documents / "note.txt") + " input.pick");
    fill("restore-destination", "OriginalPath");
    fill("restore-overwrite", "Overwrite");
    click("#restore-selected");
    ASSERT_TRUE(asks("Replace the files on this computer?", "the question before replacing"));
    EXPECT_TRUE(
        texts("#confirm-text")
            .at(0)
            .starts_with("Where \"" + (documents / "note.txt").string() + "\" is now, the backed-up version"))
        << texts("#confirm-text").at(0);
    snapshot("guards_replace_question");
    ASSERT_TRUE(answer(false, "#restore-selected", "cancelling the restore"));
    EXPECT_EQ(requests_to("api/restore_job/create"), 0u);
    EXPECT_EQ(text_of(documents / "note.txt"), newer);
    click("#restore-selected");
    ASSERT_TRUE(asks("Replace the files on this computer?", "the question again"));
    click("#confirm-yes");
    ASSERT_TRUE(restored("restoring over the newer note"));
    EXPECT_EQ(text_of(documents / "note.txt"), note);

    // Garbage collection with a bin that keeps nothing says it deletes everything there; cancelled, nothing
    // is collected; confirmed, the version is gone for good.
    click_labelled(file_row(documents / "note.txt"), "Move to bin");
    ASSERT_TRUE(wait_for("document.querySelectorAll('#file-tree li.file').length === 2", "into the bin"));
    ASSERT_TRUE(open_view("bin"));
    ASSERT_TRUE(
        wait_for("document.querySelectorAll('#bin-rows tr[data-version-id]').length === 1 && "
                 "document.getElementById('retention-days').value === '30'",
                 "the bin and its time"));
    fill("retention-days", "0");
    click("#retention-form button[type=submit]");
    ASSERT_TRUE(says("ok", "The next garbage collection deletes everything in the bin.", "the retention"));
    click("#gc-run");
    ASSERT_TRUE(asks("Delete for good?", "the question before collecting"));
    EXPECT_TRUE(texts("#confirm-text")
                    .at(0)
                    .starts_with("The bin keeps versions 0 days: every version in the bin, of every "
                                 "configuration, is deleted for "
                                 "good"))
        << texts("#confirm-text").at(0);
    snapshot("guards_gc_question");
    ASSERT_TRUE(answer(false, "#gc-run", "cancelling the collection"));
    EXPECT_EQ(requests_to("api/gc/collect"), 0u);
    EXPECT_EQ(texts("#gc-outcome").at(0), "");
    EXPECT_EQ(page("document.querySelectorAll('#bin-rows tr[data-version-id]').length"), 1);
    click("#gc-run");
    ASSERT_TRUE(asks("Delete for good?", "the question again"));
    click("#confirm-yes");
    ASSERT_TRUE(wait_for("/^Deleted/.test(document.getElementById('gc-outcome').textContent)", "collecting"));
    EXPECT_TRUE(texts("#gc-outcome").at(0).starts_with("Deleted 1 version")) << texts("#gc-outcome").at(0);
    EXPECT_EQ(requests_to("api/gc/collect"), 1u);

    // Replacing the recovery key asks first: cancelled, the saved key stays; confirmed, a new one shows.
    ASSERT_TRUE(open_view("security"));
    ASSERT_TRUE(wait_for(shown("recovery-rotate"), "the recovery key"));
    const std::size_t stored = requests_to("api/encrypted_dek/store");
    click("#recovery-rotate");
    ASSERT_TRUE(asks("Replace the recovery key?", "the question before replacing the key"));
    snapshot("guards_recovery_key_question");
    ASSERT_TRUE(answer(false, "#recovery-rotate", "keeping the key"));
    EXPECT_EQ(page("document.getElementById('settings-recovery-key-text')"), nullptr);
    EXPECT_EQ(requests_to("api/encrypted_dek/store"), stored);
    click("#recovery-rotate");
    ASSERT_TRUE(asks("Replace the recovery key?", "the question again"));
    click("#confirm-yes");
    ASSERT_TRUE(
        wait_for("document.getElementById('settings-recovery-key-text') !== null", "the new recovery key"));
    EXPECT_NE(texts("#settings-recovery-key-text").at(0), recovery_key_);
    tick("settings-recovery-saved");
    click("#settings-recovery-confirm");
    ASSERT_TRUE(says("ok", "Your recovery key is saved. Any older recovery key no longer works.", "saved"));

    // A backup in which every file fails (the storage folder is now a file): title, colour, bar and the
    // tray's status line say so, and each file is named with its reason.
    fs::remove_all(storage);
    quillmere_testing::write_file(storage, bytes_of("not a folder any more\n"));
    quillmere_testing::write_file(documents / "note.txt", bytes_of(note + "A third day.\n"));
    quillmere_testing::write_file(documents / "photos" / "trip" / "day1.txt", bytes_of(day + "Wind.\n"));
    ASSERT_TRUE(open_view("backups"));
    click_labelled(item, "Back up now");
    ASSERT_TRUE(backed_up("the failing backup"));
    const std::string title = texts("#config-list .run-title").at(0);
    EXPECT_TRUE(title.starts_with("Last backup failed")) << title;
    EXPECT_EQ(page("document.querySelector('#config-list .run').classList.contains('run-troubled')"), true);
    EXPECT_LT(page("document.querySelector('#config-list .run progress').value").get<int>(), 100);
    EXPECT_EQ(page("getComputedStyle(document.querySelector('#config-list .run-title')).color === "
                   "getComputedStyle(document.querySelector('#config-list .run-outcome')).color"),
              true);
    if (page("document.querySelector('#config-list .run.run-done') !== null") == true) {
        std::vector<std::string> failed = texts("#config-list .run-failures li .path");
        std::ranges::sort(failed);
        EXPECT_EQ(failed, (std::vector<std::string>{"note.txt", "photos/trip/day1.txt"}));
    }
    for (const std::string& line : texts("#config-list .run-failures li, #config-list .run-outcome"))
        EXPECT_EQ(line.find("Internal error"), std::string::npos) << line;
    ASSERT_TRUE(gui_test::pump_until([&] { return last_tray_label().starts_with("Last backup failed: "); },
                                     gui_test::kStepTimeoutMs))
        << last_tray_label();
    snapshot("guards_failed_backup");
}

}  // namespace
}  // namespace shell::desktop
