#pragma once

#include <chrono>
#include <functional>
#include <limits>
#include <stop_token>
#include <string>
#include <utility>

#include "api_types/scheduler.hpp"
#include "core/applications/backup/scheduler.hpp"
#include "foundation/concurrency/stop_wait.hpp"
#include "foundation/concurrency/watch.hpp"
#include "foundation/log/log.hpp"
#include "foundation/time/rfc3339.hpp"
#include "shell/state/app_state.hpp"

// The auto-backup loop: announce the next run, wait one interval, run one backup cycle, start over.
namespace shell::scheduler {

namespace backup = quillmere_core::applications::backup;
using backup::SchedulerConfig;
using backup::SchedulerEventSender;
using ConfigReceiver = foundation::WatchReceiver<SchedulerConfig>;

// The loop logs under the backup scheduler's module, beside the cycle it runs.
inline constexpr std::string_view kLoopTarget = backup::kSchedulerTarget;

// The clock of the loop. Tests shorten the waits; the announced times stay those of the real interval.
struct LoopTiming {
    // How long the loop really waits for `interval`; the interval itself when empty.
    std::function<std::chrono::nanoseconds(std::chrono::seconds interval)> wait_span;
    // The current time for the announcements; foundation::time::now when empty.
    std::function<foundation::time::Timestamp()> now;
};

// The next run time as announced: `interval` from `now`, or an hour from `now` when the interval is past
// what a date can hold.
inline foundation::time::Timestamp next_run_time(foundation::time::Timestamp now,
                                                 std::chrono::seconds interval) {
    using namespace std::chrono;
    constexpr auto longest = milliseconds(std::numeric_limits<std::int64_t>::max());
    const auto headroom = duration_cast<seconds>(foundation::time::Timestamp::max() - now);
    if (interval > duration_cast<seconds>(longest) || interval > headroom || interval < seconds(0))
        return now + hours(1);
    return now + interval;
}

// One cycle; `progress` sees every result of its runs, so that they can reach the interface as the runs
// it starts itself do.
struct RunBackupCycle {
    backup::CycleResultObserver progress;

    template <class E>
    void operator()(E& env, const state::DataKey& data_key, const state::DerivedKeys& keys,
                    const foundation::Uuid& device_id, const std::string& physical_device_id,
                    SchedulerEventSender& events) const {
        backup::run_backup_cycle(env, data_key, keys, device_id, physical_device_id, events, progress);
    }
};

// Runs until `cancel` is requested, which is noticed only while the loop waits: a running cycle is
// finished first. The first cycle comes one full interval after the start; each later interval counts
// from the end of the previous cycle. The keys are wiped when the loop ends.
template <backup::env::BackupEnv E, class Cycle = RunBackupCycle>
void run_scheduler_loop(E env, state::DataKey data_key, state::DerivedKeys keys, foundation::Uuid device_id,
                        std::string physical_device_id, ConfigReceiver config_rx, SchedulerEventSender events,
                        std::stop_token cancel, LoopTiming timing = {}, Cycle cycle = {}) {
    namespace log = foundation::log;
    const auto now = [&] { return timing.now ? timing.now() : foundation::time::now(); };
    const auto wait_span = [&](std::chrono::seconds interval) -> std::chrono::nanoseconds {
        if (timing.wait_span) return timing.wait_span(interval);
        // Longer than a steady-clock deadline can hold is forever in practice.
        constexpr auto longest =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::hours(24 * 365 * 100));
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::min(interval, longest));
    };

    log::info(kLoopTarget, "Auto-backup scheduler started");
    while (true) {
        const SchedulerConfig config = config_rx.borrow_and_update();
        if (!config.enabled) {
            const auto woke = config_rx.changed(cancel);
            // With the sender gone no newer configuration can come: only the cancellation is left to wait
            // for.
            if (woke == foundation::WatchWait::SenderGone)
                while (!cancel.stop_requested()) (void)foundation::sleep_for(std::chrono::hours(1), cancel);
            if (cancel.stop_requested()) {
                log::info(kLoopTarget, "Scheduler cancelled while disabled");
                break;
            }
            continue;
        }

        (void)events.send(api_types::scheduler::NextBackupAt::at(next_run_time(now(), config.interval)));

        const auto deadline = std::chrono::steady_clock::now() + wait_span(config.interval);
        auto woke = config_rx.changed_until(deadline, cancel);
        // No newer configuration will come; the interval is still waited out in full.
        if (woke == foundation::WatchWait::SenderGone && !cancel.stop_requested())
            (void)foundation::sleep_until(deadline, cancel);
        if (cancel.stop_requested()) {
            log::info(kLoopTarget, "Scheduler cancelled during sleep");
            break;
        }
        if (woke == foundation::WatchWait::Changed) continue;
        if (!config_rx.borrow().enabled) continue;
        cycle(env, data_key, keys, device_id, physical_device_id, events);
    }
    log::info(kLoopTarget, "Auto-backup scheduler stopped");
}

}  // namespace shell::scheduler
