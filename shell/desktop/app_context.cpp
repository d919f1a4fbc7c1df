/*
 * Supplies the fixed settings the program starts from and gathers them into one context. The
 * identity, addresses and key come from build macros, and the policy text is formatted from two
 * domain macros. Later changes to the policy go through one helper that rewrites a single
 * directive and copies the others as they are: script hashes enter by it for a page, and a
 * replaced password service enters by it through its origin.
 */
#include "shell/desktop/app_context.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "shell/desktop/icon_drawing.hpp"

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

std::string_view password_reset_service() {
    return QM_PASSWORD_RESET_SERVICE;
}

std::string content_security_policy() {
    return fmt::format(
        "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: blob:; connect-src 'self' http://localhost:* https://*.{} https://*.{}; "
        "font-src 'self' data:",
        QM_AWS_DOMAIN, QM_SERVICE_DOMAIN);
}

namespace {

// `policy` with `extras` appended to its directive `name`.
std::string append_to_directive(std::string_view policy, std::string_view name,
                                const std::vector<std::string>& extras) {
    std::string out;
    // The loop also runs when `at` equals the size, so a policy ending in "; " keeps that ending.
    // After the last directive `at` becomes size + 2, which ends the loop.
    std::size_t at = 0;
    while (at <= policy.size()) {
        std::size_t end = policy.find("; ", at);
        if (end == std::string_view::npos) end = policy.size();
        std::string directive(policy.substr(at, end - at));
        // The space after the name keeps longer names apart: "script-src" does not match
        // "script-src-elem ...". A policy without the directive comes back unchanged, since none
        // is added.
        if (directive == name || directive.starts_with(std::string(name) + " "))
            for (const auto& extra : extras) directive += " " + extra;
        if (!out.empty()) out += "; ";
        out += directive;
        at = end + 2;
    }
    return out;
}

}  // namespace

std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& hashes) {
    return append_to_directive(policy, "script-src", hashes);
}

namespace {

IconRgba draw_icon() {
    // Holds 32 * 32 * 4 = 4096 bytes; the drawing must not yield more, because the copy has no
    // bound of its own.
    IconRgba pixels{};
    const auto drawn = draw_icon_pixels(kIconSize);
    std::copy(drawn.begin(), drawn.end(), pixels.begin());
    return pixels;
}

}  // namespace

const IconRgba& default_window_icon() {
    // Drawn on the first call and kept until the program ends, so contexts can hold a plain
    // pointer to it.
    static const IconRgba icon = draw_icon();
    return icon;
}

std::expected<AppContext, std::string> build_context(AssetSet assets) {
    auto version = updater::Version::parse(kVersion);
    if (!version) return std::unexpected(fmt::format("invalid package version {}", kVersion));
    auto acl = acl::build_tables();
    if (!acl) return std::unexpected(std::move(acl.error()));

    nlohmann::ordered_json plugins;
    // Braced pairs that begin with a string become JSON objects; array() keeps the single endpoint
    // a list.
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
                      .default_icon = &default_window_icon(),
                      .password_reset_service = std::string(password_reset_service())};
}

void use_password_reset_service(AppContext& context, std::string url) {
    // The origin: scheme, host and port, without the path.
    const auto scheme_end = url.find("://");
    const auto path_at = scheme_end == std::string::npos ? std::string::npos : url.find('/', scheme_end + 3);
    // Must come before the move below, which empties `url`. A second call adds another origin and
    // leaves the earlier one in the policy.
    context.csp = append_to_directive(context.csp, "connect-src", {url.substr(0, path_at)});
    context.password_reset_service = std::move(url);
}

}  // namespace shell::desktop
