#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/json/codec.hpp"
#include "foundation/log/log.hpp"
#include "shell/error/command_error.hpp"
#include "shell/scheduler/scheduler_loop.hpp"
#include "shell/state/app_state.hpp"
#include "shell/system/machine_id.hpp"

// Starting and stopping the auto-backup scheduler, and the tray's one-off "Backup Now" cycle. At most one
// scheduler runs per AppState: a start stops the running one first.
namespace shell::scheduler {

inline constexpr std::string_view kCommandsTarget = "shell::commands";
inline constexpr std::string_view kSchedulerEventName = "scheduler-event";
// The runs of a cycle report their progress under the event of a run started from the page.
inline constexpr std::string_view kCycleProgressEventName = "backup-progress";
inline constexpr std::size_t kSchedulerEventCapacity = 32;

// Bounds of the interval: a cycle at least every minute, at most a year apart. Outside them the product
// of minutes and seconds, or the announced date, would no longer be what the user chose.
inline constexpr std::uint64_t kMinIntervalMinutes = 1;
inline constexpr std::uint64_t kMaxIntervalMinutes = 525'600;

// What the scheduler needs of the desktop.
struct SchedulerPlatform {
    // Emits an event to every window of the application.
    std::function<std::expected<void, std::string>(std::string_view event,
                                                   const nlohmann::ordered_json& payload)>
        emit;
    // The computer's machine identifier.
    std::function<std::expected<std::string, std::string>()> machine_id = [] {
        return system::read_machine_id();
    };
    LoopTiming timing;
};

namespace detail {

namespace log = foundation::log;
using api_types::scheduler::SchedulerEvent;

// Emits every event in the order sent until the channel is closed and empty.
inline void forward_events(const SchedulerPlatform& platform, foundation::Receiver<SchedulerEvent>& events,
                           bool log_failures) {
    while (auto event = events.recv()) {
        if (!platform.emit) continue;
        auto emitted = platform.emit(kSchedulerEventName, foundation::json::to_json_value(*event));
        if (!emitted && log_failures)
            log::error(kCommandsTarget, fmt::format("Failed to emit scheduler event: {}", emitted.error()));
    }
}

// Emits each result of a cycle's runs as "backup-progress"; a failed emit drops that result only, and the
// run goes on.
inline RunBackupCycle cycle_with_progress(const SchedulerPlatform& platform) {
    return RunBackupCycle{[platform](const api_types::backup::BackupResult& result) {
        if (platform.emit)
            (void)platform.emit(kCycleProgressEventName, foundation::json::to_json_value(result));
    }};
}

inline void end_scheduler(state::SchedulerHandle handle) {
    handle.cancel_token.request_stop();
    handle.task.join();
    log::info(kCommandsTarget, "Auto-backup scheduler stopped");
}

}  // namespace detail

// Takes the running scheduler out of the slot, cancels it and waits for its loop to end (a running cycle is
// finished first). Without a scheduler it returns at once and logs nothing.
template <class Env>
void stop_scheduler_internal(state::BasicAppState<Env>& app) {
    auto handle = app.scheduler->take();
    if (!handle) return;
    detail::end_scheduler(std::move(*handle));
}

// Stops any running scheduler, then starts one whose first cycle comes `interval_minutes` from now. Needs
// the derived keys and the device id in `app`; `data_key` is the caller's unlocked key.
inline error::CommandResult<void> check_interval(std::uint64_t interval_minutes) {
    if (interval_minutes >= kMinIntervalMinutes && interval_minutes <= kMaxIntervalMinutes) return {};
    return std::unexpected(
        error::CommandError::from(fmt::format("Auto-backup interval must be between {} and {} minutes.",
                                              kMinIntervalMinutes, kMaxIntervalMinutes)));
}

template <class Env>
error::CommandResult<void> start_scheduler_internal(state::BasicAppState<Env>& app,
                                                    const SchedulerPlatform& platform,
                                                    state::DataKey data_key, std::uint64_t interval_minutes) {
    using error::CommandError;
    if (auto checked = check_interval(interval_minutes); !checked) return checked;

    stop_scheduler_internal(app);

    auto machine_id = platform.machine_id
                          ? platform.machine_id()
                          : std::expected<std::string, std::string>(std::unexpected("no machine id"));
    if (!machine_id) return std::unexpected(CommandError::from(std::move(machine_id.error())));

    auto [config_tx, config_rx] = foundation::make_watch(
        SchedulerConfig{std::chrono::seconds(static_cast<std::int64_t>(interval_minutes * 60)), true});
    auto [event_tx, event_rx] =
        foundation::make_channel<api_types::scheduler::SchedulerEvent>(kSchedulerEventCapacity);
    std::stop_source cancel;
    Env env = app.env->clone_env();

    auto keys = app.derived_keys->get();
    if (!keys) return std::unexpected(CommandError::from("Derived keys not available for scheduler."));
    auto device_id = app.local_device_id->get();
    if (!device_id) return std::unexpected(CommandError::from("Device not registered for scheduler."));

    auto loop = foundation::spawn(
        "qm-scheduler", [env = std::move(env), data_key = std::move(data_key), keys = std::move(*keys),
                         device_id = *device_id, physical = std::move(*machine_id), rx = std::move(config_rx),
                         tx = std::move(event_tx), token = cancel.get_token(), timing = platform.timing,
                         cycle = detail::cycle_with_progress(platform)]() mutable {
            run_scheduler_loop(std::move(env), std::move(data_key), std::move(keys), device_id,
                               std::move(physical), std::move(rx), std::move(tx), std::move(token),
                               std::move(timing), std::move(cycle));
        });
    if (!loop) return std::unexpected(CommandError::from(loop.error()));
    // Without a forwarder the loop's events are dropped at their send; the loop itself carries on.
    (void)foundation::spawn_detached("qm-sched-events", [platform, rx = std::move(event_rx)]() mutable {
        detail::forward_events(platform, rx, true);
    });

    // A start that ran at the same time may have stored its scheduler meanwhile; it is ended as a stop
    // ends it, so that one scheduler runs.
    auto overlapped = app.scheduler->replace(
        state::SchedulerHandle{std::move(config_tx), std::move(cancel), state::JoinHandle(std::move(*loop))});
    if (overlapped) detail::end_scheduler(std::move(*overlapped));

    foundation::log::info(kCommandsTarget,
                          fmt::format("Auto-backup scheduler started (interval: {} min)", interval_minutes));
    return {};
}

// One backup cycle now, beside any scheduler, its events emitted like the scheduler's. Needs the data key,
// the derived keys and the device id in `app`; without them it only logs a warning. Runs on the calling
// thread; spawn_tray_backup_now runs it as a task of its own.
template <class Env>
void tray_backup_now(state::BasicAppState<Env> app, const SchedulerPlatform& platform) {
    auto data_key = app.data_key->get();
    auto keys = app.derived_keys->get();
    auto device_id = app.local_device_id->get();
    if (!data_key || !keys || !device_id) {
        foundation::log::warn(kCommandsTarget, "Tray: backup-now skipped — encryption not unlocked");
        return;
    }
    auto machine_id = platform.machine_id
                          ? platform.machine_id()
                          : std::expected<std::string, std::string>(std::unexpected("no machine id"));
    if (!machine_id) return;

    Env env = app.env->clone_env();
    auto [event_tx, event_rx] =
        foundation::make_channel<api_types::scheduler::SchedulerEvent>(kSchedulerEventCapacity);
    // A failed emit is not logged here, unlike the scheduler's own forwarder.
    (void)foundation::spawn_detached("qm-tray-events", [platform, rx = std::move(event_rx)]() mutable {
        detail::forward_events(platform, rx, false);
    });
    detail::cycle_with_progress(platform)(env, *data_key, *keys, *device_id, *machine_id, event_tx);
}

template <class Env>
void spawn_tray_backup_now(state::BasicAppState<Env> app, SchedulerPlatform platform) {
    (void)foundation::spawn_detached("qm-tray-backup",
                                     [app = std::move(app), platform = std::move(platform)]() mutable {
                                         tray_backup_now(std::move(app), platform);
                                     });
}

}  // namespace shell::scheduler
