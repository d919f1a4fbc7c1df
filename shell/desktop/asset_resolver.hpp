#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/desktop/assets.hpp"

// Answers the web view's requests of the program's own scheme from the embedded assets. Every path
// that names no asset ends at the page, so the single-page interface owns its routes.
namespace shell::desktop {

inline constexpr std::string_view kScheme = "quillmere";
inline constexpr std::string_view kOrigin = "quillmere://app";
inline constexpr std::string_view kAssetsTarget = "shell::desktop::assets";

struct AssetResponse {
    std::string key;  // the asset served, "/index.html" for every fallback
    std::vector<std::uint8_t> body;
    std::string content_type;
    std::optional<std::string> csp;  // pages only
};

// The lookup path of a request address: cut at "?" or "#", without the origin (an address of another
// origin gives ""), a trailing "/" dropped, percent-decoded (bad UTF-8 replaced), a leading "/" dropped,
// "" made "index.html".
std::string asset_path(std::string_view url, std::string_view origin = kOrigin);

// The type a file's name says; "application/wasm" for WebAssembly modules.
std::string content_type_for(std::string_view key);

// None only when not even the page can be produced; that failure is logged.
std::optional<AssetResponse> resolve_asset(const AssetSet& assets, std::string_view policy,
                                           std::string_view url, std::string_view origin = kOrigin);

}  // namespace shell::desktop
