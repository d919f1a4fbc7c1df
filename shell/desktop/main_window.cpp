/*
 * Builds the GTK window around a WebKit view that shows the program's page, and joins that page to
 * the command bridge. The constructor sets up the scheme handler, message handler and injected
 * script first and loads the page last. Page files are resolved on a detached worker thread, and
 * their responses are finished on the main loop's thread. A message from the page is checked
 * against the window's token, passed to the bridge and answered once on that same thread, while
 * events travel the other way as scripts run in the view. Links are either followed in place,
 * handed to another program or dropped.
 */
#include "shell/desktop/main_window.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "foundation/encoding/encoding.hpp"
#include "foundation/log/log.hpp"
#include "foundation/random/random.hpp"
#include "shell/desktop/asset_resolver.hpp"
#include "shell/desktop/bridge_message.hpp"
#include "shell/desktop/bridge_script.hpp"
#include "shell/desktop/main_thread.hpp"

namespace shell::desktop {
namespace {

namespace log = foundation::log;
constexpr std::string_view kTarget = "shell::desktop::window";

std::string random_token() {
    std::array<std::uint8_t, 32> bytes{};
    if (auto filled = foundation::random::fill(bytes); !filled) {
        // Without a token no message could be told from a frame's; the page then cannot use the bridge.
        log::error(kTarget, fmt::format("No random token for the bridge: {}", filled.error()));
        // The empty string is the failure signal: the constructor tests for it and then injects no
        // bridge script.
        return {};
    }
    return foundation::encoding::hex_encode(bytes);
}

// The answer's JSON is pasted in as it stands, so it must already be valid JSON. That is why the
// error texts below go through dump() first: the message no becomes "no" in quotes, giving
// {"ok":false,"value":"no"}.
std::string answer_envelope(const models::Answer& answer) {
    return fmt::format("{{\"ok\":{},\"value\":{}}}", answer.ok ? "true" : "false", answer.json);
}

// Takes the text before the first colon, so "mailto:lin" gives "mailto" and a text without a colon
// gives an empty string. Letter case is kept, and callers compare with lower-case names.
std::string scheme_of(std::string_view uri) {
    const auto colon = uri.find(':');
    return colon == std::string_view::npos ? std::string{} : std::string(uri.substr(0, colon));
}

// The slash is part of the test so that a longer host or port that merely begins with the same
// characters as kOrigin does not match.
bool is_own(std::string_view uri) {
    return uri == kOrigin || uri.starts_with(std::string(kOrigin) + "/");
}

// A reply waiting for its command, answered on the main thread.
struct PendingReply {
    // Both pointers are references this object owns; whoever creates it must take a reference for
    // each, since the destructor gives both back.
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    }
    // The page receives the envelope as a JavaScript string, not as an object. Must run on the
    // main loop's thread, because it creates a value in the page's context.
    void answer(const std::string& text) const {
        JSCValue* value = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

}  // namespace

MainWindow::MainWindow(GtkApplication* application, const AppContext& context, Options options)
    : context_(context), options_(std::move(options)), token_(random_token()) {
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", options_.web_data_dir.c_str(),
                                        "base-cache-directory", options_.web_cache_dir.c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // The handler receives a bare pointer to this window, with no destroy notice, so the object
    // must stay at its address while the context can still issue requests.
    webkit_web_context_register_uri_scheme(web_context_, std::string(kScheme).c_str(), &on_scheme_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    // A custom scheme has neither property by default: the first makes WebKit treat its pages as a
    // secure context, the second lets cross-origin requests to it follow the CORS rules.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

    content_ = webkit_user_content_manager_new();
    const std::string handler(kMessageHandler);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler.c_str(),
                                                                           nullptr);
    // The handler's name is the signal's detail, so it must match the registered name exactly. No
    // view exists yet, so no message can slip in between registering and connecting.
    g_signal_connect(content_, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(&on_message), this);
    if (!token_.empty()) {
        const std::string allow = std::string(kOrigin) + "/*";
        const gchar* allow_list[] = {allow.c_str(), nullptr};
        // The token travels inside the script's source. Injecting it into the top frame alone, and
        // just for addresses under kOrigin, keeps it out of embedded frames; injecting at document
        // start makes the bridge available before the page's own scripts run.
        const std::string source =
            bridge_script(token_, {{"password_reset_service", context_.password_reset_service}});
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);
    }

    // The context and the content manager can be given only at construction, hence g_object_new.
    // The new view's reference is floating and is taken over by the window when the view is added
    // to it, so the destructor does not release the view itself.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                         "user-content-manager", content_, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&on_decide_policy), this);

