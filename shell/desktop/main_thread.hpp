#pragma once

// Work and objects that belong to the thread running the default main loop, where GTK and WebKit live.

#include <glib.h>

#include <memory>
#include <utility>

namespace shell::desktop {

// Queues `work` for the next turn of the default main loop, from any thread. Always queued:
// g_main_context_invoke runs the work on the calling thread whenever nobody holds the loop at that
// moment (between the turns of a loop driven step by step, or once it has ended), which put WebKit
// calls on worker threads.
template <class F>
void on_main_thread(F work) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<F*>(data))();
            return G_SOURCE_REMOVE;
        },
        new F(std::move(work)), [](gpointer data) { delete static_cast<F*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

// A shared object whose last holder may be any thread but which is destroyed on the main loop's thread:
// for objects that hold references into WebKit.
template <class T, class... Args>
std::shared_ptr<T> make_main_thread_shared(Args&&... args) {
    return std::shared_ptr<T>(new T(std::forward<Args>(args)...),
                              [](T* object) { on_main_thread([object] { delete object; }); });
}

}  // namespace shell::desktop
