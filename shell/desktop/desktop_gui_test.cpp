// The window "main" and the program for real: under a virtual X server with a session bus of its own
// (xvfb-run -a dbus-run-session), with every XDG folder in a temporary directory. One application
// instance serves the whole suite, as one process holds one primary instance.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/desktop/app_context.hpp"
#include "shell/desktop/desktop_app.hpp"
#include "shell/testing/desktop/gui_test_support.hpp"
#include "shell/testing/platform/fakes.hpp"

// Read by UndefinedBehaviorSanitizer in checked builds.
extern "C" const char* __ubsan_default_options() {
    return "suppressions=" QM_UBSAN_SUPPRESSIONS;
}

namespace shell::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using gui_test::page_value;
using gui_test::pump_until;

// The page's service is never reached: an address where nothing listens.
struct Folders : gui_test::TempDesktopFolders {
    Folders() { ::setenv("API_BASE_URL", "http://127.0.0.1:9/", 1); }
};

// The program run to its end; its exit status and standard error.
struct ProgramRun {
    int status = -1;
    std::string err;
};

// The main loop keeps running meanwhile, so that the program can reach this process's instance.
ProgramRun run_program(const std::vector<std::pair<std::string, std::string>>& env) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], 2);
        ::close(pipe_fds[0]);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        ::execl(QM_PROGRAM, QM_PROGRAM, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    ProgramRun run;
    int wstatus = 0;
    pump_until([&] { return ::waitpid(pid, &wstatus, WNOHANG) == pid; }, 60000);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        run.err.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return run;
}

class DesktopGui : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folders = new Folders;
        auto context = build_context(AssetSet(embedded_asset_table()));
        ASSERT_TRUE(context) << context.error();
        auto url = foundation::url::Url::parse("http://127.0.0.1:9/");
        app = new DesktopApp(std::move(*context), std::move(*url), QM_PROGRAM);
        ASSERT_TRUE(app->start()) << app->failure().value_or("not the primary instance");
        ASSERT_NE(app->main_window(), nullptr);
        ASSERT_TRUE(pump_until([] {
            return page_value(view(), "window.probe && window.probe.ready") == true;
        })) << page_value(view(), "window.probe").dump();
    }
    static void TearDownTestSuite() {
        delete app;
        delete folders;
    }
    static WebKitWebView* view() { return app->main_window()->web_view(); }

    static inline Folders* folders = nullptr;
    static inline DesktopApp* app = nullptr;
};

TEST_F(DesktopGui, ThePageRunsUnderItsPolicyWithTheModuleAndTheBridge) {
    const json probe = page_value(view(), "window.probe");
    // Hashed inline scripts ran; one added at run time without a hash did not.
    EXPECT_EQ(probe.value("hashedInline", false), true);
    EXPECT_EQ(probe.value("injected", true), false);
    EXPECT_FALSE(probe.value("violations", json::array()).empty()) << probe.dump();
    // The module came as application/wasm and was instantiated from the stream.
    EXPECT_EQ(probe.value("wasmSum", 0), 42) << probe.dump();
    // A command through the real bridge and dispatcher, and the refusal of an unknown one.
    EXPECT_EQ(probe.value("platform", ""), "linux") << probe.dump();
    EXPECT_NE(probe.value("unknownRejection", "").find("no_such_command"), std::string::npos) << probe.dump();
    // The frame got no global, and its raw message was refused on our side.
    EXPECT_EQ(probe.value("frameGlobal", ""), "undefined");
    const auto frame_answer = json::parse(probe.value("frameRaw", std::string("{}")), nullptr, false);
    EXPECT_EQ(frame_answer.value("ok", true), false) << probe.dump();
    EXPECT_NE(frame_answer.value("value", "").find("refused"), std::string::npos) << probe.dump();

    // The window as configured, and a picture of it for the record.
    GtkWindow* window = app->main_window()->window();
    EXPECT_STREQ(gtk_window_get_title(window), "QuillMere");
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 800);
    EXPECT_TRUE(gui_test::save_snapshot(view(), QM_ARTIFACT_DIR "/desktop_main_window.png"));

    // Not smaller than the minimum, whatever is asked.
    gtk_window_resize(window, 400, 300);
    pump_until([&] { return false; }, 300);
    gtk_window_get_size(window, &width, &height);
    EXPECT_GE(width, 960);
    EXPECT_GE(height, 600);
}

TEST_F(DesktopGui, AnEmittedEventReachesTheListeningPage) {
    app->events()->emit("backup-progress", nlohmann::ordered_json{{"job_id", "j1"}, {"done", 3}});
    app->events()->emit("restore-progress", nlohmann::ordered_json{{"ignored", true}});
    ASSERT_TRUE(pump_until([] { return page_value(view(), "window.probe.events.length") == 1; }));
    EXPECT_EQ(page_value(view(), "window.probe.events[0]"), json({{"job_id", "j1"}, {"done", 3}}));
}

TEST_F(DesktopGui, AfterAReloadEachEventReachesTheNewPageOnceThroughItsOwnListener) {
    // The page listens again when it loads again; the one before left its listener behind, under the
    // same callback number.
    webkit_web_view_reload(view());
    ASSERT_TRUE(pump_until([] {
        return page_value(view(), "window.probe && window.probe.ready && window.probe.events.length === 0") ==
               true;
    })) << page_value(view(), "window.probe").dump();
    EXPECT_EQ(app->events()->listener_count("backup-progress"), 1u);

    // Deliveries keep their order: once the second event is there, every delivery of the first was too.
    app->events()->emit("backup-progress", nlohmann::ordered_json{{"n", 1}});
    app->events()->emit("backup-progress", nlohmann::ordered_json{{"n", 2}});
    ASSERT_TRUE(
        pump_until([] { return page_value(view(), "window.probe.events.some((e) => e.n === 2)") == true; }));
    EXPECT_EQ(page_value(view(), "window.probe.events"), json::parse(R"([{"n":1},{"n":2}])"));
}

