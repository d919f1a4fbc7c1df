#pragma once

#include <functional>
#include <optional>
#include <string>

// The native folder dialog.
namespace shell::platform {

class FolderPicker {
  public:
    virtual ~FolderPicker() = default;
    // Shows the dialog away from the calling thread and returns at once. `done` is called once, with the
    // chosen folder's path or with none when the dialog was dismissed; an implementation that cannot show
    // the dialog drops `done` without calling it.
    virtual void pick_folder(std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace shell::platform
