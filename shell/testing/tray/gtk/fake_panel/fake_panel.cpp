/*
 * Plays the panel's side of the StatusNotifierItem and dbusmenu protocols on the session bus, so a
 * test sees a tray item as a desktop panel would. FakeWatcher takes the watcher's bus name and
 * notes the items that register; the free functions then query such an item over D-Bus. Everything
 * runs on the default main context, which `pump_until` turns while a caller waits. The usual order
 * is to build the watcher, wait for the item, read its menu, and click with the path and id that
 * reading gave.
 */
#include "shell/testing/tray/gtk/fake_panel/fake_panel.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace shell::tray::gtk::fake_panel {
namespace {

using namespace std::chrono_literals;

// One D-Bus call, answered while the main loop turns (the item may answer on it too).
GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
               GVariant* params) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    struct Reply {
        GVariant* value = nullptr;
        std::string error;
        bool done = false;
    } reply;
    // Asynchronous because a blocking call would stop the main loop, and an item living in this
    // process could then never answer. It gives up after 10000 ms.
    g_dbus_connection_call(
        bus, dest.c_str(), path.c_str(), iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* r = static_cast<Reply*>(data);
            GError* error = nullptr;
            r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            // Copied here, since the next line frees the error and its message.
            if (error) r->error = error->message;
            g_clear_error(&error);
            r->done = true;
        },
        &reply);
    EXPECT_TRUE(pump_until([&] { return reply.done; }));
    g_object_unref(bus);
    // A D-Bus error fails the test without ending it, and null is returned. Otherwise the caller
    // owns the reply and must unref it.
    EXPECT_EQ(reply.error, "") << method;
    return reply.value;
}

}  // namespace

// Tests `done` before the clock, so a condition that already holds succeeds without turning the
// loop. The bound is only checked between rounds: a slow `done`, such as one that makes D-Bus
// calls, can overrun it.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        // FALSE keeps this from blocking when no event is pending, so the deadline is still
        // noticed; the sleep below stops the loop from spinning.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The object is registered before the name is requested, so whoever sees the name appear finds the
// object already answering.
FakeWatcher::FakeWatcher() {
    // GDBus checks incoming calls against this description, so `method` and `property` only see
    // the names and argument types declared here.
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
    static const GDBusInterfaceVTable vtable = {&FakeWatcher::method, &FakeWatcher::property, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable,
                                                this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer self) { static_cast<FakeWatcher*>(self)->owned_ = true; },
        nullptr, this, nullptr);
    // If another watcher keeps the name, the request just waits in the bus's queue, `owned_` stays
    // false and this expectation fails.
    EXPECT_TRUE(pump_until([this] { return owned_; }));
}

// The callbacks hold a plain pointer to this object, so the name and the registration are given up
// before the members go.
FakeWatcher::~FakeWatcher() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, object_);
    g_object_unref(bus_);
    g_dbus_node_info_unref(info_);
}

// The oldest registration: `method` only appends, so a later one doesn't change the answer while
// an earlier one is listed.
std::optional<FakeWatcher::Item> FakeWatcher::item() const {
    return items_.empty() ? std::nullopt : std::optional(items_.front());
}

// On a timeout the test is marked failed but goes on with an empty Item.
FakeWatcher::Item FakeWatcher::wait_for_item(std::chrono::milliseconds bound) {
    EXPECT_TRUE(pump_until([&] { return item().has_value(); }, bound));
    return item().value_or(Item{});
}

void FakeWatcher::method(GDBusConnection*, const char* sender, const char*, const char*, const char* name,
                         GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* watcher = static_cast<FakeWatcher*>(self);
    if (std::string(name) == "RegisterStatusNotifierItem") {
        const char* service = nullptr;
        // `&s` borrows the text from `params`, hence the copies into strings below.
        g_variant_get(params, "(&s)", &service);
        // An item names itself by its object path (or by a bus name, then at the usual path).
        std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
        // From sender ":1.42", "/org/x/Item" gives {":1.42", "/org/x/Item"}, while "org.x.Tray"
        // gives {"org.x.Tray", "/StatusNotifierItem"}.
        std::string bus_name = service[0] == '/' ? sender : service;
        watcher->items_.push_back({bus_name, path});
    }
    // Host registrations get the same empty reply but are not recorded.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* FakeWatcher::property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                GError**, gpointer self) {
    auto* watcher = static_cast<FakeWatcher*>(self);
    const std::string p = name;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    // Bus name and path are joined without a separator, as in ":1.42/org/x/Item".
    for (const Item& i : watcher->items_) g_variant_builder_add(&names, "s", (i.bus_name + i.path).c_str());
    return g_variant_builder_end(&names);
}

// `Get` wraps its answer in a variant; this unwraps it. The caller must unref the result, which is
// null when the call failed.
GVariant* item_property(const FakeWatcher::Item& item, const char* name) {
    GVariant* reply = call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

std::vector<Entry> read_menu(const FakeWatcher::Item& item, std::string* menu_path) {
    GVariant* menu = item_property(item, "Menu");
    if (!menu) return {};
    const std::string path = g_variant_get_string(menu, nullptr);
    g_variant_unref(menu);
    if (menu_path) *menu_path = path;

    const char* no_properties[] = {nullptr};
    // Parent 0 is the menu's root, depth -1 asks for the whole tree, and an empty name list asks
    // for all properties.
    GVariant* layout = call(item.bus_name, path, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii^as)", 0, -1, no_properties));
    if (!layout) return {};
    // The reply is a revision followed by the root, and the root is id, properties, children;
    // hence the indexes 1 and 2. Only the top level is turned into entries, not submenus.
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
        // dbusmenu leaves out properties that have their default value, and a failed lookup leaves
        // its variable untouched, so these starting values stand for what was omitted.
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
            // A disabled, ticked "Pause" reads "(disabled) [x] Pause". Other toggle types get no
            // box.
            if (toggle && std::string(toggle) == "checkmark") entry.line += state == 1 ? "[x] " : "[ ] ";
            entry.line += label;
        }
        // Hidden entries are dropped, so positions in the result count visible ones only.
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

// Rereads the whole menu each round, as the item may update it late. On a timeout it returns the
// last reading instead of failing, so the caller's own comparison shows the difference.
std::vector<std::string> menu_once_it_is(const FakeWatcher::Item& item,
                                         const std::vector<std::string>& expected,
                                         std::vector<Entry>* entries, std::string* menu_path) {
    std::vector<Entry> read;
    pump_until([&] {
        read = read_menu(item, menu_path);
        return lines(read) == expected;
    });
    if (entries) *entries = read;
    return lines(read);
}

// Needs the full line with its marks, "[x] Pause" rather than "Pause"; of equal lines the first
// wins.
int id_of(const std::vector<Entry>& entries, const std::string& line) {
    for (const Entry& e : entries)
        if (e.line == line) return e.id;
    ADD_FAILURE() << "no entry " << line;
    return -1;
}

void click(const FakeWatcher::Item& item, const std::string& menu_path, int id) {
    // The arguments are the entry's id, the event's name, its data and a timestamp, here 0.
    GVariant* reply = call(item.bus_name, menu_path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (reply) g_variant_unref(reply);
}

}  // namespace shell::tray::gtk::fake_panel
