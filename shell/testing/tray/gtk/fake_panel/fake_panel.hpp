#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

// The panel's side of a tray icon for gui tests: a stand-in for org.kde.StatusNotifierWatcher on the
// session bus, and the reading and clicking of an item's menu over com.canonical.dbusmenu, as a panel
// does it. Everything here runs on the test's main thread and turns its default main context.
namespace shell::tray::gtk::fake_panel {

// Turns the main loop until `done()`, or until a bound that only ends a broken test.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds bound = std::chrono::seconds(20));

// Takes the watcher's name and records each item that registers.
class FakeWatcher {
  public:
    FakeWatcher();
    ~FakeWatcher();
    FakeWatcher(const FakeWatcher&) = delete;
    FakeWatcher& operator=(const FakeWatcher&) = delete;

    // An item that registered: its bus name and object path.
    struct Item {
        std::string bus_name, path;
    };
    // The first item that registered.
    std::optional<Item> item() const;
    // The first item that registered, once it has (a failed expectation and an empty item otherwise).
    Item wait_for_item(std::chrono::milliseconds bound = std::chrono::seconds(20));

  private:
    static void method(GDBusConnection*, const char* sender, const char*, const char*, const char* name,
                       GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                              GError**, gpointer self);

    GDBusNodeInfo* info_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    guint owner_ = 0;
    guint object_ = 0;
    bool owned_ = false;
    std::vector<Item> items_;
};

// One visible entry of the exported menu, as a panel draws it.
struct Entry {
    int id = 0;
    std::string line;  // "label", "(disabled) label", "[x] label" / "[ ] label", or "---"
};

// A property of the item's org.kde.StatusNotifierItem interface (null, and a failed expectation, when
// the call fails); the caller unrefs it.
GVariant* item_property(const FakeWatcher::Item& item, const char* name);

// The item's menu as it is now; its object path goes to `menu_path`.
std::vector<Entry> read_menu(const FakeWatcher::Item& item, std::string* menu_path = nullptr);
std::vector<std::string> lines(const std::vector<Entry>& entries);
// Reads the menu until it shows `expected` (menus reach the bus on a later turn of the loop) and
// answers what it showed last.
std::vector<std::string> menu_once_it_is(const FakeWatcher::Item& item,
                                         const std::vector<std::string>& expected,
                                         std::vector<Entry>* entries = nullptr,
                                         std::string* menu_path = nullptr);
// The bus id of the entry drawn as `line` (a failed expectation and -1 when there is none).
int id_of(const std::vector<Entry>& entries, const std::string& line);
// Clicks the entry `id`, as a panel does when the user chooses it.
void click(const FakeWatcher::Item& item, const std::string& menu_path, int id);

}  // namespace shell::tray::gtk::fake_panel
