/*
 * Sends the tray commands as payload text through the program's command table and compares both
 * the JSON answer and the menu that a recording icon received. A shared fixture holds the tray
 * state, so a test can also look at what was stored apart from what was drawn. The case without a
 * tray calls the two functions directly instead of going through the dispatcher.
 */
#include "shell/commands/tray_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/dispatcher/dispatcher.hpp"
#include "shell/dispatcher/ipc_bridge.hpp"
#include "shell/testing/platform/fakes.hpp"
#include "shell/testing/tray/recording_tray_icon.hpp"
#include "shell/tray/tray_menu_text.hpp"

namespace shell::commands {
namespace {

using tray::describe;
using tray::fixed_entries;
using tray::tray_services;
using tray::with_fixed_entries;

constexpr const char* id_a = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* id_b = "00000000-0000-4000-8000-0000000000b2";

// The program's command table over a tray whose icon records each menu, called as the page calls it.
class TrayCommands : public ::testing::Test {
  protected:
    // Parses the payload, dispatches it and blocks until the answer callback has run. The promise
    // is held by a shared pointer because the callback may outlive this call when the wait below
    // gives up.
    models::Answer call(const std::string& name, const std::string& payload) {
        auto parsed = dispatcher::parse_payload(payload);
        EXPECT_TRUE(parsed) << payload;
        auto answered = std::make_shared<std::promise<models::Answer>>();
        auto future = answered->get_future();
        dispatcher::Invocation invocation{
            name, std::move(*parsed), [answered](models::Answer a) { answered->set_value(std::move(a)); }};
        EXPECT_TRUE(dispatcher.dispatch_command(invocation));
        // A command that does not answer in time yields a failed answer with a marker text, so the
        // comparison in the test fails with a readable reason.
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            return {false, "<no answer>"};
        return future.get();
    }

    std::vector<std::string> last_menu() const {
        auto menus = icon->items();
        return menus.empty() ? std::vector<std::string>{"<no menu>"} : describe(menus.back());
    }

    // Members are built in declaration order and each is used by a later one: the icon by the
    // tray, the login and tray by the services, the events and services by the handle. Moving one
    // below its user would hand out an object that does not exist yet.
    events::RecordingEmitter events;
    platform::fakes::FakeStartAtLogin login;
    std::shared_ptr<tray::RecordingTrayIcon> icon = std::make_shared<tray::RecordingTrayIcon>();
    tray::TrayState tray{icon};
    DesktopServices services = tray_services(login, tray);
    AppHandle handle{events, services};
    dispatcher::CommandTable table = dispatcher::CommandTable::program();
    dispatcher::ThreadTasks tasks;  // destroyed first: waits for every command task
    dispatcher::Dispatcher dispatcher{table, tasks, nullptr, handle};
};

const models::Answer null_answer{true, "null"};

}  // namespace
}  // namespace shell::commands

namespace shell::models {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of Answer itself.
void PrintTo(const Answer& answer, std::ostream* out) {
    *out << (answer.ok ? "ok " : "failed ") << answer.json;
}
}  // namespace shell::models

namespace shell::commands {
namespace {

TEST_F(TrayCommands, ConfigurationsReplaceTheListWholeAndRedrawTheMenu) {
    // The two entries use the two accepted shapes: an object, here with an unknown field that is
    // ignored, and an array of id and name.
    const std::string two = std::string(R"({"configs":[{"id":")") + id_a +
                            R"(","name":"Documents","extra":1},[")" + id_b + R"(","Photos"]]})";
    EXPECT_EQ(call("set_tray_configs", two), null_answer);
    EXPECT_EQ(last_menu(), with_fixed_entries({std::string("Documents <") + id_a + ">",
                                               std::string("Photos <") + id_b + ">", "---"}));

    // An empty list leaves no configuration entries and no separator for them.
    EXPECT_EQ(call("set_tray_configs", R"({"configs":[]})"), null_answer);
    EXPECT_EQ(last_menu(), fixed_entries());
    EXPECT_EQ(tray.configs->get(), std::vector<models::TrayConfigItem>{});
}

TEST_F(TrayCommands, IdsAreShownLowerCaseAndHyphenated) {
    EXPECT_EQ(
        call("set_tray_configs", R"({"configs":[{"id":"67E55044-10B1-426F-9247-BB680E5FE0C8","name":"A"}]})"),
        null_answer);
    EXPECT_EQ(last_menu()[0], std::string("A <") + id_a + ">");
}

TEST_F(TrayCommands, AnEmptyStatusIsADisabledEntryWithAnEmptyLabel) {
    EXPECT_EQ(call("set_tray_status", R"({"label":""})"), null_answer);
    // The label is empty, so the two spaces are the one after "(disabled)" and the one before
    // "<status>".
    EXPECT_EQ(last_menu(), with_fixed_entries({"(disabled)  <status>", "---"}));
    // An empty label is stored as a present value, which differs from having no status at all.
    EXPECT_EQ(tray.status->get(), std::optional<std::string>(""));
}

TEST_F(TrayCommands, ARefusedMenuFailsTheCommandButKeepsWhatWasStored) {
    icon->refuse_with("the panel refused the menu");
    const std::string one = std::string(R"({"configs":[{"id":")") + id_a + R"(","name":"Documents"}]})";
    EXPECT_EQ(call("set_tray_configs", one),
              (models::Answer{false, R"({"code":"internal","message":"the panel refused the menu"})"}));
    // The refused menu was not recorded, so the menu seen further down can only come from the
    // second command.
    EXPECT_TRUE(icon->items().empty());

    icon->refuse_with(std::nullopt);
    // This command sends only a status, yet the redrawn menu also lists "Documents", which shows
    // that the refused command's list was stored.
    EXPECT_EQ(call("set_tray_status", R"({"label":"Last backup: 12:00"})"), null_answer);
    EXPECT_EQ(last_menu(), with_fixed_entries({"(disabled) Last backup: 12:00 <status>", "---",
                                               std::string("Documents <") + id_a + ">", "---"}));
}

TEST_F(TrayCommands, AMalformedListLeavesTheStoredOneAndTheMenuAlone) {
    tray.configs->set({{*foundation::Uuid::parse(id_a), "Kept"}});
    // In turn: an entry without an id, an empty entry, an array of three elements, an id that is
    // no UUID, and a payload without the list.
    for (const char* bad : {R"({"configs":[{"name":"x"}]})", R"({"configs":[{}]})",
                            R"({"configs":[["67e55044-10b1-426f-9247-bb680e5fe0c8","a","b"]]})",
                            R"({"configs":[{"id":"not-a-uuid","name":"x"}]})", R"({})"}) {
        EXPECT_FALSE(call("set_tray_configs", bad).ok) << bad;
    }
    EXPECT_EQ(tray.configs->get(),
              (std::vector<models::TrayConfigItem>{{*foundation::Uuid::parse(id_a), "Kept"}}));
    // The list above was set straight on the state, which draws nothing, so any menu here would
    // come from a refused command.
    EXPECT_TRUE(icon->items().empty());
}

TEST_F(TrayCommands, WithoutTheTrayBothCommandsFailAsInternal) {
    services.tray = nullptr;
    // The handle is made after the tray pointer is cleared, so both calls take the branch for a
    // missing tray.
    AppHandle bare(events, services);
    for (auto outcome : {set_tray_configs(bare, {}), set_tray_status(bare, "x")}) {
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code(), "internal");
    }
}

}  // namespace
}  // namespace shell::commands
