/*
 * Checks the tray menu at two levels. The builder is called directly and its result compared as
 * readable lines, which cover label, id, tick and disabled state together. The rebuild is run
 * through an application handle over fakes, and the tests look at the menus that reached the
 * recording icon or at the error that came back.
 */
#include "shell/tray/tray_menu.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/testing/platform/fakes.hpp"
#include "shell/testing/tray/recording_tray_icon.hpp"
#include "shell/tray/tray_menu_text.hpp"

namespace shell::tray {
namespace {

// The parse result is dereferenced unchecked, so `id` must be a valid UUID.
models::TrayConfigItem config(const char* id, const char* name) {
    return {*foundation::Uuid::parse(id), name};
}

TEST(BuildTrayMenu, LaysOutStatusConfigurationsAndFixedEntries) {
    struct Case {
        const char* name;
        std::vector<models::TrayConfigItem> configs;
        std::optional<std::string> status;
        std::vector<std::string> expected;
    };
    // The cases fix the edges of the layout: an empty status is still shown, configurations keep
    // the order and the duplicates they were sent with, and a separator follows each group that is
    // present.
    const std::vector<Case> cases = {
        {"right after start", {}, std::nullopt, fixed_entries()},
        {"empty status", {}, "", with_fixed_entries({"(disabled)  <status>", "---"})},
        {"status and three configurations in the order sent",
         {config("00000000-0000-4000-8000-000000000003", "Photos"),
          config("00000000-0000-4000-8000-000000000001", "Documents"),
          config("00000000-0000-4000-8000-000000000001", "Documents")},
         "Last backup: 10:00",
         with_fixed_entries({"(disabled) Last backup: 10:00 <status>", "---",
                             "Photos <00000000-0000-4000-8000-000000000003>",
                             "Documents <00000000-0000-4000-8000-000000000001>",
                             "Documents <00000000-0000-4000-8000-000000000001>", "---"})},
        {"an id sent in upper case is shown in lower case",
         {config("ABCDEF01-2345-4678-9ABC-DEF012345678", "Music")},
         std::nullopt,
         with_fixed_entries({"Music <abcdef01-2345-4678-9abc-def012345678>", "---"})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describe(build_tray_menu(c.configs, c.status, false)), c.expected) << c.name;
}

TEST(BuildTrayMenu, TicksStartAtLoginWhenEnabled) {
    // With neither status nor configurations the check entry is at index 3.
    const TrayMenu menu = build_tray_menu({}, std::nullopt, true);
    EXPECT_EQ(describe(menu)[3], "[x] Start at Login <toggle-start-at-login>");
    EXPECT_EQ(menu[3].kind, TrayMenuItem::Kind::Check);
}

// Wires an application handle to a fake login service and a recording icon. The tray shares
// ownership of the icon, so a test can still inspect it through `icon` after clearing the tray's
// slot.
struct TrayFixture {
    TrayFixture() {
        services.start_at_login = &login;
        services.tray = &tray;
    }

    events::RecordingEmitter events;
    platform::fakes::FakeStartAtLogin login;
    std::shared_ptr<RecordingTrayIcon> icon = std::make_shared<RecordingTrayIcon>();
    TrayState tray{icon};
    DesktopServices services = tray_services(login, tray);
    // Makes a new handle on each call, so a change to `services` between two calls takes effect in
    // the next one.
    AppHandle app() { return AppHandle(events, services); }
};

TEST(RebuildTrayMenu, ReadsTheStateAndTheStartAtLoginService) {
    TrayFixture fx;
    fx.tray.configs->set({config("00000000-0000-4000-8000-000000000001", "Documents")});
    fx.tray.status->set("Last backup: now");
    fx.login.enabled = true;
    ASSERT_TRUE(rebuild_tray_menu(fx.app()));
    // Checked before the indexing below, which would be out of range if no menu had arrived.
    ASSERT_EQ(fx.icon->items().size(), 1u);
    EXPECT_EQ(describe(fx.icon->items()[0]),
              (std::vector<std::string>{"(disabled) Last backup: now <status>", "---",
                                        "Documents <00000000-0000-4000-8000-000000000001>", "---",
                                        "Backup Now <backup-now>", "Open QuillMere <open>", "---",
                                        "[x] Start at Login <toggle-start-at-login>", "---", "Quit <quit>"}));

    // A service that cannot answer shows the entry unticked and the rebuild still succeeds; so does one
    // that is missing.
    fx.login.fail_with = "no session";
    ASSERT_TRUE(rebuild_tray_menu(fx.app()));
    // Index 7, because the status, its separator, one configuration and its separator push the
    // check entry four places down from 3.
    EXPECT_EQ(describe(fx.icon->items().back())[7], "[ ] Start at Login <toggle-start-at-login>");
    fx.services.start_at_login = nullptr;
    ASSERT_TRUE(rebuild_tray_menu(fx.app()));
    EXPECT_EQ(describe(fx.icon->items().back())[7], "[ ] Start at Login <toggle-start-at-login>");
}

TEST(RebuildTrayMenu, WithoutAnIconSucceedsAndWithoutTheTrayFails) {
    TrayFixture fx;
    // Empties only the slot. The rebuild must succeed without touching the recorder, unlike the
    // missing tray below, which is an error.
    fx.tray.icon->clear();
    EXPECT_TRUE(rebuild_tray_menu(fx.app()));
    EXPECT_TRUE(fx.icon->items().empty());

    fx.services.tray = nullptr;
    const auto failed = rebuild_tray_menu(fx.app());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "internal");
}

// Compares the whole error, so both the internal kind and the icon's unchanged text are fixed.
TEST(RebuildTrayMenu, ARefusedMenuBecomesAnInternalErrorWithTheDesktopsText) {
    TrayFixture fx;
    fx.icon->refuse_with("menu rejected by the panel");
    const auto failed = rebuild_tray_menu(fx.app());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              error::CommandError::of(error::CommandError::Kind::Internal, "menu rejected by the panel"));
}

}  // namespace
}  // namespace shell::tray
