#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "shell/tray/tray_icon.hpp"

typedef struct _AppIndicator AppIndicator;

// The tray icon on Linux desktops: an Ayatana AppIndicator (a StatusNotifierItem whose menu the panel
// reads over D-Bus) with a GTK menu built from the shell's TrayMenu.
namespace shell::tray::gtk {

class TrayIndicator final : public TrayIcon, public std::enable_shared_from_this<TrayIndicator> {
  public:
    // Called on the main thread with the id of each chosen entry.
    using OnChosen = std::function<void(std::string_view id)>;

    // `id` names the indicator on the bus; `icon_dir` holds the image file `icon_name`.png. Call on the
    // main thread, after GTK is initialised.
    static std::shared_ptr<TrayIndicator> create(std::string_view id, const std::filesystem::path& icon_dir,
                                                 std::string_view icon_name, OnChosen on_chosen);
    ~TrayIndicator() override;
    TrayIndicator(const TrayIndicator&) = delete;
    TrayIndicator& operator=(const TrayIndicator&) = delete;

    // From any thread: the menu is built and put on the indicator on the main thread (the one that
    // created the indicator), queued to its loop while a caller on another thread waits.
    std::expected<void, std::string> set_menu(const TrayMenu& menu) override;

  private:
    struct Token {};

  public:
    TrayIndicator(Token, AppIndicator* indicator, OnChosen on_chosen);

  private:
    std::expected<void, std::string> apply(const TrayMenu& menu);
    void chosen(const char* id) const;

    AppIndicator* indicator_;
    OnChosen on_chosen_;
    std::thread::id main_thread_;
};

// Writes the RGBA image (`size` pixels square) as `name`.png into a folder of this user's own, and
// answers that folder; the indicator is given its name and the folder, as panels read icons by name.
std::expected<std::filesystem::path, std::string> write_tray_icon(const std::uint8_t* rgba, int size,
                                                                  std::string_view name);

}  // namespace shell::tray::gtk
