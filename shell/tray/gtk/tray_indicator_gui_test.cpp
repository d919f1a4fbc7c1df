// The tray icon as a panel sees it: on a session bus of its own (dbus-run-session), with a small stand-in
// for the panel's org.kde.StatusNotifierWatcher, the indicator registers and its menu is read and clicked
// over com.canonical.dbusmenu.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log/log.hpp"
#include "shell/desktop/tray_setup.hpp"
#include "shell/testing/platform/fakes.hpp"
#include "shell/testing/tray/gtk/fake_panel/fake_panel.hpp"
#include "shell/tray/gtk/tray_indicator.hpp"
#include "shell/tray/tray_menu.hpp"
#include "testing/fixtures.hpp"

namespace shell::tray::gtk {
namespace {

using namespace fake_panel;

class GtkTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The icon files go to a runtime folder of the test's own, set before GLib reads (and keeps) it.
        static quillmere_testing::TempDir runtime;
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
};

class TrayIndicatorGui : public GtkTest {
  protected:
    FakeWatcher watcher;
};

// No panel on the bus: the indicator falls back to a status icon of its own.
class TrayIndicatorWithoutPanel : public GtkTest {};

const std::vector<std::string> first_menu = {
    "Backup Now", "Open QuillMere", "---", "[ ] Start at Login", "---", "Quit"};

TEST_F(TrayIndicatorGui, RegistersAndShowsItsMenuInOrderThenReportsChosenEntries) {
    std::vector<std::string> chosen;
    std::array<std::uint8_t, 16 * 16 * 4> pixels{};
    pixels.fill(200);
    auto dir = write_tray_icon(pixels.data(), 16, "qm-test-icon");
    ASSERT_TRUE(dir) << dir.error();
    auto indicator = TrayIndicator::create("qm-test", *dir, "qm-test-icon",
                                           [&](std::string_view id) { chosen.emplace_back(id); });
    ASSERT_TRUE(indicator->set_menu(build_tray_menu({}, std::nullopt, false)));
    const FakeWatcher::Item item = watcher.wait_for_item();
    EXPECT_EQ(menu_once_it_is(item, first_menu), first_menu);

    const models::TrayConfigItem documents{*foundation::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"),
                                           "Documents"};
    ASSERT_TRUE(indicator->set_menu(build_tray_menu({documents}, "Last backup: 10:00", true)));
    const std::vector<std::string> full = {"(disabled) Last backup: 10:00",
                                           "---",
                                           "Documents",
                                           "---",
                                           "Backup Now",
                                           "Open QuillMere",
                                           "---",
                                           "[x] Start at Login",
                                           "---",
                                           "Quit"};
    std::vector<Entry> entries;
    std::string path;
    ASSERT_EQ(menu_once_it_is(item, full, &entries, &path), full);

    click(item, path, id_of(entries, "Documents"));
    click(item, path, id_of(entries, "Open QuillMere"));
    click(item, path, id_of(entries, "[x] Start at Login"));
    ASSERT_TRUE(pump_until([&] { return chosen.size() >= 3; }));
    EXPECT_EQ(chosen, (std::vector<std::string>{"67e55044-10b1-426f-9247-bb680e5fe0c8", "open",
                                                "toggle-start-at-login"}));
}

// Records the thread of every emission of a GTK widget signal, such as "show" for the entries of a menu
// being built.
class EmittedOn {
  public:
    explicit EmittedOn(const char* signal) {
        signal_ = g_signal_lookup(signal, GTK_TYPE_WIDGET);
        hook_ = g_signal_add_emission_hook(signal_, 0, &EmittedOn::record, this, nullptr);
    }
    ~EmittedOn() { g_signal_remove_emission_hook(signal_, hook_); }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

  private:
    static gboolean record(GSignalInvocationHint*, guint, const GValue*, gpointer self) {
        auto* shown = static_cast<EmittedOn*>(self);
        std::lock_guard lock(shown->mutex_);
        shown->threads_.push_back(std::this_thread::get_id());
        return TRUE;
    }
    guint signal_ = 0;
    gulong hook_ = 0;
    std::mutex mutex_;
    std::vector<std::thread::id> threads_;
};

TEST_F(TrayIndicatorGui, AMenuSetFromATaskIsBuiltOnTheMainLoop) {
    std::array<std::uint8_t, 16 * 16 * 4> pixels{};
    auto dir = write_tray_icon(pixels.data(), 16, "qm-test-icon");
    ASSERT_TRUE(dir);
    auto indicator = TrayIndicator::create("qm-test-task", *dir, "qm-test-icon", [](std::string_view) {});
    ASSERT_TRUE(indicator->set_menu(build_tray_menu({}, std::nullopt, false)));
    const FakeWatcher::Item item = watcher.wait_for_item();

    EmittedOn shown("show");
    std::optional<std::expected<void, std::string>> outcome;
    std::mutex mutex;
    std::condition_variable changed;
    std::thread task([&] {
        auto done = indicator->set_menu(build_tray_menu({}, "", false));
        std::lock_guard lock(mutex);
        outcome = std::move(done);
        changed.notify_all();
    });
    // Nobody holds the main loop for a while, as between the turns of a loop: the menu must wait for
    // this thread all the same, not be built on the task's.
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return outcome.has_value(); });
        EXPECT_FALSE(outcome.has_value()) << "the menu was set without the main loop";
    }
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lock(mutex);
        return outcome.has_value();
    }));
    task.join();
    EXPECT_TRUE(*outcome);
    const auto threads = shown.threads();
    ASSERT_FALSE(threads.empty());
    for (const std::thread::id thread : threads) EXPECT_EQ(thread, std::this_thread::get_id());
    std::vector<std::string> expected = {"(disabled) ", "---"};
    expected.insert(expected.end(), first_menu.begin(), first_menu.end());
    EXPECT_EQ(menu_once_it_is(item, expected), expected);
}

