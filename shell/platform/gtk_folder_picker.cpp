#include "shell/platform/gtk_folder_picker.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

namespace shell::platform {

namespace {

struct Pending {
    std::function<void(std::optional<std::string>)> done;
    GtkFileChooserNative* dialog = nullptr;
    std::string typed;  // the folder typed into the location entry, when Enter chose it
};

// The answer of a dialog whose folder was typed and chosen with Enter: no answer GTK gives itself.
constexpr gint kTypedFolder = 1;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    std::optional<std::string> chosen;
    if (response == kTypedFolder) {
        chosen = std::move(pending->typed);
    } else if (response == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = std::string(name);
            g_free(name);
        }
    }
    g_object_unref(dialog);
    pending->done(std::move(chosen));
}

// The folder that the location entry's text names, when it exists: a full path, one under the home
// folder ("~/…"), or one below the folder the dialog shows; made canonical without resolving links.
std::optional<std::string> existing_folder(GtkFileChooser* chooser, const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::string path = text;
    if (path == "~" || path.starts_with("~/")) path = std::string(g_get_home_dir()) + path.substr(1);
    char* here = path.starts_with("/") ? nullptr : gtk_file_chooser_get_current_folder(chooser);
    if (!path.starts_with("/") && here == nullptr) return std::nullopt;
    char* canonical = g_canonicalize_filename(path.c_str(), here);
    g_free(here);
    std::optional<std::string> folder;
    if (g_file_test(canonical, G_FILE_TEST_IS_DIR)) folder = std::string(canonical);
    g_free(canonical);
    return folder;
}

// Enter in the location entry chooses the folder typed there. GTK's own handling answers nothing for a
// typed folder that has folders in it: Enter puts the common start of their names after the path instead
// (a second Enter then makes a folder of that half name and answers it). The completion's offer, selected
// text after what was typed, is taken when the whole text names an existing folder (the end of a name
// begun), else left out. A text that names no existing folder is left to GTK.
gboolean on_key_press(GtkWidget* window, GdkEventKey* key, gpointer data) {
    if (key->keyval != GDK_KEY_Return && key->keyval != GDK_KEY_KP_Enter && key->keyval != GDK_KEY_ISO_Enter)
        return FALSE;
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
    if (!GTK_IS_ENTRY(focus) || !gtk_widget_is_ancestor(focus, window)) return FALSE;
    auto* chooser = GTK_FILE_CHOOSER(window);
    const std::string text = gtk_entry_get_text(GTK_ENTRY(focus));
    auto folder = existing_folder(chooser, text);
    gint start = 0, end = 0;
    if (!folder && gtk_editable_get_selection_bounds(GTK_EDITABLE(focus), &start, &end) &&
        end == gtk_entry_get_text_length(GTK_ENTRY(focus))) {
        char* typed = gtk_editable_get_chars(GTK_EDITABLE(focus), 0, start);
        folder = existing_folder(chooser, typed);
        g_free(typed);
    }
    if (!folder) return FALSE;
    static_cast<Pending*>(data)->typed = std::move(*folder);
    gtk_dialog_response(GTK_DIALOG(window), kTypedFolder);
    return TRUE;
}

// GTK's own dialog behind the native one, when no portal shows it: shown by now, and new each time.
void choose_typed_folders(Pending* pending) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it != nullptr; it = it->next) {
        if (!GTK_IS_FILE_CHOOSER_DIALOG(it->data) || !gtk_widget_get_visible(GTK_WIDGET(it->data)) ||
            g_object_get_data(G_OBJECT(it->data), "qm-typed-folder") != nullptr)
            continue;
        g_object_set_data(G_OBJECT(it->data), "qm-typed-folder", pending);
        g_signal_connect(it->data, "key-press-event", G_CALLBACK(on_key_press), pending);
    }
    g_list_free(windows);
}

gboolean show_dialog(gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    // The dialog's own defaults: it says what is chosen and starts in the home folder (GTK's own would
    // be the program's name and the recent files).
    pending->dialog = gtk_file_chooser_native_new("Choose a folder", nullptr,
                                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", nullptr);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(pending->dialog), g_get_home_dir());
    g_signal_connect(pending->dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->dialog));
    choose_typed_folders(pending);
    return G_SOURCE_REMOVE;
}

}  // namespace

void GtkFolderPicker::pick_folder(std::function<void(std::optional<std::string>)> done) {
    auto* pending = new Pending{std::move(done), nullptr, {}};
    // Queued, never run here: g_main_context_invoke would run it on this thread when the loop is idle.
    g_idle_add(show_dialog, pending);
}

}  // namespace shell::platform
