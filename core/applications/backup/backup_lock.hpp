#pragma once

#include <mutex>
#include <shared_mutex>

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

}  // namespace quillmere_core::applications::backup
