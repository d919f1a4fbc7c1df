#pragma once

#include "shell/platform/folder_picker.hpp"

// The folder dialog as a GtkFileChooserNative (the desktop portal's dialog where one runs, GTK's own
// otherwise), modal to no window, shown from the GTK main loop of the default main context.
namespace shell::platform {

class GtkFolderPicker final : public FolderPicker {
  public:
    // Safe from any thread; GTK must be initialised and its main loop running.
    void pick_folder(std::function<void(std::optional<std::string>)> done) override;
};

}  // namespace shell::platform
