#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/applications/backup/glob_set.hpp"

// The access-control tables built into the program: what the page may invoke of the plugins and of the
// platform's core groups. The program's own commands carry no "plugin:" prefix and never meet them.
namespace shell::acl {

// An allow list and a deny list of values that a plugin's commands are handed when they run.
struct Scope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct Permission {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    Scope scope;
};

struct PermissionSet {
    std::string identifier;  // "default"
    std::vector<std::string>
        permissions;  // own identifiers, or "core:{group}:default" in the "core" manifest
};

// One plugin's or one core group's permissions, keyed by identifier.
struct Manifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission> permissions;
};

// Where a page must come from for a grant to apply. Only pages served from the program's own scheme
// ever receive a grant here.
enum class ExecutionContext { Local, Remote };

struct Grant {
    ExecutionContext context = ExecutionContext::Local;
    std::optional<std::string> remote_url_pattern;  // for a remote context
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    std::optional<std::size_t> scope_id;  // into `command_scopes`
};

// What the window holds once the grants have been resolved.
struct ResolvedAccess {
    std::map<std::string, std::vector<Grant>> allowed_commands;  // full names, "plugin:{plugin}|{command}"
    std::map<std::string, std::vector<Grant>> denied_commands;
    std::map<std::size_t, Scope> command_scopes;
    std::map<std::string, Scope> global_scopes;  // by plugin name
    bool has_app_manifest = false;
};

struct Tables {
    std::map<std::string, Manifest> manifests;  // by plugin or core group name, "core:window" etc.
    ResolvedAccess resolved;
};

// Builds the fixed tables; fails only if a built-in window pattern is not a valid wildcard pattern,
// which ends context creation.
std::expected<Tables, std::string> build_tables();

// Who is calling: the calling window's and web view's labels, and whether the page was served from the
// program's own origin.
struct Caller {
    std::string_view window_label;
    std::string_view webview_label;
    bool local_origin = false;
};

inline constexpr std::string_view plugin_prefix = "plugin:";

inline bool is_plugin_command(std::string_view name) {
    return name.starts_with(plugin_prefix);
}

// The grants that let `caller` run the plugin command `name`, and the plugin's global scope; or the
// refusal "Command {name} not allowed by ACL".
struct Access {
    std::vector<const Grant*> grants;
    const Scope* global_scope = nullptr;  // null when the plugin has none
};
std::expected<Access, std::string> check(const Tables& tables, std::string_view name, const Caller& caller);

// Whether one wildcard pattern ("*" any run of characters, "?" one character) matches the whole text.
bool pattern_matches(std::string_view pattern, std::string_view text);

// Whether a scope admits a value: some allow entry matches and no deny entry does. Entries are objects
// whose member `key` holds a wildcard pattern.
bool scope_admits(const Scope& scope, std::string_view key, std::string_view value);

}  // namespace shell::acl
