/*
 * Opens items by turning local paths into file URIs and handing them, like web addresses, to GIO's
 * launcher for default applications. Revealing tries a D-Bus call to the file manager first and
 * falls back to that launcher with the parent folder. GIO's errors are copied into strings, so
 * callers never own a GLib object.
 */
#include "shell/platform/gio_opener.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

namespace shell::platform {

namespace {

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct GObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
struct GFreeText {
    void operator()(char* text) const { g_free(text); }
};

// Takes ownership of `error` and copies its message before freeing it; null gives a general text.
std::string take_message(GError* error) {
    std::unique_ptr<GError, GErrorFree> owned(error);
    return owned ? std::string(owned->message) : std::string("unknown error");
}

std::expected<void, std::string> launch_uri(const char* uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) return std::unexpected(take_message(error));
    return {};
}

std::expected<std::string, std::string> file_uri(const std::string& path) {
    std::unique_ptr<GFile, GObjectUnref> file(g_file_new_for_path(path.c_str()));
    std::unique_ptr<char, GFreeText> uri(g_file_get_uri(file.get()));
    if (!uri) return std::unexpected(std::string("the path has no file address"));
    return std::string(uri.get());
}

// Bounds the wait for the ShowItems reply, during which the caller of reveal_path is blocked.
constexpr int kFileManagerTimeoutMs = 5000;

std::expected<void, std::string> show_in_file_manager(const std::string& uri) {
    GError* error = nullptr;
    std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) return std::unexpected(take_message(error));
    // The "^as" format reads strings up to the null entry, so the array must end with one.
    const char* uris[] = {uri.c_str(), nullptr};
    // The call consumes the floating parameters variant, so only the reply needs an unref.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr, &error);
    if (!reply) return std::unexpected(take_message(error));
    g_variant_unref(reply);
    return {};
}

}  // namespace

std::expected<void, std::string> GioOpener::open_path(const std::string& path) {
    if (path.empty()) return std::unexpected(std::string("the path is empty"));
    auto uri = file_uri(path);
    if (!uri) return std::unexpected(uri.error());
    return launch_uri(uri->c_str());
}

std::expected<void, std::string> GioOpener::open_url(const std::string& url) {
    std::unique_ptr<char, GFreeText> scheme(g_uri_parse_scheme(url.c_str()));
    if (!scheme ||
        (g_ascii_strcasecmp(scheme.get(), "https") != 0 && g_ascii_strcasecmp(scheme.get(), "http") != 0)) {
        return std::unexpected(std::string("only http and https addresses are opened"));
    }
    return launch_uri(url.c_str());
}

std::expected<void, std::string> GioOpener::reveal_path(const std::string& path) {
    std::error_code ec;
    // Resolves links and fails for a missing item, so a link reveals its target. The error code
    // overload reports this without throwing.
    const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", path, ec.message()));
    auto uri = file_uri(canonical.string());
    if (!uri) return std::unexpected(uri.error());
    // Any failure, a timeout included, drops its error and moves on to the folder: for /a/b.txt,
    // /a is opened.
    if (show_in_file_manager(*uri)) return {};
    // No file manager on the bus: the folder that holds the item, with the default folder application.
    const std::filesystem::path folder = canonical.has_parent_path() ? canonical.parent_path() : canonical;
    auto folder_uri = file_uri(folder.string());
    if (!folder_uri) return std::unexpected(folder_uri.error());
    return launch_uri(folder_uri->c_str());
}

}  // namespace shell::platform
