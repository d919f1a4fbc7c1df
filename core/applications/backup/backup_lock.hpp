#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "foundation/uuid/uuid.hpp"

// Keeps garbage collection and backups of this process apart: a collection deletes chunk objects that
// the service calls orphaned, and a backup running beside it may just have found one of them in
// storage and registered it again. Backups share the lock among themselves (the service already lets
// several run at once); a collection holds it alone and waits until no backup runs.
namespace quillmere_core::applications::backup {

std::shared_mutex& backup_gc_mutex();

// Held for the whole of one backup run.
inline std::shared_lock<std::shared_mutex> lock_for_backup() {
    return std::shared_lock<std::shared_mutex>(backup_gc_mutex());
}

// Held for the whole of one garbage-collection run.
inline std::unique_lock<std::shared_mutex> lock_for_gc() {
    return std::unique_lock<std::shared_mutex>(backup_gc_mutex());
}

// One run per configuration in this process: two runs of one configuration would race on the same
// files and their versions. Held for the whole of one run; a second start is refused while it is.
class ConfigRunClaim {
  public:
    // Empty when a run of the configuration holds it already.
    static std::optional<ConfigRunClaim> take(const foundation::Uuid& config_id);

    ConfigRunClaim(ConfigRunClaim&& other) noexcept : config_id_(std::exchange(other.config_id_, {})) {}
    ConfigRunClaim& operator=(ConfigRunClaim&&) = delete;
    ~ConfigRunClaim();

  private:
    explicit ConfigRunClaim(const foundation::Uuid& config_id) : config_id_(config_id) {}
    std::optional<foundation::Uuid> config_id_;
};

inline constexpr std::string_view kBackupAlreadyRunningMessage =
    "A backup of this configuration is already running";

}  // namespace quillmere_core::applications::backup
