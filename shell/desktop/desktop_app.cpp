/*
 * Ties the parts of the desktop program to the life of one GTK application. The constructor only
 * connects signals; run() or start() then registers the application, and in the primary instance
 * that leads to startup(), which builds the window, event hub, setup result, handle, dispatcher
 * and bridge, each from those before it. A failed setup leaves its message in failure_, which
 * run() and start() turn into their results. The destructor takes the bridge and dispatcher down
 * before the window.
 */
#include "shell/desktop/desktop_app.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "foundation/log/log.hpp"
#include "shell/desktop/main_thread.hpp"
#include "shell/desktop/startup.hpp"

namespace shell::desktop {
namespace {

constexpr std::string_view kTarget = "shell::desktop";

// Empty only when no HTTP client could be created. Otherwise it holds whatever Updater::create
// returned, so a failure there travels on inside the result and does not stop the program.
std::optional<updater::UpdaterResult<updater::Updater>> make_updater(const AppContext& context,
                                                                     const std::filesystem::path& program) {
    auto client = foundation::http::Client::create();
    if (!client) return std::nullopt;
    updater::UpdaterSettings settings;
    settings.endpoint = std::string(updater_endpoint());
    settings.public_key_base64 = std::string(updater_public_key());
    settings.current_version = context.version_text;
    settings.installed_executable = program;
    return updater::Updater::create(std::move(settings), std::move(*client));
}

}  // namespace

// Members are initialised in the order the class declares them, so context_ and program_ are ready
// for the later ones. Those must read the members, as the parameters have been moved from.
DesktopApp::DesktopApp(AppContext context, foundation::url::Url base_url, std::filesystem::path program)
    : context_(std::move(context)),
      base_url_(std::move(base_url)),
      program_(std::move(program)),
      application_(gtk_application_new(context_.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS)),
      updater_(make_updater(context_, program_)),
      start_at_login_(context_.identifier, context_.product_name, program_),
      stores_(app_data_directory(context_.identifier)) {
    g_signal_connect(application_, "startup", G_CALLBACK(&on_startup), this);
    g_signal_connect(application_, "activate", G_CALLBACK(&on_activate), this);
}

DesktopApp::~DesktopApp() {
    bridge_.reset();
    dispatcher_.reset();
    // There is no window if startup() never ran, as in a second launch. Otherwise its pointer to
    // the bridge is cleared before the window itself is destroyed.
    if (window_) window_->set_bridge(nullptr);
    window_.reset();
    g_object_unref(application_);
}

int DesktopApp::run() {
    const int status = g_application_run(G_APPLICATION(application_), 0, nullptr);
    // A setup failure ends the loop through g_application_quit, so the loop's own status would not
    // show it.
    return failure_ ? 101 : status;
}

// Registering emits "startup" in the primary instance, so startup() has finished when the call
// returns. In a second instance registration also succeeds, but the activation goes to the first
// one; failure_ stays empty and the remote check makes the result false.
bool DesktopApp::start() {
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(application_), nullptr, &error)) {
        if (error != nullptr) {
            failure_ = error->message;
            g_error_free(error);
        }
        return false;
    }
    g_application_activate(G_APPLICATION(application_));
    return !failure_ && !g_application_get_is_remote(G_APPLICATION(application_));
}

void DesktopApp::on_startup(GApplication*, gpointer self) {
    static_cast<DesktopApp*>(self)->startup();
}

// Re-activation, a second launch included: shows the window "main" when no window is visible.
void DesktopApp::on_activate(GApplication*, gpointer self) {
    auto* app = static_cast<DesktopApp*>(self);
    // The first launch's own activation comes through here too. A window already visible is left
    // as it is.
    if (app->window_ && !app->window_->visible()) app->window_->present();
}

// Runs once, in the primary instance only: it uses up base_url_, which the setup step takes over.
void DesktopApp::startup() {
    // Tray-resident: the program lives on with its window hidden, until Quit.
    g_application_hold(G_APPLICATION(application_));

    const std::filesystem::path own_data = stores_.directory();
    const std::filesystem::path cache =
        xdg_base_dir("XDG_CACHE_HOME", ".cache").value_or(".") / context_.identifier / "webview";
    // The opener is read here and the folder picker further down, which is why replacements must
    // be set before start().
    window_ = std::make_unique<MainWindow>(application_, context_,
                                           MainWindow::Options{own_data / "webview", cache, opener_in_use_});
    events_.emplace(*window_);

    SetupPlatform platform{.start_at_login = start_at_login_,
                           .events = *events_,
                           .icon = *context_.default_icon,
                           .show_main_window = [this] { show_main_window(); },
                           .quit = [this] { quit(); }};
    auto outcome =
        setup_app(std::move(*base_url_), data_directory(std::getenv("QUILLMERE_DATA_DIR")), platform);
    base_url_.reset();
    if (!outcome) {
        // Quitting ignores the hold taken above. The early return leaves the handle, dispatcher
        // and bridge unbuilt, and the message kept here makes run() return 101.
        failure_ = std::move(outcome.error());
        std::fputs((*failure_ + "\n").c_str(), stderr);
        g_application_quit(G_APPLICATION(application_));
        return;
    }
    // Kept as a member because the services and the dispatcher below get plain pointers to its
    // tray and app.
    setup_ = std::move(*outcome);

    DesktopServices services{.opener = opener_in_use_,
                             .folder_picker = folder_picker_in_use_,
                             .standard_dirs = &standard_dirs_,
                             .start_at_login = &start_at_login_,
                             .stores = &stores_,
                             .tray = setup_->tray.get(),
                             .updater = updater_ ? &*updater_ : nullptr,
                             .restarter = &restarter_,
                             .show_main_window = [this] { show_main_window(); },
                             .keychain = &keychain_,
                             .cloud_drives = cloud_drives_};
    handle_.emplace(*events_, std::move(services));
    dispatcher_.emplace(table_, tasks_, setup_->app.get(), *handle_);
    bridge_.emplace(context_.acl, *dispatcher_, *events_);
    // Connected last, so that no message from the page meets a half-built chain.
    window_->set_bridge(&*bridge_);
    foundation::log::info(kTarget, "QuillMere started", {{"version", context_.version_text}});
}

void DesktopApp::show_main_window() {
    // The window is looked up inside the task, so window_ is read on the main thread even when the
    // caller is on another.
    on_main_thread([this] {
        if (window_) window_->present();
    });
}

void DesktopApp::quit() {
    g_application_quit(G_APPLICATION(application_));
}

}  // namespace shell::desktop
