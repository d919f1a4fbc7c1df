#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"
#include "shell/scheduler/scheduler_control.hpp"

namespace shell::scheduler {

// What the scheduler gets of the running program: its events go to the interface. The handle is copied,
// so the platform may outlive the caller's.
inline SchedulerPlatform scheduler_platform(const AppHandle& app) {
    SchedulerPlatform platform;
    platform.emit = [app](std::string_view event,
                          const nlohmann::ordered_json& payload) -> std::expected<void, std::string> {
        app.events().emit(event, payload);
        return {};
    };
    return platform;
}

}  // namespace shell::scheduler
