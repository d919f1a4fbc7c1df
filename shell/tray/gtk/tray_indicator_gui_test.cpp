// The tray icon as a panel sees it: on a session bus of its own (dbus-run-session), with a small stand-in
// for the panel's org.kde.StatusNotifierWatcher, the indicator registers and its menu is read and clicked
// over com.canonical.dbusmenu.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log/log.hpp"
#include "shell/desktop/tray_setup.hpp"
#include "shell/platform/fakes.hpp"
#include "shell/tray/gtk/tray_indicator.hpp"
#include "shell/tray/tray_menu.hpp"
#include "testing/fixtures.hpp"

namespace shell::tray::gtk {
namespace {

using namespace std::chrono_literals;

// Turns the main loop until `done()` or a bound that only ends a broken test.
bool pump_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// One D-Bus call, answered while the main loop turns (the indicator answers on it too).
GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
               GVariant* params) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    struct Reply {
        GVariant* value = nullptr;
        std::string error;
        bool done = false;
    } reply;
    g_dbus_connection_call(
        bus, dest.c_str(), path.c_str(), iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* r = static_cast<Reply*>(data);
            GError* error = nullptr;
            r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (error) r->error = error->message;
            g_clear_error(&error);
            r->done = true;
        },
        &reply);
    EXPECT_TRUE(pump_until([&] { return reply.done; }));
    g_object_unref(bus);
    EXPECT_EQ(reply.error, "") << method;
    return reply.value;
}

// The panel's side: takes the watcher's name and records each item that registers.
class FakeWatcher {
  public:
    FakeWatcher() {
        static const char* xml =
            "<node><interface name='org.kde.StatusNotifierWatcher'>"
            "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
            "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
            "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
            "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
            "<property name='ProtocolVersion' type='i' access='read'/>"
            "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
            "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
            "<signal name='StatusNotifierHostRegistered'/>"
            "</interface></node>";
        info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        static const GDBusInterfaceVTable vtable = {
            &FakeWatcher::method, &FakeWatcher::property, nullptr, {}};
        object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0],
                                                    &vtable, this, nullptr, nullptr);
        owner_ = g_bus_own_name_on_connection(
            bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const char*, gpointer self) {
                static_cast<FakeWatcher*>(self)->owned_ = true;
            },
            nullptr, this, nullptr);
        EXPECT_TRUE(pump_until([this] { return owned_; }));
    }
    ~FakeWatcher() {
        g_bus_unown_name(owner_);
        g_dbus_connection_unregister_object(bus_, object_);
        g_object_unref(bus_);
        g_dbus_node_info_unref(info_);
    }

    // The first item that registered: its bus name and object path.
    struct Item {
        std::string bus_name, path;
    };
    std::optional<Item> item() const { return items_.empty() ? std::nullopt : std::optional(items_.front()); }

  private:
    static void method(GDBusConnection*, const char* sender, const char*, const char*, const char* name,
                       GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
        auto* watcher = static_cast<FakeWatcher*>(self);
        if (std::string(name) == "RegisterStatusNotifierItem") {
            const char* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            // An item names itself by its object path (or by a bus name, then at the usual path).
            std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
            std::string bus_name = service[0] == '/' ? sender : service;
            watcher->items_.push_back({bus_name, path});
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static GVariant* property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                              GError**, gpointer self) {
        auto* watcher = static_cast<FakeWatcher*>(self);
        const std::string p = name;
        if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (p == "ProtocolVersion") return g_variant_new_int32(0);
        GVariantBuilder names;
        g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
        for (const Item& i : watcher->items_)
            g_variant_builder_add(&names, "s", (i.bus_name + i.path).c_str());
        return g_variant_builder_end(&names);
    }

    GDBusNodeInfo* info_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    guint owner_ = 0;
    guint object_ = 0;
    bool owned_ = false;
    std::vector<Item> items_;
};

// One entry of the exported menu, as a panel draws it.
struct Entry {
    int id = 0;
    std::string line;  // "label", "(disabled) label", "[x] label" / "[ ] label", or "---"
};

