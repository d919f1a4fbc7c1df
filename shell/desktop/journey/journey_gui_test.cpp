// The program's own page in its real web view, driven as a person would drive it, against the service
// stand-in over HTTP on loopback: sign up, set up the encryption, add a local folder as storage, make a
// backup configuration of a prepared folder, back it up, find the file in the list and restore it. Inputs
// are filled and buttons clicked through scripts run in the page; every step waits for what the page
// shows. The folder dialog is the test's: it answers the folder the test has prepared.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/desktop/app_context.hpp"
#include "shell/desktop/desktop_app.hpp"
#include "shell/desktop/gui_test_support.hpp"
#include "shell/platform/folder_picker.hpp"
#include "testing/fixtures.hpp"
#include "testing/service_standin_launcher.hpp"

// Read by UndefinedBehaviorSanitizer in checked builds.
extern "C" const char* __ubsan_default_options() {
    return "suppressions=" QM_UBSAN_SUPPRESSIONS;
}

namespace shell::desktop {
namespace {

namespace fs = std::filesystem;
using gui_test::page_value;
using nlohmann::json;

// Generous: a checked build under a virtual X server on a busy machine; the waits end as soon as the
// page shows the step's outcome.
constexpr int kStepTimeoutMs = 120000;

// The folder dialog, answering whatever folder the test chose last, as a person would pick it.
class PreparedFolderPicker final : public platform::FolderPicker {
  public:
    void answer(fs::path folder) {
        std::lock_guard lock(mutex_);
        folder_ = std::move(folder);
    }
    void pick_folder(std::function<void(std::optional<std::string>)> done) override {
        std::optional<std::string> chosen;
        {
            std::lock_guard lock(mutex_);
            if (!folder_.empty()) chosen = folder_.string();
        }
        done(std::move(chosen));
    }

  private:
    std::mutex mutex_;
    fs::path folder_;
};

std::string js(const std::string& text) {
    return json(text).dump();
}

class Journey : public ::testing::Test {
  protected:
    void SetUp() override {
        auto context = build_context(AssetSet(embedded_asset_table()));
        ASSERT_TRUE(context) << context.error();
        auto url = foundation::url::Url::parse(standin_.url());
        ASSERT_TRUE(url);
        app_ = std::make_unique<DesktopApp>(std::move(*context), std::move(*url), QM_PROGRAM);
        app_->use_folder_picker(picker_);
        ASSERT_TRUE(app_->start()) << app_->failure().value_or("not the primary instance");
        ASSERT_NE(app_->main_window(), nullptr);
    }

    void TearDown() override {
        if (app_ && app_->main_window() != nullptr) {
            // The window as the person sees it at the end, and the whole page for the record.
            const std::string name = HasFailure() ? "journey_failed" : "journey";
            const fs::path folder = QM_ARTIFACT_DIR;
            EXPECT_TRUE(gui_test::save_snapshot(view(), folder / (name + ".png")));
            EXPECT_TRUE(gui_test::save_snapshot(view(), folder / (name + "_page.png"),
                                                WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT));
        }
        app_.reset();
    }

    WebKitWebView* view() { return app_->main_window()->web_view(); }
    json page(const std::string& expression) { return page_value(view(), expression); }

    // What the page says in its message line, for the record of a failed step.
    std::string page_message() {
        const json text = page(
            "document.getElementById('message').hidden ? '' : "
            "document.getElementById('message').className + ': ' + "
            "document.getElementById('message').textContent");
        return text.is_string() ? text.get<std::string>() : std::string("(no answer from the page)");
    }

    // Waits until the page expression holds; a page that reports an error meanwhile ends the wait.
    bool wait_for(const std::string& expression, const std::string& step) {
        const std::string test = "(" + expression +
                                 ") ? 'yes' : (document.getElementById('message').className === 'error' && "
                                 "!document.getElementById('message').hidden) ? 'error' : 'no'";
        json state;
        const bool ended = gui_test::pump_until(
            [&] {
                state = page(test);
                if (state == "yes" || state == "error") return true;
                gui_test::pump_until([] { return false; }, 50);  // the page's work goes on meanwhile
                return false;
            },
            kStepTimeoutMs);
        if (state == "yes") return true;
        ADD_FAILURE() << step << ": " << (ended ? "the page reports " : "timed out; the page says ")
                      << page_message();
        return false;
    }

