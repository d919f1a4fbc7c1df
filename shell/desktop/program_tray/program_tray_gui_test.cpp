// The program's tray as a panel sees it: the program `quillmere` itself runs under the test's virtual X
// server and session bus, with every XDG folder of its own; the test is the panel (a stand-in for
// org.kde.StatusNotifierWatcher) and reads and clicks the tray menu over D-Bus.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/testing/tray/gtk/fake_panel/fake_panel.hpp"
#include "testing/fixtures.hpp"

namespace shell::desktop {
namespace {

namespace fs = std::filesystem;
using namespace tray::gtk::fake_panel;

// The program running, with its standard output and error in a file; stopped when the object ends.
class Program {
  public:
    Program() {
        for (const char* folder : {"data", "state", "cache", "config", "runtime", "backup-data"})
            fs::create_directories(folders_ / folder);
        ::chmod((folders_ / "runtime").c_str(), 0700);
        // The environment is made before the fork: the child only opens, redirects and executes.
        const std::vector<std::pair<std::string, fs::path>> own = {
            {"XDG_DATA_HOME", folders_ / "data"},
            {"XDG_STATE_HOME", folders_ / "state"},
            {"XDG_CACHE_HOME", folders_ / "cache"},
            {"XDG_CONFIG_HOME", folders_ / "config"},
            {"XDG_RUNTIME_DIR", folders_ / "runtime"},
            {"QUILLMERE_DATA_DIR", folders_ / "backup-data"},
            {"GTK_USE_PORTAL", "0"},
            {"API_BASE_URL", "http://127.0.0.1:9/"},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
        std::vector<std::string> env;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            if (std::none_of(own.begin(), own.end(), [&](const auto& o) { return o.first == name; }))
                env.push_back(text);
        }
        for (const auto& [name, value] : own) env.push_back(name + "=" + value.string());
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string out = (folders_ / "program.out").string();
        char* argv[] = {const_cast<char*>(QM_PROGRAM), nullptr};

        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execve(QM_PROGRAM, argv, envp.data());
            ::_exit(127);
        }
    }
    ~Program() {
        if (running()) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool running() {
        if (status_) return false;
        int wstatus = 0;
        if (::waitpid(pid_, &wstatus, WNOHANG) != pid_) return true;
        status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        return false;
    }
    // The exit status (128 + the signal's number when a signal ended it), once it has ended.
    std::optional<int> status() {
        running();
        return status_;
    }
    // What the program wrote to its standard output (its log lines among it) and error.
    std::string output() const {
        std::ifstream in(folders_ / "program.out");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    bool wrote(const std::string& text) const { return output().find(text) != std::string::npos; }
    const fs::path& folders() const { return folders_.path(); }

  private:
    quillmere_testing::TempDir folders_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The program's start (its session's services are started on demand) on a busy machine.
constexpr std::chrono::seconds kStartBound(120);

// A fixed stretch of main-loop turns, for what has no event to wait for.
void pump_for(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    pump_until([&] { return std::chrono::steady_clock::now() >= until; });
}

TEST(ProgramTray, WithoutAPanelTheProgramRunsOn) {
    Program program;
    ASSERT_TRUE(
        pump_until([&] { return program.wrote("QuillMere started") || !program.running(); }, kStartBound))
        << program.output();
    // The indicator falls back to a status icon of its own a tenth of a second after it finds no panel.
    pump_for(std::chrono::seconds(2));
    EXPECT_TRUE(program.running()) << "exit status " << program.status().value_or(-1) << "\n"
                                   << program.output();
}

TEST(ProgramTray, RegistersWithThePanelWithItsMenuWhoseEntriesReachTheActions) {
    FakeWatcher watcher;
    Program program;
    const FakeWatcher::Item item = watcher.wait_for_item(kStartBound);
    ASSERT_FALSE(item.bus_name.empty()) << program.output();

    // Its image: the program's icon, written where the item says.
    GVariant* name = item_property(item, "IconName");
    GVariant* dir = item_property(item, "IconThemePath");
    ASSERT_TRUE(name && dir);
    const fs::path icon = fs::path(g_variant_get_string(dir, nullptr)) /
                          (std::string(g_variant_get_string(name, nullptr)) + ".png");
    g_variant_unref(name);
    g_variant_unref(dir);
    EXPECT_TRUE(fs::is_regular_file(icon)) << icon;
    EXPECT_TRUE(icon.string().starts_with((program.folders() / "runtime").string())) << icon;

    const std::vector<std::string> first_menu = {
        "Backup Now", "Open QuillMere", "---", "[ ] Start at Login", "---", "Quit"};
    std::vector<Entry> entries;
    std::string path;
    ASSERT_EQ(menu_once_it_is(item, first_menu, &entries, &path), first_menu) << program.output();

    // "backup-now": locked at start, so the action only says why it skipped.
    click(item, path, id_of(entries, "Backup Now"));
    EXPECT_TRUE(pump_until([&] {
        return program.wrote("Tray: backup-now skipped — encryption not unlocked");
    })) << program.output();

    // "toggle-start-at-login": the autostart entry is written and the menu redrawn with its tick (the
    // check entry ticks itself when clicked, so the entry on disk is what shows the action ran).
    click(item, path, id_of(entries, "[ ] Start at Login"));
    const fs::path autostart = program.folders() / "config" / "autostart";
    EXPECT_TRUE(pump_until([&] { return fs::is_directory(autostart) && !fs::is_empty(autostart); }))
        << program.output();
    std::vector<std::string> ticked = first_menu;
    ticked[3] = "[x] Start at Login";
    // The tick alone may be read before the program's redraw, whose entries have new ids: the entries to
    // click are the redrawn ones.
    const int quit_before = id_of(entries, "Quit");
    EXPECT_TRUE(pump_until([&] {
        return menu_once_it_is(item, ticked, &entries, &path) == ticked &&
               id_of(entries, "Quit") != quit_before;
    })) << program.output();

    // "quit": the program ends with status 0.
    click(item, path, id_of(entries, "Quit"));
    ASSERT_TRUE(pump_until([&] { return !program.running(); })) << program.output();
    EXPECT_EQ(program.status(), 0) << program.output();
}

}  // namespace
}  // namespace shell::desktop