TEST_F(DesktopGui, TheLocalIndexIsInTheDataFolder) {
    EXPECT_TRUE(fs::exists(fs::path(std::getenv("QUILLMERE_DATA_DIR")) / "local_index.db"));
    ASSERT_NE(app->app_state(), nullptr);
    EXPECT_FALSE(app->app_state()->data_key->get());
}

// A click as GTK hands it to the web view (the pointer moved there, the button pressed and released
// with `modifiers`) on the page's element `id`.
void click(WebKitWebView* view, const std::string& id, guint button = 1,
           GdkModifierType modifiers = GdkModifierType(0)) {
    const json centre = page_value(view, "(() => { const r = document.getElementById('" + id +
                                             "').getBoundingClientRect();"
                                             " return [r.left + r.width / 2, r.top + r.height / 2]; })()");
    ASSERT_TRUE(centre.is_array()) << id;
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
    const double x = centre[0].get<double>(), y = centre[1].get<double>();
    for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        const auto place = [&](auto& fields) {
            fields.window = GDK_WINDOW(g_object_ref(window));
            fields.send_event = TRUE;
            fields.time = GDK_CURRENT_TIME;
            fields.x = x;
            fields.y = y;
            fields.state = modifiers;
        };
        if (type == GDK_MOTION_NOTIFY) {
            place(event->motion);
        } else {
            place(event->button);
            event->button.button = button;
        }
        gdk_event_set_device(event, pointer);
        gtk_main_do_event(event);
        gdk_event_free(event);
        pump_until([] { return false; }, 50);
    }
    pump_until([] { return false; }, 150);
}

// Web links the user opens apart from the page (a new window, Control or Shift held) go to the
// browser; every other navigation, a plain click and the page's own script included, is refused and
// the page stays.
TEST_F(DesktopGui, LinksOpenedApartGoToTheBrowserAndOtherNavigationsAreRefused) {
    platform::fakes::FakeOpener browser;
    platform::Opener* before = app->main_window()->use_opener(&browser);
    app->main_window()->present();
    ASSERT_TRUE(pump_until([] { return gtk_widget_get_visible(GTK_WIDGET(view())) == TRUE; }));
    const std::string page = webkit_web_view_get_uri(view());
    ASSERT_EQ(page_value(view(), R"((() => {
        for (const [id, href, target] of [["plain", "https://example.org/plain"],
                                          ["ctrl", "https://example.org/ctrl"],
                                          ["shift", "https://example.org/shift"],
                                          ["blank", "https://example.org/blank", "_blank"],
                                          ["file", "file:///etc/hostname"],
                                          ["last", "https://example.org/last"]]) {
            const a = document.createElement("a");
            a.id = id; a.href = href; a.textContent = id;
            if (target) a.target = target;
            a.style = "display:block;font-size:32px;margin:4px";
            document.body.prepend(a);
        }
        return true; })())"),
              true);

    click(view(), "plain");
    click(view(), "ctrl", 1, GDK_CONTROL_MASK);
    click(view(), "ctrl", 1, GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK));
    click(view(), "plain", 2);
    click(view(), "shift", 1, GDK_SHIFT_MASK);
    click(view(), "blank");
    click(view(), "file", 1, GDK_CONTROL_MASK);
    page_value(view(), "(() => { window.open('https://example.org/popup'); return true; })()");
    page_value(view(), "(() => { location.href = 'https://example.org/script'; return true; })()");
    click(view(), "last", 1, GDK_CONTROL_MASK);
    pump_until([&] { return browser.opened_urls.size() >= 4; });
    pump_until([] { return false; }, 300);
    EXPECT_EQ(browser.opened_urls,
              (std::vector<std::string>{"https://example.org/ctrl", "https://example.org/shift",
                                        "https://example.org/blank", "https://example.org/last"}));
    EXPECT_EQ(webkit_web_view_get_uri(view()), page);
    EXPECT_EQ(page_value(view(), "window.probe && window.probe.ready"), true);
    page_value(view(),
               "(() => { document.querySelectorAll('a[id]').forEach((a) => a.remove()); return true; })()");
    app->main_window()->use_opener(before);
}

TEST_F(DesktopGui, ClosingHidesAndASecondLaunchShowsTheSameWindow) {
    GtkWindow* window = app->main_window()->window();
    page_value(view(), "window.probe.kept = 'still here'");
    gtk_window_close(window);
    ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); }));
    pump_until([] { return false; }, 200);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window))) << "the close was not cancelled";

    const ProgramRun second = run_program({});
    EXPECT_EQ(second.status, 0) << second.err;
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(window)) == TRUE; }));
    EXPECT_EQ(app->main_window()->window(), window);
    EXPECT_EQ(page_value(view(), "window.probe.kept"), "still here");
}

TEST(DesktopProgram, StopsWith101BeforeAnythingExistsOnABadServiceAddress) {
    char name[] = "/tmp/qm-desktop-bad-XXXXXX";
    const fs::path state = ::mkdtemp(name);
    for (const std::string bad : {"", "api", "http://backup.example.org/"}) {
        const ProgramRun run = run_program({{"API_BASE_URL", bad}, {"XDG_STATE_HOME", state.string()}});
        EXPECT_EQ(run.status, 101) << bad;
        EXPECT_TRUE(run.err.starts_with("Invalid API_BASE_URL")) << bad << ": " << run.err;
    }
    EXPECT_TRUE(fs::is_empty(state)) << "no log file before the address is read";
    fs::remove_all(state);
}

}  // namespace
}  // namespace shell::desktop
