// The program's own page in its real web view, driven as a person would drive it, against the service
// stand-in over HTTP on loopback: a backup followed on its progress bar to its plain-language end, the
// folder tree with its versions, restores of a folder to where it was and into another folder, the
// history of both, a version to the bin and back, and a garbage collection once the bin's time is up.
#include <algorithm>
#include <cstdint>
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
using gui_test::js;
using nlohmann::json;

using gui_test::bytes_of;
using gui_test::files_below;
using gui_test::OperationsJourney;
using gui_test::text_of;

TEST_F(OperationsJourney, BackUpRestoreAFolderTwiceReadTheHistoryAndEmptyTheBin) {
    ASSERT_TRUE(
        wait_for("document.querySelector('#signup-form button[type=submit]') !== null", "page start"));
    ASSERT_TRUE(set_up("ada@example.com"));

    // What the configuration leaves out, previewed live as the pattern is typed, relative to the folder.
    click_labelled(item, "Settings");
    ASSERT_TRUE(
        wait_for("!document.getElementById('config-editor').hidden && "
                 "document.querySelector('#exclusion-preview .preview-totals') !== null",
                 "opening the settings"));
    fill("edit-globs", "*.log");
    ASSERT_TRUE(
        wait_for("document.querySelector('#exclusion-preview .preview-totals').textContent"
                 ".endsWith('; 1 file (9 B) left out.')",
                 "the preview"));
    EXPECT_EQ(texts("#exclusion-preview .preview-sample .path"),
              std::vector<std::string>{"cache/session.log"});
    click("#exclusions-form button[type=submit]");
    ASSERT_TRUE(wait_for("document.getElementById('message').className === 'ok'", "saving the exclusions"));
    snapshot("operations_configuration_settings");
    click("#editor-close");

    // Back up now: a bar that moves to its end, then a sentence saying what happened.
    record_run_panel();
    click_labelled(item, "Back up now");
    ASSERT_TRUE(backed_up("backing up"));
    const std::string outcome = texts("#config-list .run-outcome").at(0);
    EXPECT_TRUE(outcome.starts_with("Backed up 3 files (3.0 MiB).")) << outcome;
    EXPECT_EQ(page("document.querySelector('#config-list .run progress').value"), 100);
    EXPECT_EQ(texts("#config-list .run-counts").at(0), "3 of 3 files · 3.0 MiB of 3.0 MiB");
    const json seen = page("window.__seen");
    ASSERT_TRUE(seen.is_array() && !seen.empty()) << seen.dump();
    bool partway = false;
    bool named_the_photo = false;
    int last = 0;
    for (const auto& state : seen) {
        const int value = state["value"].get<int>();
        EXPECT_GE(value, last) << seen.dump(1);
        last = value;
        partway = partway || (value > 0 && value < 100);
        named_the_photo = named_the_photo || state["current"] == "photos/beach.raw";
    }
    EXPECT_TRUE(partway) << seen.dump(1);
    EXPECT_TRUE(named_the_photo) << seen.dump(1);
    // No internal names reach the person.
    const std::string all_text = page("document.getElementById('views').innerText").get<std::string>();
    for (const char* internal : {"ChunkUploaded", "deduplicated:", "FileStarted", "CleanupCompleted"})
        EXPECT_EQ(all_text.find(internal), std::string::npos) << internal;
    snapshot("operations_backup_done");

    // A second version of the note, backed up too.
    const std::string second_note = note + "And again the next day.\n";
    quillmere_testing::write_file(documents / "note.txt", bytes_of(second_note));
    click_labelled(item, "Back up now");
    ASSERT_TRUE(
        wait_for("document.querySelector('#config-list .run-outcome') !== null && "
                 "document.querySelector('#config-list .run-outcome').textContent"
                 ".startsWith('Backed up 1 file')",
                 "backing up the second version"));

    // The tree: folders first, then files, by name; the excluded folder is not there; versions newest first.
    click_labelled(item, "Files");
    ASSERT_TRUE(
        wait_for("document.querySelectorAll('#file-tree li.file').length === 3", "listing the files"));
    EXPECT_EQ(texts("#file-tree > li > details > summary .folder-name, #file-tree > li.file > .name"),
              (std::vector<std::string>{"photos/", "note.txt"}));
    EXPECT_EQ(texts("#file-tree li.folder[data-path=\"" + (documents / "photos").string() +
                    "\"] li.folder .folder-name"),
              std::vector<std::string>{"trip/"});
    const std::vector<std::string> versions =
        texts(file_row(documents / "note.txt") + " select.version option");
    ASSERT_EQ(versions.size(), 2u) << json(versions).dump();
    EXPECT_TRUE(versions[0].starts_with("Version 2 · ")) << versions[0];
    EXPECT_TRUE(versions[0].ends_with(" · " + std::to_string(second_note.size()) + " B")) << versions[0];
    EXPECT_TRUE(versions[1].starts_with("Version 1 · ")) << versions[1];
    EXPECT_EQ(texts(file_row(documents / "photos" / "beach.raw") + " .size"),
              std::vector<std::string>{"3.0 MiB"});
    snapshot("operations_files_tree");

    // The photos folder is lost on the disk; it comes back where it was, and nothing else is written.
    fs::remove_all(documents / "photos");
    const bool root_had_photos = fs::exists("/photos");
    tick_box(folder_box(documents / "photos"));
    EXPECT_EQ(texts("#restore-selection").at(0), "2 files chosen (3.0 MiB).");
    fill("restore-destination", "OriginalPath");
    fill("restore-overwrite", "KeepBoth");
    click("#restore-selected");
    ASSERT_TRUE(restored("restoring the folder where it was"));
    EXPECT_EQ(texts("#restore-outcome").at(0), "Restored 2 files (3.0 MiB) to where they were.");
    // Guarded, so that a restore that wrote elsewhere fails here and the journey goes on.
    if (fs::exists(documents / "photos" / "beach.raw") &&
        fs::exists(documents / "photos" / "trip" / "day1.txt")) {
        EXPECT_EQ(quillmere_testing::read_file(documents / "photos" / "beach.raw"), photo);
        EXPECT_EQ(text_of(documents / "photos" / "trip" / "day1.txt"), day);
    }
    EXPECT_EQ(files_below(documents), (std::set<std::string>{"note.txt", "photos/beach.raw",
                                                             "photos/trip/day1.txt", "cache/session.log"}));
    EXPECT_TRUE(files_below(elsewhere).empty());
    // Nor below the root, where a path taken as relative to it would land (removed again if it did).
    if (!root_had_photos && fs::exists("/photos")) {
        ADD_FAILURE() << "the restore wrote below /";
        fs::remove_all("/photos");
    }
    std::vector<std::string> written = texts("#restore-results li .path");
    std::ranges::sort(written);
    EXPECT_EQ(written, (std::vector<std::string>{(documents / "photos" / "beach.raw").string(),
                                                 (documents / "photos" / "trip" / "day1.txt").string()}));
    snapshot("operations_restore_where_it_was");

    // The same folder and the first note into another folder, chosen in the dialog.
    fill("restore-destination", "CustomPath");
    ASSERT_TRUE(wait_for(shown("restore-folder-row"), "choosing another folder"));
    picker_.answer(elsewhere);
    click("#restore-pick");
    ASSERT_TRUE(wait_for("document.getElementById('restore-folder').value === " + js(elsewhere.string()),
                         "the folder"));
    fill("restore-overwrite", "Overwrite");
    page(
        "(() => { const s = document.querySelector(" +
        js(file_row(documents / "note.txt") + " select.version") +
        "); s.selectedIndex = 1; s.dispatchEvent(new Event('change', { bubbles: true })); return true; })()");
    tick_box(file_row(documents / "note.txt") + " input.pick");
    EXPECT_EQ(texts("#restore-selection").at(0), "3 files chosen (3.0 MiB).");
    click("#restore-selected");
    ASSERT_TRUE(restored("restoring into another folder"));
    EXPECT_EQ(texts("#restore-outcome").at(0), "Restored 3 files (3.0 MiB) to " + elsewhere.string() + ".");
    EXPECT_EQ(files_below(elsewhere),
              (std::set<std::string>{"note.txt", "photos/beach.raw", "photos/trip/day1.txt"}));
    EXPECT_EQ(text_of(elsewhere / "note.txt"), note);
    EXPECT_EQ(quillmere_testing::read_file(elsewhere / "photos" / "beach.raw"), photo);
    EXPECT_EQ(text_of(elsewhere / "photos" / "trip" / "day1.txt"), day);
    EXPECT_EQ(text_of(documents / "note.txt"), second_note);
    EXPECT_EQ(files_below(documents).size(), 4u);

    // The history holds both backups and both restores, with their files.
    ASSERT_TRUE(open_view("reports"));
    ASSERT_TRUE(
        wait_for("document.querySelectorAll('#backup-jobs tr[data-job-id]').length === 2 && "
                 "document.querySelectorAll('#restore-jobs tr[data-job-id]').length === 2",
                 "the history"));
    std::vector<std::string> destinations = texts("#restore-jobs tr[data-job-id] td:nth-child(3)");
    std::ranges::sort(destinations);
    EXPECT_EQ(destinations,
              (std::vector<std::string>{"A chosen folder: " + elsewhere.string(), "Where it was"}));
    EXPECT_EQ(texts("#backup-jobs tr[data-job-id] td:nth-child(3)"),
              (std::vector<std::string>{"Completed", "Completed"}));
    const std::string into_folder =
        page(
            "Array.from(document.querySelectorAll('#restore-jobs tr[data-job-id]')).find((r) => "
            "r.cells[2].textContent.startsWith('A chosen folder')).dataset.jobId")
            .get<std::string>();
    click_labelled("#restore-jobs tr[data-job-id=\"" + into_folder + "\"]", "Details");
    ASSERT_TRUE(
        wait_for("document.querySelectorAll('#job-detail-files tr').length === 3", "a restore's detail"));
    EXPECT_EQ(texts("#job-detail-files td.path"),
              (std::vector<std::string>{"note.txt", "photos/beach.raw", "photos/trip/day1.txt"}));
    snapshot("operations_reports");

    // The newest note to the bin: the tree keeps the first; from the bin it comes back. The tree is drawn
    // anew when the view opens: nothing chosen, each file at its newest version.
    const std::string note_versions =
        "document.querySelectorAll(" + js(file_row(documents / "note.txt") + " option") + ").length === ";
    ASSERT_TRUE(open_view("files"));
    ASSERT_TRUE(wait_for(
        "!document.querySelector(" + js(file_row(documents / "note.txt") + " input.pick") + ").checked",
        "the files again"));
    click_labelled(file_row(documents / "note.txt"), "Move to bin");
    ASSERT_TRUE(wait_for(note_versions + "1", "moving the version to the bin"));
    ASSERT_TRUE(open_view("bin"));
    ASSERT_TRUE(
        wait_for("document.querySelectorAll('#bin-rows tr[data-version-id]').length === 1", "the bin"));
    EXPECT_EQ(texts("#bin-rows tr[data-version-id] td.path, #bin-rows tr[data-version-id] td:nth-child(2)"),
              (std::vector<std::string>{"note.txt", "2"}));
    snapshot("operations_bin");
    click_labelled("#bin-rows tr[data-version-id]", "Put back");
    ASSERT_TRUE(
        wait_for("document.querySelectorAll('#bin-rows tr[data-version-id]').length === 0", "putting back"));
    ASSERT_TRUE(open_view("files"));
    ASSERT_TRUE(wait_for(note_versions + "2", "the version back among the files"));

    // To the bin again; with a bin that keeps nothing, the garbage collection deletes it for good.
    click_labelled(file_row(documents / "note.txt"), "Move to bin");
    ASSERT_TRUE(wait_for(note_versions + "1", "the bin once more"));
    ASSERT_TRUE(open_view("bin"));
    ASSERT_TRUE(
        wait_for("document.querySelectorAll('#bin-rows tr[data-version-id]').length === 1 && "
                 "document.getElementById('retention-days').value === '30'",
                 "the bin and its time"));
    fill("retention-days", "0");
    click("#retention-form button[type=submit]");
    ASSERT_TRUE(wait_for("document.getElementById('message').className === 'ok'", "saving the retention"));
    click("#gc-run");
    ASSERT_TRUE(wait_for("document.getElementById('confirm').open", "the question before collecting"));
    click("#confirm-yes");
    ASSERT_TRUE(wait_for("/^Deleted/.test(document.getElementById('gc-outcome').textContent)", "collecting"));
    EXPECT_TRUE(texts("#gc-outcome").at(0).starts_with("Deleted 1 version and 1 stored piece;"))
        << texts("#gc-outcome").at(0);
    ASSERT_TRUE(
        wait_for("document.querySelectorAll('#bin-rows tr[data-version-id]').length === 0 && "
                 "document.querySelectorAll('#gc-runs tr[data-run-id]').length === 1",
                 "the bin emptied and the run listed"));
    click_labelled("#gc-runs tr[data-run-id]", "Details");
    ASSERT_TRUE(wait_for(shown("gc-detail"), "the run's detail"));
    snapshot("operations_garbage_collection");

    // The dashboard sums it up.
    ASSERT_TRUE(open_view("dashboard"));
    ASSERT_TRUE(
        wait_for("document.querySelector('#dashboard-configs .dash-latest') !== null && "
                 "document.getElementById('stat-files') !== null",
                 "the dashboard"));
    const std::string latest = texts("#dashboard-configs .dash-latest").at(0);
    EXPECT_TRUE(latest.starts_with("Completed ")) << latest;
    EXPECT_EQ(texts("#stat-files .tile-value"), std::vector<std::string>{"3"});
    snapshot("operations_dashboard");
    EXPECT_EQ(page_message(), "");
}

}  // namespace
}  // namespace shell::desktop
