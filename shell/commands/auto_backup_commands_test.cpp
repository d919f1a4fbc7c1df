#include "shell/commands/auto_backup_commands.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "shell/testing/commands/command_test_fixture.hpp"

namespace shell::commands {
namespace {

using nlohmann::json;

class AutoBackupCommands : public testing::CommandTest {
  protected:
    std::filesystem::path store_file() const { return tmp_ / "shell-data" / "auto-backup.json"; }
    // The file as saved, or null when there is none.
    json saved() const {
        if (!std::filesystem::exists(store_file())) return nullptr;
        return json::parse(std::ifstream(store_file()));
    }
    void write_store(const std::string& text) const {
        std::filesystem::create_directories(store_file().parent_path());
        std::ofstream(store_file()) << text;
    }
    void identify() { app_->local_device_id->set(foundation::Uuid::new_v4()); }
    // Events of the commands' own target (the scheduler's loop logs its own end too).
    std::size_t logged(const std::string& message) const {
        std::size_t n = 0;
        for (const auto& r : events(message)) n += r.target == scheduler::kCommandsTarget;
        return n;
    }
};

TEST_F(AutoBackupCommands, SettingsReadBackAsTheDefaultWhenNothingReadableIsSaved) {
    const json unsaved = {{"enabled", false}, {"interval_minutes", 60}};
    EXPECT_EQ(ok("get_auto_backup_settings"), unsaved) << "no file";
    for (const char* content : {R"({"other":1})", R"({"settings":{"enabled":"yes","interval_minutes":5}})",
                                R"({"settings":{"enabled":true}})", "not json"}) {
        write_store(content);
        stores_ = std::make_unique<store::Stores>(tmp_ / "shell-data");  // read the file afresh
        DesktopServices services;
        services.stores = stores_.get();
        *handle_ = AppHandle(emitted_, services);
        EXPECT_EQ(ok("get_auto_backup_settings"), unsaved) << content;
    }
}

TEST_F(AutoBackupCommands, EnablingSavesTheChoiceThenStartsOneSchedulerAndDisablingStopsIt) {
    unlock();
    identify();
    EXPECT_EQ(ok("enable_auto_backup", {{"interval_minutes", 15}}), nullptr);
    EXPECT_EQ(saved(), json({{"settings", {{"enabled", true}, {"interval_minutes", 15}}}}));
    EXPECT_TRUE(app_->scheduler->has_value());
    // Its events reach the interface through the handle.
    const auto emitted = emitted_.wait_for(1);
    ASSERT_FALSE(emitted.empty());
    EXPECT_EQ(emitted[0].event, "scheduler-event");

    // A second start replaces the first: one scheduler, the new interval saved.
    EXPECT_EQ(ok("enable_auto_backup", {{"interval_minutes", 30}}), nullptr);
    EXPECT_EQ(ok("get_auto_backup_settings"), json({{"enabled", true}, {"interval_minutes", 30}}));
    EXPECT_EQ(logged("Auto-backup scheduler started (interval: 15 min)"), 1u);
    EXPECT_EQ(logged("Auto-backup scheduler started (interval: 30 min)"), 1u);
    EXPECT_EQ(logged("Auto-backup scheduler stopped"), 1u);
    EXPECT_TRUE(app_->scheduler->has_value());

    // Off whatever interval was on; the answer comes after the scheduler has ended.
    EXPECT_EQ(ok("disable_auto_backup"), nullptr);
    EXPECT_FALSE(app_->scheduler->has_value());
    EXPECT_EQ(logged("Auto-backup scheduler stopped"), 2u);
    EXPECT_EQ(ok("get_auto_backup_settings"), json({{"enabled", false}, {"interval_minutes", 60}}));

    // With nothing running it only saves.
    EXPECT_EQ(ok("disable_auto_backup"), nullptr);
    EXPECT_EQ(logged("Auto-backup scheduler stopped"), 2u);
    EXPECT_EQ(saved(), json({{"settings", {{"enabled", false}, {"interval_minutes", 60}}}}));
}

TEST_F(AutoBackupCommands, FailuresSayWhatIsMissingAndLeaveTheSavedChoiceAsTheyFoundIt) {
    const auto internal = [](const std::string& message) {
        return json{{"code", "internal"}, {"message", message}};
    };

    // Locked: nothing saved, nothing started.
    EXPECT_EQ(failed("enable_auto_backup", {{"interval_minutes", 15}}),
              internal("Encryption not unlocked. Please enter your encryption password first."));
    EXPECT_EQ(saved(), nullptr);

    // Arguments that are not a whole non-negative number are refused before any step.
    for (const json& bad : {json(-1), json(1.5), json("15"), json(nullptr)})
        EXPECT_FALSE(call("enable_auto_backup", {{"interval_minutes", bad}}).ok) << bad;
    EXPECT_EQ(saved(), nullptr);

    // Unlocked, the device not yet identified: the choice is saved on, but no scheduler runs, and the
    // switch says so.
    unlock();
    EXPECT_EQ(failed("enable_auto_backup", {{"interval_minutes", 20}}),
              internal("Device not registered for scheduler."));
    EXPECT_EQ(saved(), json({{"settings", {{"enabled", true}, {"interval_minutes", 20}}}}));
    EXPECT_EQ(ok("get_auto_backup_settings"), json({{"enabled", false}, {"interval_minutes", 20}}));
    EXPECT_FALSE(app_->scheduler->has_value());
    app_->derived_keys->clear();
    EXPECT_EQ(failed("enable_auto_backup", {{"interval_minutes", 20}}),
              internal("Derived keys not available for scheduler."));
    EXPECT_FALSE(app_->scheduler->has_value());

    // An interval the scheduler cannot run is refused before anything is saved or stopped.
    unlock();
    identify();
    EXPECT_EQ(ok("enable_auto_backup", {{"interval_minutes", 45}}), nullptr);
    for (const std::uint64_t bad : {std::uint64_t{0}, scheduler::kMaxIntervalMinutes + 1}) {
        EXPECT_EQ(failed("enable_auto_backup", {{"interval_minutes", bad}}),
                  internal("Auto-backup interval must be between 1 and 525600 minutes."));
        EXPECT_EQ(saved(), json({{"settings", {{"enabled", true}, {"interval_minutes", 45}}}}));
        EXPECT_TRUE(app_->scheduler->has_value());
        EXPECT_EQ(logged("Auto-backup scheduler stopped"), 0u);
    }

    // Without a settings store nothing is started, and disabling still stops the scheduler.
    *handle_ = AppHandle(emitted_);
    EXPECT_EQ(failed("disable_auto_backup"),
              internal("Failed to open auto-backup store: no settings store in this program"));
    EXPECT_FALSE(app_->scheduler->has_value());
    EXPECT_EQ(failed("enable_auto_backup", {{"interval_minutes", 15}}),
              internal("Failed to open auto-backup store: no settings store in this program"));
    EXPECT_FALSE(app_->scheduler->has_value());
    EXPECT_EQ(ok("get_auto_backup_settings"), json({{"enabled", false}, {"interval_minutes", 60}}));
}

}  // namespace
}  // namespace shell::commands