    const WindowConfig& config = context_.window;
    window_ = GTK_WINDOW(gtk_application_window_new(application));
    gtk_window_set_title(window_, config.title.c_str());
    gtk_window_set_default_size(window_, config.width, config.height);
    GdkGeometry limits{};
    limits.min_width = config.min_width;
    limits.min_height = config.min_height;
    // The mask names the minimum size alone, so GTK ignores the zeroed remaining fields of the
    // geometry.
    gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window_, config.resizable);
    gtk_window_set_decorated(window_, config.decorations);
    if (context_.default_icon != nullptr) {
        // g_bytes_new copies the pixels, so the icon does not depend on the context's buffer
        // afterwards. The data must be RGBA with 8 bits a channel and no row padding: kIconSize *
        // 4 bytes a row, kIconSize rows.
        GBytes* pixels = g_bytes_new(context_.default_icon->data(), context_.default_icon->size());
        GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                                    kIconSize * 4);
        gtk_window_set_icon(window_, icon);
        g_object_unref(icon);
        g_bytes_unref(pixels);
    }
    g_signal_connect(window_, "delete-event", G_CALLBACK(&on_delete), nullptr);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    // Loading comes after the handlers, the script and the policy signal are in place, so the
    // first page already passes through all of them.
    webkit_web_view_load_uri(view_, fmt::format("{}/{}", kOrigin, config.page).c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    if (config.focus) gtk_window_present(window_);
}

MainWindow::~MainWindow() {
    // Destroying the window takes the view inside it along, before the references to the content
    // manager and web context that the view used are released.
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
    if (content_ != nullptr) g_object_unref(content_);
    if (web_context_ != nullptr) g_object_unref(web_context_);
}

bool MainWindow::visible() const {
    return gtk_widget_get_visible(GTK_WIDGET(window_));
}

void MainWindow::present() {
    // A closed window is merely hidden, so it has to be shown again before it can be raised.
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
}

gboolean MainWindow::on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    gtk_widget_hide(widget);
    // TRUE stops GTK's default handling, which would destroy the window; the page stays loaded and
    // keeps its state while hidden.
    return TRUE;
}

void MainWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* window = static_cast<MainWindow*>(self);
    // This reference keeps the request alive while the worker runs; both endings on the main
    // thread, error and success, release it. The worker gets copies of the window's fields and
    // does not touch the window itself.
    g_object_ref(request);
    // The module alone is tens of megabytes once decompressed: the work stays off the main thread.
    std::thread([request, assets = window->context_.assets, policy = window->context_.csp,
                 uri = std::string(webkit_uri_scheme_request_get_uri(request))] {
        // The result sits behind a shared pointer because the lambda below is not mutable: its
        // captures are const, yet the body can still be moved out through the pointer.
        auto response = std::make_shared<std::optional<AssetResponse>>(resolve_asset(assets, policy, uri));
        on_main_thread([request, response] {
            if (!*response) {
                GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset to serve");
                webkit_uri_scheme_request_finish_error(request, error);
                g_error_free(error);
                g_object_unref(request);
                return;
            }
            AssetResponse& asset = **response;
            // The size must be read before the next line moves the body away and leaves the vector
            // empty.
            const auto size = static_cast<gint64>(asset.body.size());
            // The vector moves to the heap and is freed with the last reference to the GBytes, so
            // a body of many megabytes reaches the stream without being copied.
            auto* body = new std::vector<std::uint8_t>(std::move(asset.body));
            GBytes* bytes = g_bytes_new_with_free_func(
                body->data(), body->size(),
                [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, body);
            GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
            g_bytes_unref(bytes);
            WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, size);
            webkit_uri_scheme_response_set_status(answer, 200, nullptr);
            webkit_uri_scheme_response_set_content_type(answer, asset.content_type.c_str());
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            soup_message_headers_append(headers, "Content-Type", asset.content_type.c_str());
            if (asset.csp)
                soup_message_headers_append(headers, "Content-Security-Policy", asset.csp->c_str());
            // The response takes ownership of the headers here, which is why they are not released
            // below with the other objects.
            webkit_uri_scheme_response_set_http_headers(answer, headers);
            webkit_uri_scheme_request_finish_with_response(request, answer);
            g_object_unref(answer);
            g_object_unref(stream);
            g_object_unref(request);
        });
    }).detach();
}

