/*
 * Drives the tray's action handler with entry ids and checks what the rest of the program would
 * notice. The fixture wires a context from fakes, and `choose` runs one entry and waits for the
 * task it may have started. Window, quit and event steps land in one ordered list, menus on a
 * recording icon and log lines in a capture sink, so each test compares those records afterwards.
 */
#include "shell/tray/tray_actions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log/log.hpp"
#include "shell/testing/platform/fakes.hpp"
#include "shell/testing/tray/recording_tray_icon.hpp"
#include "shell/tray/tray_menu_text.hpp"
#include "testing/backup_fixture.hpp"

namespace shell::tray {
namespace {

namespace log = foundation::log;
using quillmere_testing::BackupFixture;
using quillmere_testing::FakeBackupEnv;

// Written in lower case because the expected event payloads embed it as it stands.
constexpr const char* config_text = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// What the program does in answer to the tray, in the order it happened.
struct Seen {
    // Guards `steps`, since tray tasks run on other threads than the test's own.
    std::mutex mutex;
    std::vector<std::string> steps;
    void add(std::string step) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(step));
    }
    // Returns a copy made under the lock, so a comparison is not disturbed by a later `add`.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return steps;
    }
};

// Records every event twice: in the shared list, which shows its order against window and quit
// steps, and in `recorded`, which a test can wait on until enough events have arrived.
class Emitter final : public events::EventEmitter {
  public:
    explicit Emitter(Seen& seen) : seen_(seen) {}
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        seen_.add(std::string(event) + " " + payload.dump());
        recorded.add(events::Emitted{std::string(event), payload.dump()});
    }
    events::Recorded<events::Emitted> recorded;

  private:
    Seen& seen_;
};

class TrayActions : public ::testing::Test {
  protected:
    // Fills in what the initialiser of `context` leaves null or empty. The machine id gets a fixed
    // answer, so the backup tests do not depend on the host.
    TrayActions() {
        capture = log::install_capture();
        context.state = &app_state;
        context.tasks = &tasks;
        context.quit = [this] { seen.add("quit"); };
        context.scheduler.machine_id = [] { return std::expected<std::string, std::string>("machine-1"); };
    }

    // Runs while `app` is being initialised, so `login` and `tray` must stay declared above `app`.
    DesktopServices services_with_window() {
        DesktopServices services = tray_services(login, tray);
        services.show_main_window = [this] { seen.add("show"); };
        return services;
    }

    // The wait matters for the entries that run as tasks, start at login and "Backup Now"; without
    // it the checks could run before the action has finished.
    void choose(std::string_view id) {
        handle_tray_action(id, context);
        tasks.wait_idle();
    }

    std::shared_ptr<log::CaptureSink> capture;
    // Declared before `emitter`, which keeps a reference to it.
    Seen seen;
    Emitter emitter{seen};
    platform::fakes::FakeStartAtLogin login;
    std::shared_ptr<RecordingTrayIcon> icon = std::make_shared<RecordingTrayIcon>();
    TrayState tray{icon};
    BackupFixture fx;
    state::BasicAppState<FakeBackupEnv> app_state{fx.env};
    AppHandle app{emitter, services_with_window()};
    TrayActionContext<FakeBackupEnv> context{app, nullptr, nullptr, {}, scheduler_platform(app)};
    dispatcher::ThreadTasks tasks;  // destroyed first: waits for the actions still running
};

