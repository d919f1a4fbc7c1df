#pragma once

#include "shell/events/event_hub.hpp"

namespace shell {

// The running application as command bodies reach it: events to the interface and, as the desktop
// side grows, the window, the tray and the plugins.
class AppHandle {
  public:
    explicit AppHandle(events::EventEmitter& events) : events_(&events) {}

    events::EventEmitter& events() const { return *events_; }

  private:
    events::EventEmitter* events_;
};

}  // namespace shell
