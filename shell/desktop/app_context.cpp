#include "shell/desktop/app_context.hpp"

#include <fmt/format.h>

#include <cmath>

#ifndef QM_APP_IDENTIFIER
#error "QM_APP_IDENTIFIER is set by the build"
#endif

namespace shell::desktop {

std::string_view app_identifier() {
    return QM_APP_IDENTIFIER;
}
std::string_view default_api_base_url() {
    return QM_DEFAULT_API_BASE_URL;
}
std::string_view updater_endpoint() {
    return QM_UPDATER_ENDPOINT;
}
std::string_view updater_public_key() {
    return QM_UPDATER_PUBKEY;
}

std::string content_security_policy() {
    return fmt::format(
        "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: blob:; connect-src 'self' http://localhost:* https://*.{} https://*.{}; "
        "font-src 'self' data:",
        QM_AWS_DOMAIN, QM_SERVICE_DOMAIN);
}

std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& hashes) {
    std::string out;
    std::size_t at = 0;
    while (at <= policy.size()) {
        std::size_t end = policy.find("; ", at);
        if (end == std::string_view::npos) end = policy.size();
        std::string directive(policy.substr(at, end - at));
        if (directive == "script-src" || directive.starts_with("script-src "))
            for (const auto& hash : hashes) directive += " " + hash;
        if (!out.empty()) out += "; ";
        out += directive;
        at = end + 2;
    }
    return out;
}

namespace {

// A filled disc in the product's colour with a lighter ring, drawn once.
IconRgba draw_icon() {
    IconRgba pixels{};
    const double centre = (kIconSize - 1) / 2.0;
    for (int y = 0; y < kIconSize; ++y) {
        for (int x = 0; x < kIconSize; ++x) {
            const double r = std::hypot(x - centre, y - centre);
            std::uint8_t* p = &pixels[static_cast<std::size_t>((y * kIconSize + x) * 4)];
            if (r > 15.5) continue;  // transparent corners
            const bool ring = r > 12.0 || (r > 5.0 && r < 8.0);
            p[0] = ring ? 0x9a : 0x2b;
            p[1] = ring ? 0xd0 : 0x4c;
            p[2] = ring ? 0xf5 : 0x7e;
            p[3] = 0xff;
        }
    }
    return pixels;
}

}  // namespace

const IconRgba& default_window_icon() {
    static const IconRgba icon = draw_icon();
    return icon;
}

std::expected<AppContext, std::string> build_context(AssetSet assets) {
    auto version = updater::Version::parse(kVersion);
    if (!version) return std::unexpected(fmt::format("invalid package version {}", kVersion));
    auto acl = acl::build_tables();
    if (!acl) return std::unexpected(std::move(acl.error()));

    nlohmann::ordered_json plugins;
    plugins["updater"] = {{"endpoints", nlohmann::ordered_json::array({updater_endpoint()})},
                          {"pubkey", updater_public_key()},
                          {"windows", {{"installMode", "passive"}}}};
    return AppContext{.product_name = std::string(kProductName),
                      .version_text = std::string(kVersion),
                      .identifier = std::string(app_identifier()),
                      .version = std::move(*version),
                      .window = WindowConfig{},
                      .csp = content_security_policy(),
                      .plugins = std::move(plugins),
                      .acl = std::move(*acl),
                      .assets = assets,
                      .default_icon = &default_window_icon()};
}

}  // namespace shell::desktop
