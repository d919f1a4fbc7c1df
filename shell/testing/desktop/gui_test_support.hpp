#pragma once

// What the tests of the window "main" share: running the GTK main loop until something holds, reading a
// value out of the page, a picture of the window for the record, and every XDG folder in a temporary
// directory. Header-only; for the gui test programs.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

namespace shell::desktop::gui_test {

// Runs the default main context until `done` holds; false when `timeout_ms` passed first.
inline bool pump_until(const std::function<bool()>& done, int timeout_ms = 15000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The value of a page expression, through JSON; null when it throws or gives no answer in time.
inline nlohmann::json page_value(WebKitWebView* view, const std::string& expression, int timeout_ms = 15000) {
    struct Result {
        bool done = false;
        std::string text = "null";
    };
    // Shared with the callback, which may come after a time-out.
    auto result = std::make_shared<Result>();
    const std::string script =
        "JSON.stringify((() => { try { return " + expression + "; } catch (e) { return null; } })() ?? null)";
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::shared_ptr<Result>> out(static_cast<std::shared_ptr<Result>*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
            if (value != nullptr) {
                gchar* text = jsc_value_to_string(value);
                (*out)->text = text;
                g_free(text);
                g_object_unref(value);
            }
            if (error != nullptr) g_error_free(error);
            (*out)->done = true;
        },
        new std::shared_ptr<Result>(result));
    if (!pump_until([&] { return result->done; }, timeout_ms)) return nullptr;
    nlohmann::json value = nlohmann::json::parse(result->text, nullptr, false);
    return value.is_discarded() ? nlohmann::json() : value;
}

// Writes what the web view shows of the window (or, with REGION_FULL_DOCUMENT, the whole page) to a PNG
// file, making its folder; false when no picture came or it could not be written.
inline bool save_snapshot(WebKitWebView* view, const std::filesystem::path& png,
                          WebKitSnapshotRegion region = WEBKIT_SNAPSHOT_REGION_VISIBLE) {
    struct Shot {
        bool done = false;
        cairo_surface_t* surface = nullptr;
        ~Shot() {
            if (surface != nullptr) cairo_surface_destroy(surface);
        }
    };
    auto shot = std::make_shared<Shot>();
    webkit_web_view_get_snapshot(
        view, region, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::shared_ptr<Shot>> out(static_cast<std::shared_ptr<Shot>*>(data));
            (*out)->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
            (*out)->done = true;
        },
        new std::shared_ptr<Shot>(shot));
    if (!pump_until([&] { return shot->done; }) || shot->surface == nullptr) return false;
    std::error_code ec;
    std::filesystem::create_directories(png.parent_path(), ec);
    return cairo_surface_write_to_png(shot->surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
}

// Every XDG folder and the backup data folder in a temporary directory of their own, for the life of
// the object; no desktop portal, so that dialogs and files stay in this process's session.
struct TempDesktopFolders {
    std::filesystem::path root;
    bool kept = false;
    TempDesktopFolders() {
        char name[] = "/tmp/qm-desktop-gui-XXXXXX";
        use(::mkdtemp(name));
    }
    // The folders below `kept_root`, which someone else made and removes: a computer that outlives this
    // process.
    explicit TempDesktopFolders(std::filesystem::path kept_root) : kept(true) { use(std::move(kept_root)); }
    ~TempDesktopFolders() {
        if (kept) return;
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    TempDesktopFolders(const TempDesktopFolders&) = delete;
    TempDesktopFolders& operator=(const TempDesktopFolders&) = delete;

  private:
    void use(std::filesystem::path folder) {
        root = std::move(folder);
        for (const auto& [variable, folder] : {std::pair{"XDG_DATA_HOME", "data"},
                                               {"XDG_STATE_HOME", "state"},
                                               {"XDG_CACHE_HOME", "cache"},
                                               {"XDG_CONFIG_HOME", "config"},
                                               {"QUILLMERE_DATA_DIR", "backup-data"}}) {
            std::filesystem::create_directories(root / folder);
            ::setenv(variable, (root / folder).c_str(), 1);
        }
        ::setenv("GTK_USE_PORTAL", "0", 1);
    }
};

}  // namespace shell::desktop::gui_test