gboolean MainWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self) {
    auto* window = static_cast<MainWindow*>(self);
    // The bridge's worker may hold the last copy; the reply and the page's context go back on this thread.
    auto pending = make_main_thread_shared<PendingReply>(
        webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
    gchar* json = jsc_value_to_json(value, 0);
    // This is the address of the view's main page, not of the frame that sent the message; the
    // token check is what tells frames apart.
    const char* page = webkit_web_view_get_uri(window->view_);
    auto message =
        read_bridge_message(json != nullptr ? json : "", page != nullptr ? page : "", window->token_);
    g_free(json);
    if (!message) {
        log::warn(kTarget, message.error());
        pending->answer(answer_envelope({false, nlohmann::json(message.error()).dump()}));
        return TRUE;
    }
    // The page can start calling before the bridge has been attached to the window; such a call
    // gets an error answer at once instead of waiting.
    if (window->bridge_ == nullptr) {
        pending->answer(answer_envelope({false, nlohmann::json("the program is still starting").dump()}));
        return TRUE;
    }
    const std::string& label = window->context_.window.label;
    const acl::Caller caller{label, label, true};
    // Nothing may be thrown out of this callback, and the page gets one answer whatever happens.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // May be called from any thread and more than once. exchange returns the previous value, so
    // the first call gets false and answers, and later ones return early. If invoke answers and
    // then throws, the answer from the catch block is dropped. The envelope is built on the
    // calling thread, while the JavaScript value is made on the main one.
    auto respond = [pending, answered](models::Answer answer) {
        if (answered->exchange(true)) return;
        on_main_thread([pending, text = answer_envelope(answer)] { pending->answer(text); });
    };
    try {
        window->bridge_->invoke(std::move(message->command), dispatcher::Payload(std::move(message->payload)),
                                caller, respond);
    } catch (...) {
        log::error(kTarget, "Bridge call failed");
        try {
            // Building this answer can itself throw, for example when memory runs out, hence the
            // inner try around it.
            respond({false, nlohmann::json("the command could not be taken").dump()});
        } catch (...) {
        }
    }
    // TRUE tells WebKit that the message is handled and that its reply may come later, after this
    // callback has returned.
    return TRUE;
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) {
    // Other decisions, such as those about responses, are left to WebKit's default handling by
    // returning FALSE.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* window = static_cast<MainWindow*>(self);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Own pages and the two blank documents load in place, but not as a new window: a new-window
    // request falls through to the rules below even for an own address.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (is_own(uri) || uri == "about:blank" || uri == "about:srcdoc")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // A web link the user opens apart from the page (a new window, or Control or Shift held) belongs to
    // the browser; everything else is simply not followed.
    const std::string scheme = scheme_of(uri);
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    // Requires a real link click with the primary button, so navigations started by a script and
    // middle clicks do not count.
    const bool clicked =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        webkit_navigation_action_get_mouse_button(action) == 1;
    const bool apart = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                       (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    const bool plain = (modifiers & (GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK)) == 0;
    // With an https link to another site, Control and click hands it to the browser, a bare click
    // in the same window is refused, and Control with Alt is refused too because of the extra
    // modifier.
    if (clicked && apart && plain &&
        (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel")) {
        window->hand_to_browser(uri);
    } else {
        log::debug(kTarget, "Navigation refused", {{"uri", uri}});
    }
    // Reached for handed-over and refused links alike, so the view itself stays on its current
    // page in both cases.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void MainWindow::hand_to_browser(const std::string& uri) {
    std::expected<void, std::string> opened;
    // The prefix covers http and https, which go to the configured opener; the caller lets just
    // mailto and tel through besides, and those go to the desktop's default application. A failure
    // on either path is logged and not reported to the page.
    if (scheme_of(uri).starts_with("http")) {
        opened = options_.opener != nullptr ? options_.opener->open_url(uri)
                                            : std::expected<void, std::string>(std::unexpected("no opener"));
    } else {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
            opened =
                std::unexpected(error != nullptr ? std::string(error->message) : std::string("not opened"));
            if (error != nullptr) g_error_free(error);
        }
    }
    if (!opened) log::warn(kTarget, "Link not opened", {{"reason", opened.error()}});
}

void MainWindow::deliver(const events::Delivery& delivery) {
    // Fields beside the payload join the event record: "{...}" without its braces.
    const std::string beside = delivery.beside.size() > 2
                                   ? "," + delivery.beside.substr(1, delivery.beside.size() - 2)
                                   : std::string();
    // The event name is quoted by dump(), while payload and beside are pasted in and must be JSON
    // already. A beside of {"a":1} adds ,"a":1 to the record, and {} adds nothing. The leading
    // test skips delivery when the page has no bridge object.
    const std::string script = fmt::format(
        "window.{0} && window.{0}._deliver({1}, {{\"event\":{2},\"id\":{3},\"payload\":{4}{5}}});",
        kGlobalName, delivery.handler, nlohmann::json(delivery.event).dump(), delivery.listener_id,
        delivery.payload, beside);
    // Events may come from any thread, so the script is queued for the main loop. The extra
    // reference keeps the view object valid until then, even if the window is destroyed in
    // between.
    on_main_thread([view = WEBKIT_WEB_VIEW(g_object_ref(view_)), script] {
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
        g_object_unref(view);
    });
}

}  // namespace shell::desktop
