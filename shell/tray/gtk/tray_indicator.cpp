#include "shell/tray/gtk/tray_indicator.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "shell/desktop/main_thread.hpp"

namespace shell::tray::gtk {
namespace {

constexpr const char* kIdKey = "qm-tray-id";
// How long a task waits for the main loop to take a menu; past it the main loop is gone or stuck.
constexpr auto kMainThreadWait = std::chrono::seconds(10);

// One menu on its way to the main thread.
struct MenuJob {
    std::weak_ptr<TrayIndicator> indicator;
    TrayMenu menu;
    std::promise<std::expected<void, std::string>> done;
};

// With no panel on the bus the indicator falls back, after a short timer, to a GtkStatusIcon, and the
// library then looks for its icon folder in the default icon theme's search path with a loop that reads
// past the end of that list whenever the folder is not in it (libayatana-appindicator 0.5.92,
// status_icon_changes: `i < n || path[i] == NULL`, so it goes on for as long as it reads nulls); where
// the list is followed by never-used, zeroed heap, as often under AddressSanitizer, it runs into unmapped
// memory. With the folder already in the list the loop stops on it, in bounds, and the fallback icon is
// found by name there as well.
void put_in_icon_search_path(const std::string& dir) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (!theme) return;
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    bool present = false;
    for (gint i = 0; i < count && !present; ++i) present = g_strcmp0(paths[i], dir.c_str()) == 0;
    g_strfreev(paths);
    if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

}  // namespace

std::shared_ptr<TrayIndicator> TrayIndicator::create(std::string_view id,
                                                     const std::filesystem::path& icon_dir,
                                                     std::string_view icon_name, OnChosen on_chosen) {
    const std::string id_text(id), name_text(icon_name), dir_text = icon_dir.string();
    put_in_icon_search_path(dir_text);
    AppIndicator* indicator = app_indicator_new_with_path(
        id_text.c_str(), name_text.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir_text.c_str());
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::make_shared<TrayIndicator>(Token{}, indicator, std::move(on_chosen));
}

TrayIndicator::TrayIndicator(Token, AppIndicator* indicator, OnChosen on_chosen)
    : indicator_(indicator), on_chosen_(std::move(on_chosen)), main_thread_(std::this_thread::get_id()) {}

TrayIndicator::~TrayIndicator() {
    g_object_unref(indicator_);
}

std::expected<void, std::string> TrayIndicator::set_menu(const TrayMenu& menu) {
    if (std::this_thread::get_id() == main_thread_) return apply(menu);
    auto job = std::make_shared<MenuJob>();
    job->indicator = weak_from_this();
    job->menu = menu;
    auto answer = job->done.get_future();
    desktop::on_main_thread([job] {
        if (auto indicator = job->indicator.lock())
            job->done.set_value(indicator->apply(job->menu));
        else
            job->done.set_value(std::unexpected("The tray icon is gone"));
    });
    if (answer.wait_for(kMainThreadWait) != std::future_status::ready)
        return std::unexpected("The desktop did not take the tray menu in time");
    return answer.get();
}

std::expected<void, std::string> TrayIndicator::apply(const TrayMenu& menu) {
    GtkWidget* gtk_menu = gtk_menu_new();
    for (const TrayMenuItem& item : menu) {
        GtkWidget* widget = nullptr;
        switch (item.kind) {
            case TrayMenuItem::Kind::Separator:
                widget = gtk_separator_menu_item_new();
                break;
            case TrayMenuItem::Kind::Check:
                widget = gtk_check_menu_item_new_with_label(item.text.c_str());
                // Ticked before the handler is connected: setting the tick activates the entry.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
                break;
            case TrayMenuItem::Kind::Normal:
                widget = gtk_menu_item_new_with_label(item.text.c_str());
                break;
        }
        if (!widget) {
            g_object_ref_sink(gtk_menu);
            g_object_unref(gtk_menu);
            return std::unexpected(fmt::format("Cannot create the tray menu entry `{}`", item.id));
        }
        if (item.kind != TrayMenuItem::Kind::Separator) {
            gtk_widget_set_sensitive(widget, item.enabled);
            g_object_set_data_full(G_OBJECT(widget), kIdKey, g_strdup(item.id.c_str()), g_free);
            g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* entry, gpointer self) {
                                 static_cast<const TrayIndicator*>(self)->chosen(
                                     static_cast<const char*>(g_object_get_data(G_OBJECT(entry), kIdKey)));
                             }),
                             this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), widget);
    }
    gtk_widget_show_all(gtk_menu);
    // The indicator takes the menu over and lets go of the previous one.
    app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu));
    return {};
}

void TrayIndicator::chosen(const char* id) const {
    if (id && on_chosen_) on_chosen_(id);
}

std::expected<std::filesystem::path, std::string> write_tray_icon(const std::uint8_t* rgba, int size,
                                                                  std::string_view name) {
    // The user's runtime folder (or cache folder) is the user's own; the icon gets a folder of its own
    // inside it, refused if something else already stands there.
    const std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / "quillmere-tray";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("Cannot create {}: {}", dir.string(), std::strerror(errno)));
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return std::unexpected(fmt::format("{} is not a folder of this user", dir.string()));

    GBytes* pixels = g_bytes_new(rgba, static_cast<gsize>(size) * static_cast<gsize>(size) * 4);
    GdkPixbuf* image = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
    g_bytes_unref(pixels);
    const std::string file = (dir / (std::string(name) + ".png")).string();
    GError* error = nullptr;
    const gboolean saved = gdk_pixbuf_save(image, file.c_str(), "png", &error, nullptr);
    g_object_unref(image);
    if (!saved) {
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected(fmt::format("Cannot write the tray icon: {}", text));
    }
    return dir;
}

}  // namespace shell::tray::gtk
