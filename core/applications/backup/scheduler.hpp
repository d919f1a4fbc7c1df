#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api_types/backup.hpp"
#include "api_types/backup_config.hpp"
#include "api_types/backup_job.hpp"
#include "api_types/scheduler.hpp"
#include "core/applications/backup/backup_job.hpp"
#include "core/domain/derived_keys.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/log/log.hpp"
#include "foundation/uuid/uuid.hpp"

// One backup cycle over the device's active configurations, one after another.
namespace quillmere_core::applications::backup {

using api_types::scheduler::SchedulerEvent;
using SchedulerEventSender = foundation::Sender<SchedulerEvent>;
// Sees every result of the cycle's runs as it arrives, on the cycle's thread.
using CycleResultObserver = std::function<void(const api_types::backup::BackupResult&)>;

// The scheduler task's settings, received over a watch channel; the cycle itself does not read them.
struct SchedulerConfig {
    std::chrono::seconds interval{3600};  // from the end of one cycle to the start of the next
    bool enabled = false;

    bool operator==(const SchedulerConfig&) const = default;
};

// Skips a configuration whose backup the service reports in progress, runs the others through
// start_backup and waits for each run's channel to close before the next. Never fails: failures are
// logged and, per configuration, reported as events. Runs on the caller's thread; `on_result`, when set,
// sees each run's results in order.
template <env::BackupEnv E>
void run_backup_cycle(E& env, const DataKey& data_key, const domain::DerivedKeys& keys,
                      const foundation::Uuid& device_id, const std::string& physical_device_id,
                      SchedulerEventSender& events, const CycleResultObserver& on_result = {}) {
    namespace sc = api_types::scheduler;
    namespace log = foundation::log;
    using detail::port;

    log::info(kSchedulerTarget, "Scheduler: starting backup cycle");
    auto listed = port(env.backup_config_api).list_with_remote_storage(physical_device_id);
    if (!listed) {
        log::warn(kSchedulerTarget,
                  fmt::format("Scheduler: failed to list backup configs: {}", listed.error().to_string()));
        return;
    }
    std::vector<api_types::backup_config::BackupConfigWithRemoteStorage> active;
    for (auto& config : listed->list) {
        if (config.is_active) active.push_back(std::move(config));
    }
    if (active.empty()) {
        log::info(kSchedulerTarget, "Scheduler: no active backup configs found, skipping cycle");
        return;
    }
    log::info(
        kSchedulerTarget,
        fmt::format("Scheduler: found {} active config(s), running backups sequentially", active.size()));

    for (const auto& config : active) {
        const std::string id_text = config.config_id.to_string();
        auto resumable =
            port(env.backup_job_api)
                .get_resumable_job(api_types::backup_job::GetResumableBackupJobRequest{config.config_id});
        if (!resumable) {
            log::warn(kSchedulerTarget, fmt::format("Scheduler: failed to check resumable job for {}: {}",
                                                    id_text, resumable.error().to_string()));
        } else if (resumable->job) {
            log::info(kSchedulerTarget,
                      fmt::format("Scheduler: skipping config {} (backup already in progress)", id_text));
            (void)events.send(
                sc::BackupSkipped{config.config_id, std::string(sc::reason_backup_in_progress)});
            continue;
        }

        (void)events.send(sc::BackupStarting{config.config_id, config.display_name});
        auto results = start_backup(env.clone_env(), data_key, keys, device_id, config.config_id);
        bool failed = false;
        bool ended = false;
        while (auto result = results.recv()) {
            if (on_result) on_result(*result);
            ended = ended || is_outcome(*result);
            if (std::holds_alternative<api_types::backup::Completed>(*result)) {
                log::info(kSchedulerTarget,
                          fmt::format("Scheduler: backup completed for config {}", id_text));
            } else if (const auto* f = std::get_if<api_types::backup::Failed>(&*result)) {
                log::warn(kSchedulerTarget,
                          fmt::format("Scheduler: backup failed for config {}: {}", id_text, f->reason));
                failed = true;
            }
        }
        // A run that stopped without saying how it ended did not complete; whoever watches its results
        // sees that too.
        if (!ended) {
            const api_types::backup::Failed lost{std::string(kBackupEndedWithoutOutcome), std::nullopt};
            log::warn(kSchedulerTarget,
                      fmt::format("Scheduler: backup failed for config {}: {}", id_text, lost.reason));
            if (on_result) on_result(lost);
            failed = true;
        }
        if (failed) {
            (void)events.send(sc::BackupFailed{config.config_id, std::string(sc::reason_backup_failed)});
        } else {
            (void)events.send(sc::BackupCompleted{config.config_id});
        }
    }
    log::info(kSchedulerTarget, "Scheduler: backup cycle finished");
}

}  // namespace quillmere_core::applications::backup
