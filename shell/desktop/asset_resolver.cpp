/*
 * Turns a request address into a lookup path and tries up to four asset keys for it, ending at the
 * index page. The first key that yields bytes decides the content type and whether a policy goes
 * with the answer. Each miss is logged with the candidate tried next.
 */
#include "shell/desktop/asset_resolver.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "foundation/log/log.hpp"
#include "foundation/url/form.hpp"
#include "shell/desktop/app_context.hpp"

namespace shell::desktop {

std::string asset_path(std::string_view url, std::string_view origin) {
    // Cut before decoding, so an encoded "%3F" stays part of the path instead of starting a query.
    if (const auto cut = url.find_first_of("?#"); cut != std::string_view::npos) url = url.substr(0, cut);
    std::string_view path = url.starts_with(origin) ? url.substr(origin.size()) : std::string_view{};
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = foundation::url::percent_decode_lossy(path, false);
    if (decoded.starts_with('/')) decoded.erase(0, 1);
    if (decoded.empty()) decoded = "index.html";
    return decoded;
}

std::string content_type_for(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".wasm", "application/wasm"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain"},
    }};
    // The dot in each suffix makes the order irrelevant: "a.mjs" does not end in ".js", nor
    // "a.woff2" in ".woff". Matching is case-sensitive.
    for (const auto& [suffix, type] : kTypes)
        if (key.ends_with(suffix)) return std::string(type);
    return "application/octet-stream";
}

std::optional<AssetResponse> resolve_asset(const AssetSet& assets, std::string_view policy,
                                           std::string_view url, std::string_view origin) {
    const std::string path = asset_path(url, origin);
    // For "settings" these are "settings", "settings.html", "settings/index.html" and
    // "index.html".
    const std::array<std::string, 4> candidates{path, path + ".html", path + "/index.html", "index.html"};
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::string key = "/" + candidates[i];
        // An asset whose stream does not decompress counts as a miss too, and the next candidate
        // is tried.
        if (auto body = assets.get(key)) {
            AssetResponse response{key, std::move(*body), content_type_for(key), std::nullopt};
            // The hashes belong to the key served, not the path asked for, so a fallback carries
            // the index page's hashes.
            if (key.ends_with(".html")) response.csp = policy_with_hashes(policy, assets.csp_hashes(key));
            return response;
        }
        if (i + 1 < candidates.size())
            foundation::log::debug(
                kAssetsTarget, fmt::format("Asset `{}` not found; fallback to {}", path, candidates[i + 1]));
    }
    foundation::log::error(kAssetsTarget,
                           fmt::format("Asset `{}` not found and no page to fall back to", path));
    return std::nullopt;
}

}  // namespace shell::desktop
