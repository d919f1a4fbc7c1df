/*
 * Checks the tables as build_tables really makes them, then the decisions check takes on them and
 * the pattern matching underneath. The expected command names and counts are written out by hand,
 * so a change to a manifest or to the granted sets must be repeated here. Most tests share one
 * constant set of tables; the denial test builds its own because it has to alter them.
 */
#include "shell/acl/acl_tables.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace shell::acl {
namespace {

// Built on first use and then shared by reference, so the pointers that check returns stay good
// for the whole run.
const Tables& tables() {
    static const Tables t = *build_tables();
    return t;
}

// Window label, web view label and local origin, in that order: the one caller that the built-in
// grant matches.
constexpr Caller main_window{"main", "main", true};

// Returns bare command names. The closing bar belongs to the prefix, so a group whose name merely
// begins with the same letters is not mixed in.
std::set<std::string> allowed_in(std::string_view group) {
    std::set<std::string> out;
    const std::string prefix = "plugin:" + std::string(group) + "|";
    for (const auto& [name, grants] : tables().resolved.allowed_commands)
        if (name.starts_with(prefix)) out.insert(name.substr(prefix.size()));
    return out;
}

TEST(AclTables, TheWindowHoldsExactlyTheDefaultSetsOfCoreBiometryDialogOpenerAndStore) {
    const auto& resolved = tables().resolved;
    // The sum of the groups listed below: 7 app, 6 biometry, 5 dialog, 4 event, 2 opener, 1
    // resources, 4 webview, 5 image, 22 menu, 8 path, 14 store, 11 tray and 26 window. As they add
    // up to 115, no other group can hold a command.
    EXPECT_EQ(resolved.allowed_commands.size(), 115u);
    EXPECT_TRUE(resolved.denied_commands.empty());
    EXPECT_TRUE(resolved.command_scopes.empty());
    EXPECT_FALSE(resolved.has_app_manifest);

    EXPECT_EQ(allowed_in("app"),
              (std::set<std::string>{"bundle_type", "identifier", "name", "register_listener",
                                     "remove_listener", "shell_version", "version"}));
    EXPECT_EQ(allowed_in("biometry"), (std::set<std::string>{"authenticate", "get_data", "has_data",
                                                             "remove_data", "set_data", "status"}));
    EXPECT_EQ(allowed_in("dialog"), (std::set<std::string>{"ask", "confirm", "message", "open", "save"}));
    EXPECT_EQ(allowed_in("event"), (std::set<std::string>{"emit", "emit_to", "listen", "unlisten"}));
    EXPECT_EQ(allowed_in("opener"), (std::set<std::string>{"open_url", "reveal_item_in_dir"}));
    EXPECT_EQ(allowed_in("resources"), (std::set<std::string>{"close"}));
    EXPECT_EQ(allowed_in("webview"), (std::set<std::string>{"get_all_webviews", "internal_toggle_devtools",
                                                            "webview_position", "webview_size"}));
    EXPECT_EQ(allowed_in("image").size(), 5u);
    EXPECT_EQ(allowed_in("menu").size(), 22u);
    EXPECT_EQ(allowed_in("path").size(), 8u);
    EXPECT_EQ(allowed_in("store").size(), 14u);
    EXPECT_EQ(allowed_in("tray").size(), 11u);
    EXPECT_EQ(allowed_in("window").size(), 26u);
    for (const char* none : {"autostart", "log", "updater", "folder-picker"})
        EXPECT_TRUE(allowed_in(none).empty());

    for (const auto& [name, grants] : resolved.allowed_commands) {
        SCOPED_TRACE(name);
        // Each set is resolved once with the same grant. This has to be an assertion that stops
        // the test, since the lines after it read the first element.
        ASSERT_EQ(grants.size(), 1u);
        EXPECT_EQ(grants[0].context, ExecutionContext::Local);
        EXPECT_EQ(grants[0].window_patterns, std::vector<std::string>{"main"});
        EXPECT_TRUE(grants[0].webview_patterns.empty());
        EXPECT_FALSE(grants[0].scope_id);
    }
}

TEST(AclTables, ManifestsFollowTheAllowDenyRuleAndTheOpenerCarriesItsUrlScope) {
    const auto& m = tables().manifests;
    // Nine core groups, "core" itself and eight plugins.
    EXPECT_EQ(m.size(), 18u);
    const Manifest& autostart = m.at("autostart");
    // Three commands, each with an allow and a deny permission.
    EXPECT_EQ(autostart.permissions.size(), 6u);
    EXPECT_EQ(autostart.permissions.at("allow-is-enabled").allowed_commands,
              std::vector<std::string>{"is_enabled"});
    EXPECT_EQ(autostart.permissions.at("deny-is-enabled").denied_commands,
              std::vector<std::string>{"is_enabled"});
    EXPECT_FALSE(m.at("folder-picker").default_set);
    EXPECT_EQ(m.at("folder-picker").permissions.size(), 4u);
    EXPECT_TRUE(m.at("core").permissions.empty());
    EXPECT_EQ(m.at("core").default_set->permissions.size(), 9u);

    const Manifest& opener = m.at("opener");
    // Two for each of the three commands, plus "allow-default-urls", which names no command.
    EXPECT_EQ(opener.permissions.size(), 7u);
    EXPECT_EQ(opener.default_set->permissions,
              (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
    const Scope& global = tables().resolved.global_scopes.at("opener");
    EXPECT_EQ(tables().resolved.global_scopes.size(), 1u);
    // Comparing the written JSON checks the shape of the entries and their order at once.
    EXPECT_EQ(nlohmann::json(global.allow).dump(),
              R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
    EXPECT_TRUE(global.deny.empty());
}

TEST(AclCheck, GrantedCommandsPassOnlyForTheMainWindowOfTheProgramsOwnOrigin) {
    struct Case {
        std::string_view name;
        Caller caller;
        bool allowed;
    };
    // The refusals differ in cause: commands that appear in no manifest, such as "close"; commands
    // whose manifest is not granted; "open_path", which has a permission outside the default set;
    // callers with another label or origin; and names that are off by a trailing space or a
    // capital.
    const std::vector<Case> cases = {
        {"plugin:event|listen", main_window, true},
        {"plugin:event|unlisten", main_window, true},
        {"plugin:window|title", main_window, true},
        {"plugin:store|get", main_window, true},
        {"plugin:window|close", main_window, false},
        {"plugin:window|set_size", main_window, false},
        {"plugin:webview|create_webview", main_window, false},
        {"plugin:autostart|enable", main_window, false},
        {"plugin:log|log", main_window, false},
        {"plugin:updater|check", main_window, false},
        {"plugin:folder-picker|pick_folder", main_window, false},
        {"plugin:opener|open_path", main_window, false},
        {"plugin:event|listen", {"other", "other", true}, false},
        {"plugin:event|listen", {"main", "main", false}, false},
        {"plugin:event|listen ", main_window, false},
        {"plugin:Event|listen", main_window, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " from " + std::string(c.caller.window_label));
        auto access = check(tables(), c.name, c.caller);
        if (c.allowed) {
            ASSERT_TRUE(access) << access.error();
            EXPECT_EQ(access->grants.size(), 1u);
        } else {
            ASSERT_FALSE(access);
            // The name is repeated exactly as it was asked for, trailing space included.
            EXPECT_EQ(access.error(), "Command " + std::string(c.name) + " not allowed by ACL");
        }
    }
}

TEST(AclCheck, OnlyTheOpenerHasAGlobalScopeAndItAdmitsMailTelAndWebAddresses) {
    auto opener = check(tables(), "plugin:opener|open_url", main_window);
    ASSERT_TRUE(opener);
    ASSERT_NE(opener->global_scope, nullptr);
    for (const char* url :
         {"mailto:a@example.com", "tel:+441234", "http://localhost:8080/x", "https://example.com"})
        EXPECT_TRUE(scope_admits(*opener->global_scope, "url", url)) << url;
    for (const char* url :
         {"file:///etc/passwd", "javascript:alert(1)", "ftp://host", "HTTPS://example.com", ""})
        EXPECT_FALSE(scope_admits(*opener->global_scope, "url", url)) << url;

    auto title = check(tables(), "plugin:window|title", main_window);
    ASSERT_TRUE(title);
    EXPECT_EQ(title->global_scope, nullptr);
}

TEST(AclCheck, ADenyEntryOverrulesAMatchingGrant) {
    // The built tables deny nothing, so an entry is planted in a private copy. It covers the same
    // window as the existing grant, which makes both match and leaves the order of precedence to
    // decide.
    Tables t = *build_tables();
    Grant g;
    g.window_patterns = {"main"};
    t.resolved.denied_commands["plugin:window|title"].push_back(g);
    auto access = check(t, "plugin:window|title", main_window);
    ASSERT_FALSE(access);
    EXPECT_EQ(access.error(), "Command plugin:window|title not allowed by ACL");
}

TEST(AclCheck, WindowPatternsAreWholeWildcardMatches) {
    EXPECT_TRUE(pattern_matches("main", "main"));
    EXPECT_FALSE(pattern_matches("main", "main2"));
    EXPECT_FALSE(pattern_matches("main", "Main"));
    EXPECT_TRUE(pattern_matches("ma*", "main"));
    EXPECT_TRUE(pattern_matches("m?in", "main"));
    // The pattern equals the text and still does not match: a lone bracket is not taken literally.
    EXPECT_FALSE(pattern_matches("[", "["));
}

}  // namespace
}  // namespace shell::acl