// Each case lists the complete steps expected for one id, so an extra step fails as well as a
// missing one. An empty list means the id must have no visible effect.
TEST_F(TrayActions, FixedEntriesAndConfigurationsDoTheirOneThing) {
    struct Case {
        std::string id;
        std::vector<std::string> steps;
    };
    const std::vector<Case> cases = {
        {"quit", {"quit"}},
        {"open", {"show"}},
        // The interface hears of the configuration before the window comes up; the id is written as the
        // program writes every UUID, whatever case the entry's id had.
        {config_text, {std::string(R"(navigate-to-config {"config_id":")") + config_text + R"("})", "show"}},
        {"67E55044-10B1-426F-9247-BB680E5FE0C8",
         {std::string(R"(navigate-to-config {"config_id":")") + config_text + R"("})", "show"}},
        // The status line, ids in another case and anything else do nothing.
        {"status", {}},
        {"Quit", {}},
        {"OPEN", {}},
        {"not-a-configuration", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        // None of these ids starts a task, so no other thread can be adding steps here.
        seen.steps.clear();
        choose(c.id);
        EXPECT_EQ(seen.all(), c.steps) << c.id;
    }
    // No menu was put on the icon, because only the start-at-login entry leads to a rebuild.
    EXPECT_TRUE(icon->items().empty());
}

// With the window callback left unset, "open" adds no step and the configuration leaves its event
// alone, so the list holds one step for two choices.
TEST_F(TrayActions, WithoutAWindowAConfigurationIsStillAnnounced) {
    DesktopServices services = tray_services(login, tray);
    AppHandle windowless(emitter, services);
    context.app = windowless;
    choose("open");
    choose(config_text);
    EXPECT_EQ(seen.all(), (std::vector<std::string>{std::string(R"(navigate-to-config {"config_id":")") +
                                                    config_text + R"("})"}));
}

TEST_F(TrayActions, StartAtLoginSwitchesAndTheMenuShowsTheStateReadBack) {
    choose("toggle-start-at-login");
    EXPECT_TRUE(login.enabled);
    // One switch gives exactly one redraw. With no status and no configurations the check entry is
    // at index 3, after "Backup Now", "Open QuillMere" and a separator.
    ASSERT_EQ(icon->items().size(), 1u);
    EXPECT_EQ(describe(icon->items().back())[3], "[x] Start at Login <toggle-start-at-login>");

    choose("toggle-start-at-login");
    EXPECT_FALSE(login.enabled);
    ASSERT_EQ(icon->items().size(), 2u);
    EXPECT_EQ(describe(icon->items().back())[3], "[ ] Start at Login <toggle-start-at-login>");

    // A service that cannot say is switched on; it still cannot say, so the entry stays unticked.
    login.fail_with = "no session bus";
    choose("toggle-start-at-login");
    ASSERT_EQ(icon->items().size(), 3u);
    EXPECT_EQ(describe(icon->items().back())[3], "[ ] Start at Login <toggle-start-at-login>");
    // A service that fails to answer counts as unticked during the rebuild and not as a failed
    // rebuild, so nothing is logged.
    EXPECT_TRUE(
        capture->with_message("Tray: failed to rebuild after autostart toggle: no session bus").empty());
}

// The icon refuses the menu only after the service has been switched, so the switch must stand
// while the icon's text travels through the command error into the log.
TEST_F(TrayActions, AFailedRedrawAfterTheSwitchIsLogged) {
    icon->refuse_with("panel gone");
    choose("toggle-start-at-login");
    EXPECT_TRUE(login.enabled);
    const auto logged = capture->with_message("Tray: failed to rebuild after autostart toggle: panel gone");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::Error);
    EXPECT_EQ(logged[0].target, "shell::commands");
}

// The first choice finds no keys at all, the second finds both keys but no device id. Each must
// log the same warning, hence two messages, and neither may emit an event or show the window.
TEST_F(TrayActions, BackupNowWhileLockedOnlyWarns) {
    choose("backup-now");
    app_state.data_key->set(fx.data_key);
    app_state.derived_keys->set(fx.keys);
    choose("backup-now");  // keys, but the device is not identified yet
    EXPECT_EQ(capture->with_message("Tray: backup-now skipped — encryption not unlocked").size(), 2u);
    EXPECT_TRUE(seen.all().empty());
}

TEST_F(TrayActions, BackupNowRunsOneCycleAndEmitsItsSchedulerEvents) {
    // All three values are needed: the previous test shows that the keys without the device id
    // only warn.
    app_state.data_key->set(fx.data_key);
    app_state.derived_keys->set(fx.keys);
    app_state.local_device_id->set(fx.device_id);
    choose("backup-now");
    // The run's own results come as "backup-progress" beside the cycle's events, each kind in its order.
    std::vector<events::Emitted> emitted;
    std::vector<events::Emitted> scheduler;
    // Asks for one more event each time until two scheduler events are among them. If the second
    // of them is the fourth event recorded, the count goes no higher than 4.
    for (std::size_t count = 1; scheduler.size() < 2; ++count) {
        emitted = emitter.recorded.wait_for(count);
        // Fewer events than asked for end the loop; the size assertion below then fails the test
        // instead of letting it wait on.
        if (emitted.size() < count) break;
        // `emitted` is the whole record so far, so the filter starts afresh or earlier events
        // would be counted twice.
        scheduler.clear();
        for (const auto& e : emitted)
            if (e.event == "scheduler-event") scheduler.push_back(e);
    }
    ASSERT_EQ(scheduler.size(), 2u);
    EXPECT_NE(scheduler[0].payload.find("BackupStarting"), std::string::npos) << scheduler[0].payload;
    EXPECT_NE(scheduler[1].payload.find("BackupCompleted"), std::string::npos) << scheduler[1].payload;
    EXPECT_NE(scheduler[1].payload.find(fx.config_id.to_string()), std::string::npos) << scheduler[1].payload;
    // Finds the first progress event, which must be the one reporting the loaded configuration.
    const auto progress = std::ranges::find(emitted, std::string("backup-progress"), &events::Emitted::event);
    ASSERT_NE(progress, emitted.end());
    EXPECT_TRUE(progress->payload.starts_with("{\"ConfigLoaded\"")) << progress->payload;
    for (const auto& e : emitted)
        EXPECT_TRUE(e.event == "scheduler-event" || e.event == "backup-progress") << e.event;
}

}  // namespace
}  // namespace shell::tray
