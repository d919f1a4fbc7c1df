#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/acl/acl_tables.hpp"
#include "shell/desktop/assets.hpp"
#include "shell/updater/version.hpp"

// The program's fixed configuration, built once at start into one read-only context: identity, the
// window "main", the content security policy, the updater's settings, the access-control tables, the
// embedded assets and the default window icon.
namespace shell::desktop {

inline constexpr std::string_view kProductName = "QuillMere";
inline constexpr std::string_view kVersion = "0.6.0";
inline constexpr std::string_view kMainWindow = "main";

// Build settings (CMake cache entries of shell/desktop).
std::string_view app_identifier();
std::string_view default_api_base_url();
std::string_view updater_endpoint();
std::string_view updater_public_key();
// Where the page itself sends a forgotten-password request; it does not follow API_BASE_URL.
std::string_view password_reset_service();

// The built policy: six directives in their fixed order, without the pages' script hashes.
std::string content_security_policy();
// `policy` with `hashes` appended to its "script-src" directive.
std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& hashes);

struct WindowConfig {
    std::string label{kMainWindow};
    std::string title{kProductName};
    std::string page = "index.html";
    int width = 1280, height = 800;
    int min_width = 960, min_height = 600;
    bool resizable = true, visible = true, focus = true, decorations = true;
};

inline constexpr int kIconSize = 32;
using IconRgba = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

struct AppContext {
    std::string product_name;
    std::string version_text;
    std::string identifier;
    updater::Version version;
    WindowConfig window;
    std::string csp;
    nlohmann::ordered_json plugins;  // {"updater": {...}}
    acl::Tables acl;
    AssetSet assets;
    const IconRgba* default_icon = nullptr;
    std::string password_reset_service;  // handed to the page; its origin is in connect-src
};

// The default window icon, also the tray's: 32 by 32 RGBA.
const IconRgba& default_window_icon();

// Fails only when the version or a built-in window pattern does not parse.
std::expected<AppContext, std::string> build_context(AssetSet assets);

// Points the page's forgotten-password request at `url` ("scheme://host[:port]/"), and lets the
// policy's connect-src reach that origin.
void use_password_reset_service(AppContext& context, std::string url);

}  // namespace shell::desktop
