/*
 * Exercises the start-up settings and setup_app against the real environment, file system and
 * process limits. Variables are changed through ScopedEnv, and the address and log filter cases
 * run from tables. The setup tests share SetupFixture, which supplies a fake login setting, a
 * recording event emitter, a replaceable tray result and a temporary folder of its own.
 */
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "shell/desktop/setup.hpp"
#include "shell/desktop/startup.hpp"
#include "shell/testing/platform/fakes.hpp"
#include "shell/testing/tray/recording_tray_icon.hpp"
#include "shell/tray/tray_menu.hpp"
#include "testing/scoped_env.hpp"

namespace shell::desktop {
namespace {

namespace fs = std::filesystem;
using quillmere_testing::ScopedEnv;

constexpr std::string_view kBuiltIn = "https://api.quillmere.app/";

// Each row gives the variable's value and the text expected back. The address and the error
// message are folded into one string, so a single prefix check serves both outcomes.
TEST(ServiceBaseUrl, FromTheEnvironmentOrBuiltIn) {
    struct Case {
        const char* value;
        std::string expected;  // the URL, or the start of the stop message
    } cases[] = {
        {nullptr, "https://api.quillmere.app/"},
        {"\xff\xfe", "https://api.quillmere.app/"},  // not UTF-8: as if absent
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
        {"https://backup.example.org/v1/", "https://backup.example.org/v1/"},
        {"", "Invalid API_BASE_URL: "},
        {"api", "Invalid API_BASE_URL: "},
        {" https://api.quillmere.app/", "Invalid API_BASE_URL: "},  // not trimmed
        {"http://backup.example.org/", "Invalid API_BASE_URL: "},   // tokens never in the clear
    };
    for (const auto& c : cases) {
        auto url = service_base_url(c.value, kBuiltIn);
        const std::string got = url ? url->to_string() : url.error();
        EXPECT_TRUE(got.starts_with(c.expected)) << (c.value ? c.value : "(unset)") << " gave " << got;
        // The expected text also says which outcome is right: rows starting with "Invalid" must be
        // errors, all others must hold a URL.
        EXPECT_EQ(url.has_value(), !c.expected.starts_with("Invalid")) << got;
    }
}

TEST(Directories, DataLogAndOwnFolders) {
    ScopedEnv data_home("XDG_DATA_HOME", "/xdg/data");
    ScopedEnv state_home("XDG_STATE_HOME", "/xdg/state");
    EXPECT_EQ(data_directory("/srv/backup"), fs::path("/srv/backup"));
    EXPECT_EQ(data_directory(""), fs::path(""));  // the working directory itself
    EXPECT_EQ(data_directory(nullptr), fs::path("/xdg/data/quillmere"));
    // A lone 0xff byte is not UTF-8, so this falls through to the XDG folder exactly as nullptr
    // does.
    EXPECT_EQ(data_directory("\xff"), fs::path("/xdg/data/quillmere"));
    EXPECT_EQ(app_data_directory("app.quillmere.desktop"), fs::path("/xdg/data/app.quillmere.desktop"));
    EXPECT_EQ(log_directory("app.quillmere.desktop"), fs::path("/xdg/state/app.quillmere.desktop"));
    {
        // The relative value shadows the absolute one for this block only. HOME is pinned as well,
        // so the result does not depend on who runs the test.
        ScopedEnv relative("XDG_DATA_HOME", "relative/data");
        ScopedEnv home("HOME", "/home/quill");
        EXPECT_EQ(data_directory(nullptr), fs::path("/home/quill/.local/share/quillmere"));
    }
}

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
    // Limits belong to the whole process, so the original pair is kept and put back at the end for
    // the tests that follow.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit lowered = saved;
    // Taking the minimum keeps the soft limit from exceeding the hard one, which setrlimit would
    // refuse. With a hard limit of 4096 the soft one drops to 64, leaving the function something
    // to raise.
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_max, 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(raise_open_file_limit(), static_cast<std::uint64_t>(saved.rlim_max));
    struct rlimit now {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// The rows sit on both sides of each threshold. sqlite_local_index begins with the same letters as
// the quieter sqlite target yet must still record Debug, so a plain text prefix match in the
// filter would fail here.
TEST(LogFilter, HttpAndSqlFromWarningShellAndCoreFromDebugNeverTrace) {
    using foundation::log::Level;
    const auto filter = program_log_filter();
    struct Case {
        const char* target;
        Level level;
        bool recorded;
    } cases[] = {
        {"shell::commands", Level::Debug, true},
        {"quillmere_core::applications::backup::scheduler", Level::Debug, true},
        {"shell::commands", Level::Trace, false},
        {"foundation::http", Level::Info, false},
        {"foundation::http", Level::Warn, true},
        {"foundation::http::connection", Level::Debug, false},
        {"quillmere_core::adapters::sqlite", Level::Info, false},
        {"quillmere_core::adapters::sqlite_local_index", Level::Debug, true},
        {"other", Level::Trace, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(filter.enabled(c.target, c.level), c.recorded)
            << c.target << " " << static_cast<int>(c.level);
}

// Provides setup_app with everything but the address and folder. Tests set start_at_login or
// tray_fails before the call and read tray_saw_at_login after it.
struct SetupFixture : ::testing::Test {
    // The process id and test name keep concurrent runs and separate tests out of each other's
    // folders. The folder is not created here.
    fs::path root =
        fs::temp_directory_path() / ("qm-setup-" + std::to_string(::getpid()) + "-" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    platform::fakes::FakeStartAtLogin start_at_login;
    events::RecordingEmitter events;
    // Stays empty until build_tray is called, so a value also proves that setup got as far as the
    // tray.
    std::optional<bool> tray_saw_at_login;
    std::optional<std::string> tray_fails;
    SetupPlatform platform{
        .start_at_login = start_at_login,
        .events = events,
        .icon = default_window_icon(),
        .show_main_window = [] {},
        .quit = [] {},
        .build_tray =
            [this](TraySetup setup) -> std::expected<std::unique_ptr<tray::TrayState>, std::string> {
            // Recorded before the failure check, so a test that makes the tray fail can still see
            // which flag reached it.
            tray_saw_at_login = setup.start_at_login_enabled;
            if (tray_fails) return std::unexpected(*tray_fails);
            // The desktop's indicator needs a display; its own gui tests cover it.
            auto icon = std::make_shared<tray::RecordingTrayIcon>();
            if (auto shown =
                    icon->set_menu(tray::build_tray_menu({}, std::nullopt, setup.start_at_login_enabled));
                !shown)
                return std::unexpected(shown.error());
            return std::make_unique<tray::TrayState>(std::move(icon));
        }};

    ~SetupFixture() override {
        // The error_code overloads report failure without throwing, which matters in a destructor
        // and when root was never created. Owner rights are restored first so that the removal can
        // enter the folder.
        std::error_code ec;
        fs::permissions(root, fs::perms::owner_all, ec);
        fs::remove_all(root, ec);
    }
    static foundation::url::Url url() { return *foundation::url::Url::parse("http://127.0.0.1:9/"); }
};

TEST_F(SetupFixture, OpensTheIndexInAFolderItCreatesAndStartsLocked) {
    start_at_login.enabled = true;
    // Neither "a" nor "b" exists yet, so opening the index has to create both levels.
    auto outcome = setup_app(url(), root / "a" / "b", platform);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(fs::exists(root / "a" / "b" / "local_index.db"));
    EXPECT_FALSE(outcome->app->data_key->get());
    EXPECT_FALSE(outcome->app->derived_keys->get());
    EXPECT_FALSE(outcome->app->local_device_id->get());
    EXPECT_EQ(tray_saw_at_login, true);
    ASSERT_TRUE(outcome->tray);
    EXPECT_TRUE(outcome->tray->configs->get()->empty());
    EXPECT_FALSE(outcome->tray->status->get());
}

TEST_F(SetupFixture, FailuresStopWithTheirMessages) {
    // A start-at-login query that fails only counts as off.
    start_at_login.fail_with = "no config folder";
    fs::create_directories(root);
    // The temporary stream closes at the end of this statement. With a regular file in the middle
    // of the path, "file/data" cannot be a folder and the index cannot open.
    std::ofstream(root / "file") << "x";
    auto blocked = setup_app(url(), root / "file" / "data", platform);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("Failed to open local SQLite index")) << blocked.error();

    tray_fails = "no tray";
    // This folder is usable, so setup passes the index step and stops at the tray instead.
    auto no_tray = setup_app(url(), root / "data", platform);
    ASSERT_FALSE(no_tray);
    EXPECT_EQ(no_tray.error(), "Failed to setup app: error encountered during setup hook: no tray");
    // The first call ended before the tray, so this false comes from the second one, where the
    // failed query was turned into off.
    EXPECT_EQ(tray_saw_at_login, false);
}

}  // namespace
}  // namespace shell::desktop
