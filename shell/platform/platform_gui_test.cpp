// The real platform calls, each once: run under a virtual X server with a session bus of its own
// (xvfb-run -a dbus-run-session), with a temporary desktop whose default applications are a small script
// that writes what it was given to a file.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/commands/desktop_helper_commands.hpp"
#include "shell/platform/gio_opener.hpp"
#include "shell/platform/gtk_folder_picker.hpp"
#include "shell/testing/desktop/folder_dialog_keys.hpp"
#include "shell/xdg/xdg_autostart.hpp"

namespace shell::platform {
namespace {

namespace fs = std::filesystem;

// A desktop of our own, set up before GLib reads (and caches) the XDG folders.
struct TestDesktop {
    fs::path root, marker;

    TestDesktop() {
        char name[] = "/tmp/qm-desktop-XXXXXX";
        root = ::mkdtemp(name);
        marker = root / "opened";
        const fs::path script = root / "handler.sh";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << marker.string() << "'\n";
        fs::permissions(script, fs::perms(0755));
        fs::create_directories(root / "data/applications");
        std::ofstream(root / "data/applications/qm-test-handler.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" << script.string()
            << " %u\nMimeType=text/plain;inode/directory;x-scheme-handler/https;\n";
        fs::create_directories(root / "config");
        std::ofstream(root / "config/mimeapps.list")
            << "[Default Applications]\ntext/plain=qm-test-handler.desktop\n"
               "inode/directory=qm-test-handler.desktop\nx-scheme-handler/https=qm-test-handler.desktop\n";
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("GTK_USE_PORTAL", "0", 1);
    }
    ~TestDesktop() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // The lines the handler wrote, once it has written `count` of them (the handler runs on its own).
    std::vector<std::string> opened(std::size_t count) const {
        std::vector<std::string> lines;
        for (int i = 0; i < 1000; ++i) {
            lines.clear();
            std::ifstream in(marker);
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            if (lines.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lines;
    }
    void reset() const { fs::remove(marker); }
};

const TestDesktop& desktop() {
    static const TestDesktop instance;
    return instance;
}
[[maybe_unused]] const TestDesktop& early = desktop();

std::string uri_of(const fs::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    std::string text = uri;
    g_free(uri);
    g_object_unref(file);
    return text;
}

TEST(GioOpener, OpensAFileWithItsDefaultApplication) {
    desktop().reset();
    const fs::path file = desktop().root / "notes with space.txt";
    std::ofstream(file) << "hello\n";
    GioOpener opener;
    ASSERT_TRUE(opener.open_path(file.string()));
    EXPECT_EQ(desktop().opened(1),
              std::vector<std::string>{file.string()});  // GIO hands local files as paths
    EXPECT_FALSE(opener.open_path((desktop().root / "absent.txt").string()));
}

TEST(GioOpener, OpensOnlyWebAddressesInTheBrowser) {
    desktop().reset();
    GioOpener opener;
    ASSERT_TRUE(opener.open_url("https://drive.google.com/file/d/abc/view"));
    EXPECT_EQ(desktop().opened(1), std::vector<std::string>{"https://drive.google.com/file/d/abc/view"});
    EXPECT_EQ(opener.open_url("file:///etc/passwd").error(), "only http and https addresses are opened");
}

// org.freedesktop.FileManager1 on the session bus, recording what it is asked to show.
class FakeFileManager {
  public:
    FakeFileManager() {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        std::mutex ready_mutex;
        std::condition_variable ready;
        bool owned = false;
        thread_ = std::thread([&] {
            g_main_context_push_thread_default(context_);
            GError* error = nullptr;
            bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
                "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
                "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
                "</method></interface></node>",
                nullptr);
            static const GDBusInterfaceVTable vtable{&FakeFileManager::on_call, nullptr, nullptr, {}};
            registration_ = g_dbus_connection_register_object(
                bus_, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this, nullptr, nullptr);
            g_dbus_node_info_unref(info);
            GVariant* reply = g_dbus_connection_call_sync(
                bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                -1, nullptr, nullptr);
            if (reply) g_variant_unref(reply);
            {
                // Notified under the lock: the constructor, and with it `ready`, may be gone once the
                // lock is let go.
                std::lock_guard lock(ready_mutex);
                owned = true;
                ready.notify_one();
            }
            g_main_loop_run(loop_);
            g_dbus_connection_unregister_object(bus_, registration_);
            g_object_unref(bus_);
            g_main_context_pop_thread_default(context_);
        });
        std::unique_lock lock(ready_mutex);
        ready.wait(lock, [&] { return owned; });
    }
    ~FakeFileManager() {
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    std::vector<std::string> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

  private:
    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeFileManager*>(data);
        if (std::string_view(method) == "ShowItems") {
            GVariantIter* uris = nullptr;
            const char* startup = nullptr;
            g_variant_get(parameters, "(as&s)", &uris, &startup);
            const char* uri = nullptr;
            std::lock_guard lock(self->mutex_);
            while (g_variant_iter_next(uris, "&s", &uri)) self->shown_.emplace_back(uri);
            g_variant_iter_free(uris);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    guint registration_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> shown_;
};

TEST(GioOpener, RevealsThroughTheFileManagerElseOpensTheFolder) {
    const fs::path folder = desktop().root / "restored";
    fs::create_directories(folder);
    std::ofstream(folder / "a.txt") << "a\n";
    GioOpener opener;

    // No file manager on the bus: the folder holding the item opens.
    desktop().reset();
    ASSERT_TRUE(opener.reveal_path((folder / "a.txt").string()));
    EXPECT_EQ(desktop().opened(1), std::vector<std::string>{folder.string()});

    {
        FakeFileManager manager;
        ASSERT_TRUE(opener.reveal_path((folder / "." / "a.txt").string()));
        EXPECT_EQ(manager.shown(), std::vector<std::string>{uri_of(folder / "a.txt")});  // made canonical
    }
    auto missing = opener.reveal_path((folder / "absent").string());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

TEST(XdgAutostart, TheEntryStartsTheProgramThroughGio) {
    // A program whose path needs the Exec quoting: spaces, a quote and a dollar sign. (GLib checks that
    // the program exists before it undoes "%%", so a percent sign is left to the table of Exec values.)
    const fs::path dir = desktop().root / "odd \"place\" $HOME";
    fs::create_directories(dir);
    const fs::path program = dir / "start me";
    const fs::path started = desktop().root / "started";
    std::ofstream(program) << "#!/bin/sh\necho \"$#\" > '" << started.string() << "'\n";
    fs::permissions(program, fs::perms(0755));

    xdg::XdgAutostart autostart("app.quillmere", "QuillMere", program);
    ASSERT_TRUE(autostart.enable());
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(autostart.entry_path().value().c_str());
    ASSERT_NE(info, nullptr);
    GError* error = nullptr;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error))
        << (error ? error->message : "");
    g_object_unref(info);
    std::string arguments;
    for (int i = 0; i < 1000 && arguments.empty(); ++i) {
        std::ifstream in(started);
        std::getline(in, arguments);
        if (arguments.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(arguments, "0");  // started without arguments
}

// Runs the GTK main loop until `done` holds (bounded).
template <class F>
void spin_until(F done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
        while (gtk_events_pending()) gtk_main_iteration();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// pick_directory on a thread of its own, as the program's command runs, while the test runs GTK's loop.
class PickOnAThread {
  public:
    explicit PickOnAThread(FolderPicker& picker)
        : command_([this, &picker] {
              auto result = commands::pick_directory(picker);
              std::lock_guard lock(mutex_);
              answer_ = std::move(result);
          }) {}
    ~PickOnAThread() { command_.join(); }
    bool answered() {
        std::lock_guard lock(mutex_);
        return answer_.has_value();
    }
    // Once answered.
    commands::CommandOutcome<std::optional<std::string>> answer() {
        std::lock_guard lock(mutex_);
        return *answer_;
    }

  private:
    std::mutex mutex_;
    std::optional<commands::CommandOutcome<std::optional<std::string>>> answer_;
    std::thread command_;
};

TEST(GtkFolderPicker, TheDialogAnswersTheChosenFolderOrNothing) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    const fs::path chosen = desktop().root / "chosen";
    fs::create_directories(chosen);
    GtkFolderPicker picker;

    for (const bool accept : {true, false}) {
        PickOnAThread pick(picker);
        GtkWidget* dialog = nullptr;
        spin_until([&] { return (dialog = gui_keys::shown_folder_dialog()) != nullptr; });
        ASSERT_NE(dialog, nullptr);
        // It says what is chosen and starts in the home folder.
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Choose a folder");
        const auto in_home = [&] {
            char* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
            const bool home = current != nullptr && fs::path(g_get_home_dir()) == current;
            g_free(current);
            return home;
        };
        spin_until(in_home);
        EXPECT_TRUE(in_home());
        if (accept) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), chosen.c_str());
            spin_until([&] {
                char* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
                const bool there = current != nullptr && chosen == current;
                g_free(current);
                return there;
            });
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        } else {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        }
        spin_until([&] { return pick.answered(); });
        ASSERT_TRUE(pick.answered());
        ASSERT_TRUE(pick.answer());
        if (accept) {
            EXPECT_EQ(*pick.answer(), chosen.string());
        } else {
            EXPECT_EQ(*pick.answer(), std::nullopt);
        }
    }
}

// A path typed into the location entry (Ctrl-L) and Enter choose that folder, as typed or with what GTK's
// completion offers after it (selected text): the offer is taken where it finishes a folder's name and
// left out where it does not. The folder has folders in it: with them GTK itself answered nothing, Enter
// putting the common start of their names after the path instead.
TEST(GtkFolderPicker, APathTypedAfterCtrlLAndEnterIsChosen) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    const fs::path chosen = desktop().root / "typed" / "There";
    for (const auto& folder : {chosen / "inner one", chosen / "inner two", chosen.parent_path() / "Other"})
        fs::create_directories(folder);
    GtkFolderPicker picker;
    struct Case {
        std::string typed;
        std::string offer;  // selected after the typed text as Enter is pressed
    };
    const std::vector<Case> cases = {{chosen.string(), ""},
                                     {chosen.string() + "/", ""},
                                     {chosen.string(), "/"},
                                     {(chosen.parent_path() / "Th").string(), "ere/"},
                                     {chosen.string() + "/", "inner "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed + " offered \"" + c.offer + "\"");
        PickOnAThread pick(picker);
        const auto answered = [&] { return pick.answered(); };
        GtkWidget* dialog = nullptr;
        spin_until([&] { return (dialog = gui_keys::shown_folder_dialog()) != nullptr; });
        ASSERT_NE(dialog, nullptr);
        gui_keys::type_location(dialog, c.typed);
        if (!c.offer.empty()) {
            // Made here rather than waited for, and Enter pressed before GTK's own completion can run again.
            auto* entry = GTK_EDITABLE(gtk_window_get_focus(GTK_WINDOW(dialog)));
            gtk_editable_delete_text(entry, 0, -1);
            gint at = 0;
            const std::string shown = c.typed + c.offer;
            gtk_editable_insert_text(entry, shown.c_str(), -1, &at);
            gtk_editable_select_region(entry, static_cast<gint>(g_utf8_strlen(c.typed.c_str(), -1)), -1);
        }
        gui_keys::press_key(dialog, GDK_KEY_Return);
        spin_until(answered);
        if (!answered()) {
            ADD_FAILURE() << "Enter gave no answer; the entry holds " << gui_keys::typed_location(dialog);
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            spin_until(answered);
        }
        ASSERT_TRUE(pick.answer());
        EXPECT_EQ(*pick.answer(), chosen.string());
    }
    // No half-named folder was made on the way.
    std::set<std::string> inside;
    for (const auto& entry : fs::directory_iterator(chosen)) inside.insert(entry.path().filename().string());
    EXPECT_EQ(inside, (std::set<std::string>{"inner one", "inner two"}));
}

}  // namespace
}  // namespace shell::platform
