#pragma once

// GTK's folder dialog driven from the keyboard, as a person drives it: Ctrl-L opens the location entry, the
// path is put in (as pasted), Enter chooses. The keys go through
// GTK's own event dispatch to the dialog's focus, so no window manager or pointer is involved. Header-only;
// for the gui test programs.
#include <gtk/gtk.h>

#include <string>

namespace shell::gui_keys {

// The folder dialog on screen, or null.
inline GtkWidget* shown_folder_dialog() {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* it = windows; it != nullptr; it = it->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
            found = GTK_WIDGET(it->data);
    }
    g_list_free(windows);
    return found;
}

// A key pressed and let go in `window`, then what it set off handled.
inline void press_key(GtkWidget* window, guint keyval, guint state = 0) {
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
    for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = keyval;
        event->key.state = state;
        if (count > 0) {
            event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
            event->key.group = static_cast<guint8>(keys[0].group);
        }
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        gtk_main_do_event(event);
        gdk_event_free(event);
        while (gtk_events_pending()) gtk_main_iteration();
    }
    g_free(keys);
}

// Ctrl-L and the path put in whole. Keys sent one by one race GTK's completion, which on a busy machine
// puts its offer between them and garbles the path (a folder that does not exist, and a modal error).
inline void type_location(GtkWidget* dialog, const std::string& typed) {
    press_key(dialog, GDK_KEY_l, GDK_CONTROL_MASK);
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
    if (!GTK_IS_ENTRY(focus)) return;
    gtk_entry_set_text(GTK_ENTRY(focus), typed.c_str());
    gtk_editable_set_position(GTK_EDITABLE(focus), -1);
    while (gtk_events_pending()) gtk_main_iteration();
}

// What the location entry holds, for the record of a failed step.
inline std::string typed_location(GtkWidget* dialog) {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
    return GTK_IS_ENTRY(focus) ? gtk_entry_get_text(GTK_ENTRY(focus)) : "(no entry has the focus)";
}

}  // namespace shell::gui_keys
