/*
 * Holds the process-wide state behind the backup locks: one shared mutex, and a set of
 * configuration ids where an id stays from take() until its claim is destroyed.
 */
#include "core/applications/backup/backup_lock.hpp"

#include <set>

namespace quillmere_core::applications::backup {
namespace {

struct RunningConfigs {
    std::mutex mutex;
    std::set<foundation::Uuid> ids;
};

RunningConfigs& running_configs() {
    static auto* running = new RunningConfigs;  // runs may end after static teardown began
    return *running;
}

}  // namespace

std::shared_mutex& backup_gc_mutex() {
    static std::shared_mutex mutex;
    return mutex;
}

std::optional<ConfigRunClaim> ConfigRunClaim::take(const foundation::Uuid& config_id) {
    auto& running = running_configs();
    std::lock_guard lock(running.mutex);
    // A duplicate id leaves the set unchanged, so the earlier claim keeps its entry.
    if (!running.ids.insert(config_id).second) return std::nullopt;
    return ConfigRunClaim(config_id);
}

ConfigRunClaim::~ConfigRunClaim() {
    // A moved-from claim is empty. The temporary in take() ends this way while the mutex is still
    // held, so locking here would deadlock.
    if (!config_id_) return;
    auto& running = running_configs();
    std::lock_guard lock(running.mutex);
    running.ids.erase(*config_id_);
}

}  // namespace quillmere_core::applications::backup
