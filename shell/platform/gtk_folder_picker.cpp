#include "shell/platform/gtk_folder_picker.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace shell::platform {

namespace {

struct Pending {
    std::function<void(std::optional<std::string>)> done;
    GtkFileChooserNative* dialog = nullptr;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = std::string(name);
            g_free(name);
        }
    }
    g_object_unref(dialog);
    pending->done(std::move(chosen));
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
    return G_SOURCE_REMOVE;
}

}  // namespace

void GtkFolderPicker::pick_folder(std::function<void(std::optional<std::string>)> done) {
    auto* pending = new Pending{std::move(done), nullptr};
    // Queued, never run here: g_main_context_invoke would run it on this thread when the loop is idle.
    g_idle_add(show_dialog, pending);
}

}  // namespace shell::platform
