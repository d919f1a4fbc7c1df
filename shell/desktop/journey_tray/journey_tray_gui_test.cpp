// A backup started from the tray's menu, followed on the page as one started there: its bar and its
// outcome; and the tray's entry of the configuration opening its files. The menu's handler is called as
// the tray calls it, in the program's own window, against the service stand-in.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/testing/desktop/journey/operations_journey.hpp"
#include "shell/tray/tray_actions.hpp"

// Read by UndefinedBehaviorSanitizer in checked builds.
extern "C" const char* __ubsan_default_options() {
    return "suppressions=" QM_UBSAN_SUPPRESSIONS;
}

namespace shell::desktop {
namespace {

using gui_test::js;
using gui_test::OperationsJourney;

TEST_F(OperationsJourney, ABackupFromTheTrayIsFollowedOnThePage) {
    ASSERT_TRUE(
        wait_for("document.querySelector('#signup-form button[type=submit]') !== null", "page start"));
    ASSERT_TRUE(set_up("grace@example.com"));

    // The tray's "Backup Now", as its menu runs it.
    tray::DetachedTasks tasks;
    tray::TrayActionContext<quillmere_core::app_env::AppEnv> menu{
        AppHandle(*app_->events()), app_->app_state(), &tasks, [] {}, {}};
    menu.scheduler = tray::scheduler_platform(menu.app);
    record_run_panel();
    tray::handle_tray_action(tray::kBackupNowId, menu);
    ASSERT_TRUE(backed_up("the tray's backup"));
    EXPECT_EQ(texts("#config-list .run-title"), std::vector<std::string>{"Last backup finished"});
    EXPECT_TRUE(texts("#config-list .run-outcome").at(0).starts_with("Backed up 4 files (3.0 MiB)."))
        << texts("#config-list .run-outcome").at(0);
    // While it ran, the page said where it came from and how far it was.
    const nlohmann::json seen = page("window.__seen");
    ASSERT_TRUE(seen.is_array()) << seen.dump();
    EXPECT_TRUE(std::ranges::any_of(seen, [](const auto& state) {
        return state["title"] == "Backing up (started from the tray or the schedule)…" &&
               state["value"].template get<int>() > 0 && state["value"].template get<int>() < 100;
    })) << seen.dump(1);
    snapshot("operations_tray_backup");

    // Choosing the configuration in the tray opens its files.
    const std::string id = page("document.querySelector(" + js(item) + ").id.slice(7)").get<std::string>();
    tray::handle_tray_action(id, menu);
    ASSERT_TRUE(
        wait_for(shown("view-files") + " && document.querySelectorAll('#file-tree li.file').length === 4",
                 "the tray opening the files"));
    EXPECT_EQ(page("document.getElementById('files-config').value"), id);
}

}  // namespace
}  // namespace shell::desktop
