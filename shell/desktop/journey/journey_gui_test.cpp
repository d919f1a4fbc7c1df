// The program's own page in its real web view, driven as a person would drive it, against the service
// stand-in over HTTP on loopback: sign up, set up the encryption, add a local folder as storage, make a
// backup configuration of a prepared folder, back it up, find the file in the list and restore it. Inputs
// are filled and buttons clicked through scripts run in the page; every step waits for what the page
// shows. The folder dialog is the test's: it answers the folder the test has prepared.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/desktop/journey_fixture.hpp"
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

using Journey = gui_test::PageJourney;

TEST_F(Journey, SignUpSetUpBackUpAndRestoreThroughThePage) {
    // What the person has on disk: a folder of documents and an empty folder to back up to.
    const fs::path documents = tmp_ / "Documents";
    const fs::path storage = tmp_ / "backup-drive";
    const fs::path restored = tmp_ / "Restored";
    for (const auto& folder : {documents, storage, restored}) fs::create_directories(folder);
    const std::string note = "Dear diary, today the backup ran.\n";
    std::vector<std::uint8_t> photo(3 * 1024 * 1024 + 123);
    for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<std::uint8_t>((i * 7919) >> 5);
    quillmere_testing::write_file(documents / "note.txt",
                                  std::vector<std::uint8_t>(note.begin(), note.end()));
    fs::create_directories(documents / "photos");
    quillmere_testing::write_file(documents / "photos" / "beach.raw", photo);

    // The page has started; its style sheet passed its integrity check and applies.
    ASSERT_TRUE(wait_for("document.querySelector('#signup-form button[type=submit]') !== null", "page start"));
    EXPECT_EQ(page("getComputedStyle(document.querySelector('header')).display"), "flex");

    // Sign up, confirm the address, sign in, set up the encryption and register this computer.
    ASSERT_TRUE(sign_up_and_unlock("ada@example.com"));
    // Add the local folder as storage, then a backup configuration of the documents on it, the folder
    // chosen in the dialog.
    ASSERT_TRUE(add_local_storage("Backup drive", storage));
    ASSERT_TRUE(open_view("backups"));
    ASSERT_TRUE(wait_for("document.getElementById('config-storage').options.length === 1", "the storages"));
    picker_.answer(documents);
    click("#config-pick");
    ASSERT_TRUE(wait_for("document.getElementById('config-source').value === " + js(documents.string()),
                         "choosing the folder"));
    fill("config-name", "My documents");
    click("#new-config-form button[type=submit]");
    const std::string item = "#config-list li[id^=config-]";
    ASSERT_TRUE(
        wait_for("document.querySelectorAll(" + js(item) + ").length === 1", "creating the configuration"));
    EXPECT_NE(texts(item).at(0).find(documents.string()), std::string::npos) << texts(item).at(0);

    // Back up now: the progress arrives line by line, to the clean-up at the end.
    click_labelled(item, "Back up now");
    ASSERT_TRUE(wait_for(shown("backup") + " && Array.from(document.querySelectorAll('#backup-log li'))"
                                           ".some((li) => li.textContent.startsWith('CleanupCompleted'))",
                         "backing up"));
    const std::vector<std::string> progress = texts("#backup-log li");
    const auto has_line = [&](const std::string& start) {
        return std::ranges::any_of(progress,
                                   [&](const std::string& line) { return line.starts_with(start); });
    };
    for (const char* variant : {"CandidatesFound", "FileStarted", "ChunkUploaded", "FileCompleted"})
        EXPECT_TRUE(has_line(variant)) << variant << " in " << json(progress).dump(1);
    EXPECT_TRUE(has_line("Completed")) << json(progress).dump(1);
    EXPECT_FALSE(has_line("Failed")) << json(progress).dump(1);

    // The backed-up files are listed.
    click_labelled(item, "Files");
    ASSERT_TRUE(
        wait_for("document.querySelectorAll('#file-rows td.path').length === 2", "listing the files"));
    const std::vector<std::string> listed = texts("#file-rows td.path");
    const std::string note_path = (documents / "note.txt").string();
    ASSERT_TRUE(std::ranges::count(listed, note_path) == 1) << json(listed).dump();
    // The row of the note: its place among the rows.
    const auto at = std::ranges::find(listed, note_path) - listed.begin();
    const std::string note_row = "#file-rows tr:nth-child(" + std::to_string(at + 1) + ")";
    // Sizes come from the page's WebAssembly module, which shows them in units.
    EXPECT_EQ(texts("#file-rows td:nth-child(2)"), (at == 0 ? std::vector<std::string>{"34 B", "3.0 MiB"}
                                                            : std::vector<std::string>{"3.0 MiB", "34 B"}));

    // Restore the note into another folder, chosen in the dialog.
    fill("restore-destination", "CustomPath");
    ASSERT_TRUE(wait_for(shown("restore-folder-row"), "choosing another folder"));
    picker_.answer(restored);
    click("#restore-pick");
    ASSERT_TRUE(wait_for("document.getElementById('restore-folder').value === " + js(restored.string()),
                         "the folder"));
    click_labelled(note_row, "Restore");
    ASSERT_TRUE(wait_for(shown("restore") + " && Array.from(document.querySelectorAll('#restore-log li'))"
                                            ".some((li) => /^(Completed|Failed)/.test(li.textContent))",
                         "restoring"));
    EXPECT_FALSE(std::ranges::any_of(texts("#restore-log li"), [](const std::string& line) {
        return line.starts_with("Failed");
    })) << json(texts("#restore-log li")).dump(1);
    const fs::path back = restored / "note.txt";
    ASSERT_TRUE(fs::exists(back)) << "restored folder holds nothing under note.txt";
    const auto bytes = quillmere_testing::read_file(back);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), note);
    EXPECT_EQ(page_message(), "");
}

}  // namespace
}  // namespace shell::desktop
