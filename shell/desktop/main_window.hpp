#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/desktop/app_context.hpp"
#include "shell/dispatcher/ipc_bridge.hpp"
#include "shell/events/event_hub.hpp"
#include "shell/platform/opener.hpp"

// The window "main": a web view showing the embedded interface from the program's own scheme, with the
// bridge offered to that page's top frame. Closing it hides it. Every other navigation is refused; web
// links the user opens in a new window go to the desktop's browser. Lives as long as the application.
namespace shell::desktop {

class MainWindow final : public events::EventTarget {
  public:
    struct Options {
        std::filesystem::path web_data_dir;  // the page's local storage, kept across runs
        std::filesystem::path web_cache_dir;
        platform::Opener* opener = nullptr;  // for links meant for the browser
    };

    // Creates, loads and shows the window on the main thread.
    MainWindow(GtkApplication* application, const AppContext& context, Options options);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Messages answer a refusal until the bridge is set; main thread.
    void set_bridge(dispatcher::IpcBridge* bridge) { bridge_ = bridge; }
    // For tests: links meant for the browser go to `opener` from now on; the one before is answered.
    platform::Opener* use_opener(platform::Opener* opener) { return std::exchange(options_.opener, opener); }

    GtkWindow* window() const { return window_; }
    WebKitWebView* web_view() const { return view_; }
    bool visible() const;
    // Shows the window with its state and gives it the focus; main thread.
    void present();

    // From any thread.
    void deliver(const events::Delivery& delivery) override;

  private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer);

    void hand_to_browser(const std::string& uri);

    const AppContext& context_;
    Options options_;
    std::string token_;
    dispatcher::IpcBridge* bridge_ = nullptr;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
};

}  // namespace shell::desktop