// Whether a thread of this process has that name.
bool thread_named(std::string_view name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

// The program's tray as the setup step puts it in place: its entries reach the tray's actions.
TEST_F(TrayIndicatorGui, SetupTrayWiresTheEntriesToTheActions) {
    auto capture = foundation::log::install_capture();
    state::AppState app(
        quillmere_core::app_env::AppEnv(*foundation::url::Url::parse("https://api.example.test/"), nullptr));
    events::RecordingEmitter events;
    platform::fakes::FakeStartAtLogin login;
    desktop::TrayIconRgba pixels{};
    int shown = 0, quits = 0;
    auto tray = desktop::setup_tray(desktop::TraySetup{.app = app,
                                                       .events = events,
                                                       .start_at_login = login,
                                                       .start_at_login_enabled = false,
                                                       .icon = pixels,
                                                       .show_main_window = [&] { ++shown; },
                                                       .quit = [&] { ++quits; }});
    ASSERT_TRUE(tray) << tray.error();
    ASSERT_TRUE((*tray)->icon->get().value_or(nullptr));
    const FakeWatcher::Item item = watcher.wait_for_item();
    std::vector<Entry> entries;
    std::string path;
    ASSERT_EQ(menu_once_it_is(item, first_menu, &entries, &path), first_menu);

    click(item, path, id_of(entries, "Open QuillMere"));
    click(item, path, id_of(entries, "Quit"));
    click(item, path, id_of(entries, "Backup Now"));
    ASSERT_TRUE(pump_until([&] { return shown == 1 && quits == 1; }));
    ASSERT_TRUE(pump_until([&] {
        return !capture->with_message("Tray: backup-now skipped — encryption not unlocked").empty();
    }));

    // The switch runs as a task; its redraw comes back through the main loop.
    click(item, path, id_of(entries, "[ ] Start at Login"));
    std::vector<std::string> ticked = first_menu;
    ticked[3] = "[x] Start at Login";
    EXPECT_EQ(menu_once_it_is(item, ticked), ticked);
    EXPECT_TRUE(login.enabled);
    // The tray's tasks are nobody's to wait for, yet they reach the tray and the state above: they end
    // before those go.
    EXPECT_TRUE(pump_until([] { return !thread_named("qm-tray-login") && !thread_named("qm-tray-backup"); },
                           std::chrono::minutes(2)));
}

// How often `dir` is in the default icon theme's search path.
int in_icon_search_path(const std::filesystem::path& dir) {
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &paths, &count);
    int found = 0;
    for (gint i = 0; i < count; ++i) found += dir.string() == paths[i] ? 1 : 0;
    g_strfreev(paths);
    return found;
}

TEST_F(TrayIndicatorWithoutPanel, FallsBackToAStatusIconThatFindsItsImage) {
    std::array<std::uint8_t, 16 * 16 * 4> pixels{};
    auto dir = write_tray_icon(pixels.data(), 16, "qm-test-fallback");
    ASSERT_TRUE(dir);
    auto indicator =
        TrayIndicator::create("qm-test-fallback", *dir, "qm-test-fallback", [](std::string_view) {});
    // The fallback comes on a timer of a tenth of a second and looks the icon folder up in the theme's
    // search path with a loop that overruns that list unless the folder is in it (it crashed the
    // program); so the folder is there before the main loop turns.
    EXPECT_EQ(in_icon_search_path(*dir), 1);
    ASSERT_TRUE(indicator->set_menu(build_tray_menu({}, std::nullopt, false)));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The library's lookup met the folder (it adds the folder itself when it does not).
    EXPECT_EQ(in_icon_search_path(*dir), 1);
    GtkIconInfo* found = gtk_icon_theme_lookup_icon(gtk_icon_theme_get_default(), "qm-test-fallback", 16,
                                                    GtkIconLookupFlags{});
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(gtk_icon_info_get_filename(found)), (*dir / "qm-test-fallback.png").string());
    g_object_unref(found);
    EXPECT_TRUE(indicator->set_menu(build_tray_menu({}, "Last backup: 10:00", true)));
}

}  // namespace
}  // namespace shell::tray::gtk
