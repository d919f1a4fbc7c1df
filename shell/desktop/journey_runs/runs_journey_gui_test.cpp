// Two backup runs at once in the program's own page against the service stand-in: a tray cycle of one
// configuration beside "Back up now" of another, each run's records reaching its own configuration. A
// program of its own, as one process holds one application instance.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/testing/desktop/folder_dialog_keys.hpp"
#include "shell/testing/desktop/journey/operations_journey.hpp"
#include "shell/tray/tray_actions.hpp"

// Read by UndefinedBehaviorSanitizer in checked builds.
extern "C" const char* __ubsan_default_options() {
    return "suppressions=" QM_UBSAN_SUPPRESSIONS;
}

namespace shell::desktop {
namespace {

namespace fs = std::filesystem;
using gui_test::js;
using gui_test::OperationsJourney;
using nlohmann::json;

// A tray cycle of one configuration and "Back up now" of another at the same time: each run's records
// reach its own configuration, each ends with its own outcome, and each button follows its own run.
TEST_F(OperationsJourney, ATrayCycleBesideARunStartedOnThePage) {
    ASSERT_TRUE(
        wait_for("document.querySelector('#signup-form button[type=submit]') !== null", "page start"));
    ASSERT_TRUE(set_up("ada@example.com"));
    const fs::path pictures = tmp_ / "Pictures";
    fs::create_directories(pictures);
    quillmere_testing::write_file(pictures / "cat.png", gui_test::bytes_of("a very small cat\n"));
    // Folders in it, whose names begin alike: GTK's dialog on its own then answered nothing to Enter.
    for (const char* year : {"2023 trip", "2024 trip"}) fs::create_directories(pictures / year);
    // The folder is typed into the program's own dialog: Ctrl-L, the path, Enter.
    picker_.use_the_dialog();
    click("#config-pick");
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(gui_test::pump_until([&] { return (dialog = gui_keys::shown_folder_dialog()) != nullptr; },
                                     gui_test::kStepTimeoutMs));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Choose a folder");
    gui_keys::type_location(dialog, pictures.string());
    gui_keys::press_key(dialog, GDK_KEY_Return);
    ASSERT_TRUE(wait_for("document.getElementById('config-source').value === " + js(pictures.string()),
                         "choosing the second folder"))
        << "the dialog's entry holds " << gui_keys::typed_location(dialog);
    fill("config-name", "Pictures");
    click("#new-config-form button[type=submit]");
    ASSERT_TRUE(
        wait_for("document.querySelectorAll(" + js(item) + ").length === 2", "the second configuration"));
    // The form is empty again for the next configuration.
    EXPECT_EQ(page("[document.getElementById('config-name').value, "
                   "document.getElementById('config-source').value]"),
              json::array({"", ""}));
    const std::string documents_item =
        "#" + page("Array.from(document.querySelectorAll(" + js(item) +
                   ")).find((li) => li.querySelector('.config-name').textContent === 'My documents').id")
                  .get<std::string>();
    const std::string pictures_item =
        "#" + page("Array.from(document.querySelectorAll(" + js(item) +
                   ")).find((li) => li.querySelector('.config-name').textContent === 'Pictures').id")
                  .get<std::string>();
    // The pictures are left out of the tray's cycle: only the page backs them up.
    click_labelled(pictures_item, "Settings");
    ASSERT_TRUE(wait_for(shown("config-editor"), "the pictures' settings"));
    click("#edit-active");
    ASSERT_TRUE(
        says("ok", "\"Pictures\" is turned off: the schedule and the tray leave it out.", "turning off"));
    click("#editor-close");

    // Every service call a little slower, so that the two runs overlap; what is checked holds either way.
    standin_.control("latency", {{"delay_ms", 20}});
    page(
        "(() => { window.__both = false; new MutationObserver(() => { if (document.querySelectorAll("
        "'#config-list .run.run-running').length === 2) window.__both = true; })"
        ".observe(document.getElementById('config-list'), { subtree: true, childList: true }); "
        "return true; })()");
    tray::DetachedTasks tasks;
    tray::TrayActionContext<quillmere_core::app_env::AppEnv> menu{
        AppHandle(*app_->events()), app_->app_state(), &tasks, [] {}, {}};
    menu.scheduler = tray::scheduler_platform(menu.app);
    tray::handle_tray_action(tray::kBackupNowId, menu);
    ASSERT_TRUE(wait_for("document.querySelector(" + js(documents_item + " .run") + ") !== null",
                         "the tray's run on the page"));
    click_labelled(pictures_item, "Back up now");
    // A view drawn anew during a run keeps that configuration's button off.
    ASSERT_TRUE(open_view("dashboard"));
    ASSERT_TRUE(open_view("backups"));
    ASSERT_TRUE(wait_for("document.querySelectorAll(" + js(item) + ").length === 2", "the list again"));
    for (const std::string& one : {documents_item, pictures_item})
        EXPECT_EQ(page("(() => { const i = document.querySelector(" + js(one) +
                       "); return !i.querySelector('.run.run-running') || "
                       "i.querySelector('button.backup-now').disabled; })()"),
                  true)
            << one;
    ASSERT_TRUE(
        wait_for("document.querySelectorAll('#config-list .run.run-done').length === 2 && "
                 "document.querySelectorAll('#config-list .run-outcome').length === 2",
                 "both runs ended"));
    standin_.control("latency", {{"delay_ms", 0}});
    EXPECT_TRUE(texts(documents_item + " .run-outcome").at(0).starts_with("Backed up 4 files (3.0 MiB)."))
        << texts(documents_item + " .run-outcome").at(0);
    EXPECT_TRUE(texts(pictures_item + " .run-outcome").at(0).starts_with("Backed up 1 file (17 B)."))
        << texts(pictures_item + " .run-outcome").at(0);
    EXPECT_EQ(texts(documents_item + " .run-counts"),
              std::vector<std::string>{"4 of 4 files · 3.0 MiB of 3.0 MiB"});
    EXPECT_EQ(texts(pictures_item + " .run-counts"), std::vector<std::string>{"1 of 1 file · 17 B of 17 B"});
    for (const std::string& one : {documents_item, pictures_item})
        EXPECT_EQ(page("document.querySelector(" + js(one + " button.backup-now") + ").disabled"), false)
            << one;
    snapshot("operations_tray_beside_page_run");
    if (page("window.__both") != true) GTEST_LOG_(INFO) << "the two runs did not overlap this time";
}

}  // namespace
}  // namespace shell::desktop
