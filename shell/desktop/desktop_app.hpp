#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "foundation/url/url.hpp"
#include "shell/app_handle.hpp"
#include "shell/desktop/app_context.hpp"
#include "shell/desktop/main_window.hpp"
#include "shell/desktop/setup.hpp"
#include "shell/dispatcher/command_table.hpp"
#include "shell/dispatcher/command_tasks.hpp"
#include "shell/dispatcher/dispatcher.hpp"
#include "shell/dispatcher/ipc_bridge.hpp"
#include "shell/platform/gio_opener.hpp"
#include "shell/platform/gtk_folder_picker.hpp"
#include "shell/platform/secret_service_keychain.hpp"
#include "shell/store/key_value_store.hpp"
#include "shell/updater/restart.hpp"
#include "shell/updater/updater.hpp"
#include "shell/xdg/xdg_autostart.hpp"
#include "shell/xdg/xdg_standard_dirs.hpp"

// The desktop application: one instance per user session (a second launch only re-activates the
// first), the window "main", the setup step, and the bridge from the page to the dispatcher.
namespace shell::desktop {

class DesktopApp {
  public:
    DesktopApp(AppContext context, foundation::url::Url base_url, std::filesystem::path program);
    ~DesktopApp();
    DesktopApp(const DesktopApp&) = delete;
    DesktopApp& operator=(const DesktopApp&) = delete;

    // Runs the event loop until Quit; the process's exit status (101 when the setup step stopped it).
    int run();
    // For tests that drive the main loop themselves: registers the application (setting up the primary
    // instance) and activates it. False when another instance is primary or the setup step failed.
    bool start();
    // For tests: the folder dialog answered by `picker`, which outlives the application; before start().
    void use_folder_picker(platform::FolderPicker& picker) { folder_picker_in_use_ = &picker; }
    // For tests: the browser played by `opener`, which outlives the application, and the cloud drives'
    // sign-in and services at stand-ins; before start(). The program itself always uses the providers'.
    void use_opener(platform::Opener& opener) { opener_in_use_ = &opener; }
    void use_cloud_drives(CloudDriveSettings drives) { cloud_drives_ = std::move(drives); }
    // For tests: the command table, to point a command's body at a stand-in; before start().
    dispatcher::CommandTable& command_table() { return table_; }

    // Main thread.
    MainWindow* main_window() { return window_.get(); }
    // The message the setup step stopped with.
    const std::optional<std::string>& failure() const { return failure_; }
    state::AppState* app_state() { return setup_ ? setup_->app.get() : nullptr; }
    events::EventHub* events() { return events_ ? &*events_ : nullptr; }

    // From any thread.
    void show_main_window();
    // Main thread.
    void quit();

  private:
    static void on_startup(GApplication*, gpointer self);
    static void on_activate(GApplication*, gpointer self);
    void startup();

    AppContext context_;
    std::optional<foundation::url::Url> base_url_;  // until the setup step takes it
    std::filesystem::path program_;
    GtkApplication* application_ = nullptr;
    std::optional<std::string> failure_;

    // The platform's services, in the order the program sets them up.
    std::optional<updater::UpdaterResult<updater::Updater>> updater_;
    xdg::XdgAutostart start_at_login_;
    platform::GioOpener opener_;
    platform::Opener* opener_in_use_ = &opener_;
    CloudDriveSettings cloud_drives_;
    platform::GtkFolderPicker folder_picker_;
    platform::FolderPicker* folder_picker_in_use_ = &folder_picker_;
    platform::SecretServiceKeychain keychain_;
    store::Stores stores_;
    xdg::XdgStandardDirs standard_dirs_;
    updater::ExecRestarter restarter_;

    std::unique_ptr<MainWindow> window_;
    std::optional<events::EventHub> events_;
    std::optional<SetupOutcome> setup_;
    std::optional<AppHandle> handle_;
    dispatcher::CommandTable table_ = dispatcher::CommandTable::program();
    dispatcher::ThreadTasks tasks_;
    std::optional<dispatcher::Dispatcher> dispatcher_;
    std::optional<dispatcher::IpcBridge> bridge_;
};

}  // namespace shell::desktop
