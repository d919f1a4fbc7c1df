/*
 * Builds the permission manifests in memory, flattens the default sets granted to the main window
 * into a map from full command name to grants, and answers from that map whether a caller may run
 * a command. build_tables does the building: build_manifests supplies the data, then
 * resolve_default_set walks each granted set and records its commands through add_grant. check
 * works on the resolved maps and does not go back to the manifests, so a change to a manifest has
 * no effect until the sets are resolved again. The pointers that check returns lead into the
 * Tables it was given, which must therefore outlive them unchanged.
 */
#include "shell/acl/acl_tables.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

namespace shell::acl {
namespace {

using quillmere_core::applications::backup::Glob;
using quillmere_core::applications::backup::GlobSet;

// The one window the program has; every grant is for it.
constexpr std::string_view main_window_pattern = "main";

// Only permission identifiers take dashes: the command "is_enabled" gives "allow-is-enabled",
// while the command lists inside the permission keep the underscore, because that is the name a
// call arrives with.
std::string dashed(std::string_view command) {
    std::string out(command);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// A manifest whose permissions are "allow-{c}" and "deny-{c}" for every command c, with a default set of
// the given permission identifiers.
Manifest plugin_manifest(std::initializer_list<std::string_view> commands,
                         std::optional<std::vector<std::string>> default_permissions) {
    // Each command adds two entries, so three commands give six permissions. The map key repeats
    // the identifier held in the value, and the two must stay equal because default sets are
    // looked up by key.
    Manifest m;
    for (std::string_view c : commands) {
        const std::string allow = "allow-" + dashed(c);
        const std::string deny = "deny-" + dashed(c);
        m.permissions[allow] = Permission{allow, {std::string(c)}, {}, {}};
        m.permissions[deny] = Permission{deny, {}, {std::string(c)}, {}};
    }
    // Without a set, default_set stays empty and resolve_default_set passes over the manifest, so
    // none of its commands can be granted.
    if (default_permissions) m.default_set = PermissionSet{"default", std::move(*default_permissions)};
    return m;
}

// Every command of the manifest allowed by its default set.
Manifest allow_all_manifest(std::initializer_list<std::string_view> commands) {
    // These identifiers must be spelled exactly as plugin_manifest spells its keys. One that
    // differs would be skipped without an error when the set is resolved, and its command would be
    // refused.
    std::vector<std::string> defaults;
    for (std::string_view c : commands) defaults.push_back("allow-" + dashed(c));
    return plugin_manifest(commands, std::move(defaults));
}

std::map<std::string, Manifest> build_manifests() {
    std::map<std::string, Manifest> m;
    m["autostart"] = allow_all_manifest({"enable", "disable", "is_enabled"});
    m["biometry"] =
        allow_all_manifest({"authenticate", "status", "has_data", "get_data", "set_data", "remove_data"});
    // This manifest has no permissions of its own. Its set names other manifests:
    // "core:path:default" stands for the default set stored below under the key "core:path".
    m["core"].default_set =
        PermissionSet{"default",
                      {"core:path:default", "core:event:default", "core:window:default",
                       "core:webview:default", "core:app:default", "core:image:default",
                       "core:resources:default", "core:menu:default", "core:tray:default"}};
    // The core groups carry the commands of their default sets; their other commands are never granted.
    m["core:app"] = allow_all_manifest({"version", "name", "identifier", "shell_version", "bundle_type",
                                        "register_listener", "remove_listener"});
    m["core:event"] = allow_all_manifest({"listen", "unlisten", "emit", "emit_to"});
    m["core:image"] = allow_all_manifest({"new", "from_bytes", "from_path", "rgba", "size"});
    m["core:menu"] = allow_all_manifest({"new",
                                         "append",
                                         "prepend",
                                         "insert",
                                         "remove",
                                         "remove_at",
                                         "items",
                                         "get",
                                         "popup",
                                         "create_default",
                                         "set_as_app_menu",
                                         "set_as_window_menu",
                                         "text",
                                         "set_text",
                                         "is_enabled",
                                         "set_enabled",
                                         "set_accelerator",
                                         "set_as_windows_menu_for_nsapp",
                                         "set_as_help_menu_for_nsapp",
                                         "is_checked",
                                         "set_checked",
                                         "set_icon"});
    m["core:path"] = allow_all_manifest({"resolve_directory", "resolve", "normalize", "join", "dirname",
                                         "extname", "basename", "is_absolute"});
    m["core:resources"] = allow_all_manifest({"close"});
    m["core:tray"] = allow_all_manifest({"new", "get_by_id", "remove_by_id", "set_icon", "set_menu",
                                         "set_tooltip", "set_title", "set_visible", "set_temp_dir_path",
                                         "set_icon_as_template", "set_show_menu_on_left_click"});
    m["core:webview"] = allow_all_manifest(
        {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"});
    m["core:window"] = allow_all_manifest({"get_all_windows",    "scale_factor",
                                           "inner_position",     "outer_position",
                                           "inner_size",         "outer_size",
                                           "is_fullscreen",      "is_minimized",
                                           "is_maximized",       "is_focused",
                                           "is_decorated",       "is_resizable",
                                           "is_maximizable",     "is_minimizable",
                                           "is_closable",        "is_visible",
                                           "is_enabled",         "title",
                                           "current_monitor",    "primary_monitor",
                                           "monitor_from_point", "available_monitors",
                                           "cursor_position",    "theme",
                                           "is_always_on_top",   "internal_toggle_maximize"});
    m["dialog"] = allow_all_manifest({"ask", "confirm", "message", "open", "save"});
    // The program's own plugin: it handles no command, so these two names lead nowhere.
    m["folder-picker"] = plugin_manifest({"pick_folder", "restore_access"}, std::nullopt);
    m["log"] = allow_all_manifest({"log"});

    // "open_path" gets its allow and deny permissions like the others, but the default set leaves
    // out "allow-open-path", so the command is never resolved and check refuses it.
    Manifest opener = plugin_manifest(
        {"open_path", "open_url", "reveal_item_in_dir"},
        std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
    // Both command lists stay empty on purpose of the rule in resolve_default_set: a permission
    // without commands gives its scope to the whole plugin. Adding a command here would stop these
    // patterns from reaching the global scope.
    Permission urls{"allow-default-urls", {}, {}, {}};
    // The inner braces make a one-member object such as {"url":"tel:*"}, the shape scope_admits
    // looks for when it is asked about the key "url".
    for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"})
        urls.scope.allow.push_back(nlohmann::json{{"url", url}});
    // std::move is only a cast, so the identifier is still intact when it is copied in as the map
    // key; the assignment empties the permission afterwards.
    opener.permissions[urls.identifier] = std::move(urls);
    m["opener"] = std::move(opener);

    m["store"] = allow_all_manifest({"load", "get_store", "set", "get", "has", "delete", "clear", "reset",
                                     "keys", "values", "entries", "length", "reload", "save"});
    m["updater"] = allow_all_manifest({"check", "download", "install", "download_and_install"});
    return m;
}

// "core:window" is invoked as "plugin:window|…".
std::string invoked_plugin_name(std::string_view manifest) {
    // Five is the length of "core:", so "core:window" becomes "window". Names without that prefix,
    // such as "opener", pass through whole.
    if (manifest.starts_with("core:")) manifest.remove_prefix(5);
    return std::string(manifest);
}

// Keeps a command's list free of repeats, so resolving the same set twice for one window still
// leaves a single grant. Two grants for different windows are both kept.
void add_grant(std::vector<Grant>& grants, const Grant& grant) {
    const bool same = std::any_of(grants.begin(), grants.end(), [&](const Grant& g) {
        return g.context == grant.context && g.window_patterns == grant.window_patterns &&
               g.webview_patterns == grant.webview_patterns && g.scope_id == grant.scope_id;
    });
    if (!same) grants.push_back(grant);
}

// Resolves a manifest's default set into `out`: the commands its permissions allow or deny, and the
// scopes of permissions that name no command, which apply to the whole plugin.
void resolve_default_set(const std::map<std::string, Manifest>& manifests, const std::string& name,
                         const Grant& grant, ResolvedAccess& out) {
    // An unknown name and a manifest without a default set both add nothing, and neither is
    // reported.
    const auto it = manifests.find(name);
    if (it == manifests.end() || !it->second.default_set) return;
    const std::string plugin = invoked_plugin_name(name);
    for (const std::string& id : it->second.default_set->permissions) {
        // Eight is the length of ":default", so "core:window:default" leads to the manifest
        // "core:window". The recursion has no guard against cycles; it ends because the sets of
        // the core groups name only their own permissions.
        if (id.starts_with("core:") && id.ends_with(":default")) {
            resolve_default_set(manifests, id.substr(0, id.size() - 8), grant, out);
            continue;
        }
        const auto p = it->second.permissions.find(id);
        // A misspelled identifier ends here silently, and its command stays refused.
        if (p == it->second.permissions.end()) continue;
        // The key is the full invoked name, for example "plugin:window|title". Indexing creates
        // the list just before its first grant goes in, so a resolved command never has an empty
        // list.
        for (const std::string& c : p->second.allowed_commands)
            add_grant(out.allowed_commands[fmt::format("plugin:{}|{}", plugin, c)], grant);
        for (const std::string& c : p->second.denied_commands)
            add_grant(out.denied_commands[fmt::format("plugin:{}|{}", plugin, c)], grant);
        // Scopes are appended, so several such permissions of one plugin add up. The scope of a
        // permission that does name commands is not copied here.
        if (p->second.allowed_commands.empty() && p->second.denied_commands.empty()) {
            Scope& scope = out.global_scopes[plugin];
            scope.allow.insert(scope.allow.end(), p->second.scope.allow.begin(), p->second.scope.allow.end());
            scope.deny.insert(scope.deny.end(), p->second.scope.deny.begin(), p->second.scope.deny.end());
        }
    }
}

// The origin is tested before any label, so a page from elsewhere gets nothing even if its window
// is called "main". After that one matching label is enough, of the window or of the web view. A
// grant without patterns matches nobody.
bool grant_matches(const Grant& grant, const Caller& caller) {
    if (grant.context != ExecutionContext::Local || !caller.local_origin) return false;
    for (const std::string& p : grant.window_patterns)
        if (pattern_matches(p, caller.window_label)) return true;
    for (const std::string& p : grant.webview_patterns)
        if (pattern_matches(p, caller.webview_label)) return true;
    return false;
}

}  // namespace

std::expected<Tables, std::string> build_tables() {
    // The pattern is tried once here because pattern_matches treats an unreadable pattern as no
    // match, which would otherwise show up as every command being refused with no hint of the
    // cause.
    if (auto glob = Glob::parse(main_window_pattern); !glob)
        return std::unexpected(
            fmt::format("invalid window pattern `{}`: {}", main_window_pattern, glob.error()));
    Tables tables;
    tables.manifests = build_manifests();
    // The window "main" is granted the default sets of the core groups, the biometric plugin, the
    // dialogs, the opener and the key-value store; nothing of start at login, the log or the updater.
    Grant main;
    // The other fields keep their defaults: local context, no web view patterns and no scope, so
    // the window label alone decides.
    main.window_patterns = {std::string(main_window_pattern)};
    // "core" brings in its nine groups by recursion. A manifest not reached from this list still
    // exists in the tables, but its commands are refused like unknown ones.
    for (const char* set : {"core", "biometry", "dialog", "opener", "store"})
        resolve_default_set(tables.manifests, set, main, tables.resolved);
    return tables;
}

std::expected<Access, std::string> check(const Tables& tables, std::string_view name, const Caller& caller) {
    // An unknown command, a caller without a grant and a denied command all get the same text.
    const auto refused = [&] { return std::unexpected(fmt::format("Command {} not allowed by ACL", name)); };
    const auto allowed = tables.resolved.allowed_commands.find(std::string(name));
    if (allowed == tables.resolved.allowed_commands.end()) return refused();
    Access access;
    // Points at the grants inside the tables rather than copying them.
    for (const Grant& g : allowed->second)
        if (grant_matches(g, caller)) access.grants.push_back(&g);
    if (access.grants.empty()) return refused();
    // Denials are weighed after the grants and win over any number of them, but just for callers
    // that the denying entry itself matches.
    if (const auto denied = tables.resolved.denied_commands.find(std::string(name));
        denied != tables.resolved.denied_commands.end()) {
        for (const Grant& g : denied->second)
            if (grant_matches(g, caller)) return refused();
    }
    // Cutting the prefix off unchecked relies on the name having been found above, since substr
    // throws when the start lies past the end. "plugin:opener|open_url" becomes "opener|open_url"
    // and then "opener", the key that resolve_default_set used.
    std::string_view plugin = name.substr(plugin_prefix.size());
    plugin = plugin.substr(0, plugin.find('|'));
    if (const auto scope = tables.resolved.global_scopes.find(std::string(plugin));
        scope != tables.resolved.global_scopes.end())
        access.global_scope = &scope->second;
    return access;
}

// The pattern is parsed again on every call. A failure to parse it or to build the set counts as
// no match, not as an error.
bool pattern_matches(std::string_view pattern, std::string_view text) {
    auto glob = Glob::parse(pattern);
    if (!glob) return false;
    auto set = GlobSet::build({*glob});
    return set && set->is_match(text);
}

bool scope_admits(const Scope& scope, std::string_view key, std::string_view value) {
    const auto matches = [&](const nlohmann::json& entry) {
        // find on a value that is not an object gives end() instead of throwing, so it may run
        // before the is_object test. The is_string test must come before get_ref, which throws for
        // another type.
        const auto it = entry.find(std::string(key));
        return entry.is_object() && it != entry.end() && it->is_string() &&
               pattern_matches(it->get_ref<const std::string&>(), value);
    };
    // An empty allow list admits nothing, and one matching deny entry is enough to refuse.
    return std::any_of(scope.allow.begin(), scope.allow.end(), matches) &&
           std::none_of(scope.deny.begin(), scope.deny.end(), matches);
}

}  // namespace shell::acl