std::vector<Entry> read_menu(const FakeWatcher::Item& item, std::string* menu_path = nullptr) {
    GVariant* menu = call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (!menu) return {};
    GVariant* inner = nullptr;
    g_variant_get(menu, "(v)", &inner);
    const std::string path = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(menu);
    if (menu_path) *menu_path = path;

    const char* no_properties[] = {nullptr};
    GVariant* layout = call(item.bus_name, path, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii^as)", 0, -1, no_properties));
    if (!layout) return {};
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    std::vector<Entry> entries;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        Entry entry;
        GVariant* props = nullptr;
        g_variant_get_child(child, 0, "i", &entry.id);
        props = g_variant_get_child_value(child, 1);
        GVariantDict dict;
        g_variant_dict_init(&dict, props);
        const char* type = nullptr;
        const char* label = "";
        const char* toggle = nullptr;
        gboolean enabled = TRUE, visible = TRUE;
        gint32 state = 0;
        g_variant_dict_lookup(&dict, "type", "&s", &type);
        g_variant_dict_lookup(&dict, "label", "&s", &label);
        g_variant_dict_lookup(&dict, "enabled", "b", &enabled);
        g_variant_dict_lookup(&dict, "visible", "b", &visible);
        g_variant_dict_lookup(&dict, "toggle-type", "&s", &toggle);
        g_variant_dict_lookup(&dict, "toggle-state", "i", &state);
        if (type && std::string(type) == "separator") {
            entry.line = "---";
        } else {
            if (!enabled) entry.line += "(disabled) ";
            if (toggle && std::string(toggle) == "checkmark") entry.line += state == 1 ? "[x] " : "[ ] ";
            entry.line += label;
        }
        if (visible) entries.push_back(entry);
        g_variant_dict_clear(&dict);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return entries;
}

std::vector<std::string> lines(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const Entry& e : entries) out.push_back(e.line);
    return out;
}

void click(const FakeWatcher::Item& item, const std::string& menu_path, int id) {
    GVariant* reply = call(item.bus_name, menu_path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (reply) g_variant_unref(reply);
}

int id_of(const std::vector<Entry>& entries, const std::string& line) {
    for (const Entry& e : entries)
        if (e.line == line) return e.id;
    ADD_FAILURE() << "no entry " << line;
    return -1;
}

class TrayIndicatorGui : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The icon files go to a runtime folder of the test's own, set before GLib reads (and keeps) it.
        static quillmere_testing::TempDir runtime;
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }

    // Waits for the one indicator of the test to register with the watcher.
    FakeWatcher::Item registered() {
        EXPECT_TRUE(pump_until([&] { return watcher.item().has_value(); }));
        return watcher.item().value_or(FakeWatcher::Item{});
    }

    // Reads the menu until it shows `expected` (menus reach the bus on a later turn of the loop).
    std::vector<std::string> menu_once_it_is(const FakeWatcher::Item& item,
                                             const std::vector<std::string>& expected,
                                             std::vector<Entry>* entries = nullptr,
                                             std::string* path = nullptr) {
        std::vector<Entry> read;
        pump_until([&] {
            read = read_menu(item, path);
            return lines(read) == expected;
        });
        if (entries) *entries = read;
        return lines(read);
    }

    FakeWatcher watcher;
};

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
    const FakeWatcher::Item item = registered();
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

TEST_F(TrayIndicatorGui, AMenuSetFromATaskIsBuiltOnTheMainLoop) {
    std::array<std::uint8_t, 16 * 16 * 4> pixels{};
    auto dir = write_tray_icon(pixels.data(), 16, "qm-test-icon");
    ASSERT_TRUE(dir);
    auto indicator = TrayIndicator::create("qm-test-task", *dir, "qm-test-icon", [](std::string_view) {});
    ASSERT_TRUE(indicator->set_menu(build_tray_menu({}, std::nullopt, false)));
    const FakeWatcher::Item item = registered();

    std::optional<std::expected<void, std::string>> outcome;
    std::mutex mutex;
    std::thread task([&] {
        auto done = indicator->set_menu(build_tray_menu({}, "", false));
        std::lock_guard lock(mutex);
        outcome = std::move(done);
    });
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lock(mutex);
        return outcome.has_value();
    }));
    task.join();
    EXPECT_TRUE(*outcome);
    std::vector<std::string> expected = {"(disabled) ", "---"};
    expected.insert(expected.end(), first_menu.begin(), first_menu.end());
    EXPECT_EQ(menu_once_it_is(item, expected), expected);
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
    const FakeWatcher::Item item = registered();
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
}

}  // namespace
}  // namespace shell::tray::gtk
