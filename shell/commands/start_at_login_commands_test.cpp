/*
 * Checks the start-at-login commands from two sides: a round trip of off, on and off through the
 * XDG service, then the exact failure texts through a fake that fails on demand.
 */
#include "shell/commands/start_at_login_commands.hpp"

#include <gtest/gtest.h>

#include "shell/testing/platform/fakes.hpp"
#include "shell/xdg/xdg_autostart.hpp"
#include "testing/fixtures.hpp"
#include "testing/scoped_env.hpp"

namespace shell::commands {
namespace {

TEST(StartAtLoginCommands, SwitchAndQueryTheService) {
    // The folder is declared before the variable that points at it and so outlives it. Autostart
    // state goes there instead of the user's own configuration.
    quillmere_testing::TempDir config;
    quillmere_testing::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
    xdg::XdgAutostart service("app.quillmere", "QuillMere", "/opt/quillmere/quillmere");
    EXPECT_EQ(is_start_at_login_enabled(service).value(), false);
    ASSERT_TRUE(enable_start_at_login(service));
    EXPECT_EQ(is_start_at_login_enabled(service).value(), true);
    ASSERT_TRUE(disable_start_at_login(service));
    EXPECT_EQ(is_start_at_login_enabled(service).value(), false);
}

TEST(StartAtLoginCommands, FailuresCarryTheServiceTextAfterTheirPrefix) {
    platform::fakes::FakeStartAtLogin service;
    // One text fails all three calls, so the expected results differ in the prefix alone.
    service.fail_with = "disk full";
    EXPECT_EQ(enable_start_at_login(service).error(),
              CommandFailure(TextFailure{"Failed to enable start at login: disk full"}));
    EXPECT_EQ(disable_start_at_login(service).error(),
              CommandFailure(TextFailure{"Failed to disable start at login: disk full"}));
    EXPECT_EQ(is_start_at_login_enabled(service).error(),
              CommandFailure(TextFailure{"Failed to check start at login: disk full"}));
}

}  // namespace
}  // namespace shell::commands