    // Types into an input (or chooses in a select) as a person would, with the events that follow.
    void fill(const std::string& id, const std::string& text) {
        const json done = page(
            "(() => { const e = document.getElementById(" + js(id) + "); e.focus(); e.value = " + js(text) +
            "; e.dispatchEvent(new Event('input', { bubbles: true })); "
            "e.dispatchEvent(new Event('change', { bubbles: true })); return e.value; })()");
        EXPECT_EQ(done, text) << "filling #" << id;
    }

    // Clicks the button that the selector finds, as long as a person could: shown and enabled.
    void click(const std::string& selector) {
        const json done = page("(() => { const b = document.querySelector(" + js(selector) +
                               "); if (!b || b.disabled || !b.offsetParent) return false; "
                               "b.click(); return true; })()");
        EXPECT_EQ(done, true) << "no button to click at " << selector;
    }

    // Clicks the button labelled `label` inside the element that `scope` finds.
    void click_labelled(const std::string& scope, const std::string& label) {
        const json done = page("(() => { const s = document.querySelector(" + js(scope) +
                               "); const b = s && Array.from(s.querySelectorAll('button')).find((b) => "
                               "b.textContent.trim() === " +
                               js(label) +
                               "); if (!b || b.disabled || !b.offsetParent) return false; "
                               "b.click(); return true; })()");
        EXPECT_EQ(done, true) << "no button \"" << label << "\" in " << scope;
    }

    // The texts of the elements that the selector finds, in document order.
    std::vector<std::string> texts(const std::string& selector) {
        const json all =
            page("Array.from(document.querySelectorAll(" + js(selector) + ")).map((e) => e.textContent)");
        return all.is_array() ? all.get<std::vector<std::string>>() : std::vector<std::string>{};
    }

    static std::string shown(const std::string& id) {
        return "!document.getElementById(" + js(id) + ").hidden";
    }

    quillmere_testing::ServiceStandin standin_;
    quillmere_testing::TempDir tmp_;
    gui_test::TempDesktopFolders folders_;
    PreparedFolderPicker picker_;
    std::unique_ptr<DesktopApp> app_;
};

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

    // The page has started and offers its forms.
    ASSERT_TRUE(
        wait_for("!document.querySelector('#signup-form button[type=submit]').disabled", "page start"));
    // Its style sheet passed its integrity check and applies.
    EXPECT_EQ(page("getComputedStyle(document.querySelector('header')).display"), "flex");

    // Sign up; the service mails a code, which the person types in; then sign in.
    const std::string email = "ada@example.com";
    fill("signup-name", "Ada Lovelace");
    fill("signup-email", email);
    fill("signup-password", "account password 1");
    click("#signup-form button[type=submit]");
    ASSERT_TRUE(wait_for(shown("verify-form"), "sign up"));
    fill("verify-code", standin_.verification_code(email));
    click("#verify-form button[type=submit]");
    ASSERT_TRUE(wait_for(shown("login-form") + " && document.getElementById('verify-form').hidden",
                         "email verification"));
    EXPECT_EQ(page("document.getElementById('login-email').value"), email);
    fill("login-password", "account password 1");
    click("#login-form button[type=submit]");

    // Set up the encryption (which also unlocks it for this session).
    ASSERT_TRUE(wait_for(shown("setup-form"), "sign in"));
    fill("setup-password", "encryption password 1");
    fill("setup-confirm", "encryption password 1");
    click("#setup-form button[type=submit]");

    // Register this computer, then add the local folder as storage.
    ASSERT_TRUE(wait_for(shown("device"), "encryption set-up"));
    click("#device-form button[type=submit]");
    ASSERT_TRUE(wait_for(shown("storage"), "device registration"));
    fill("storage-name", "Backup drive");
    fill("storage-root", storage.string());
    click("#storage-form button[type=submit]");

    // A backup configuration of the documents, the folder chosen in the dialog.
    ASSERT_TRUE(wait_for(shown("new-config-form"), "adding the storage"));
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
