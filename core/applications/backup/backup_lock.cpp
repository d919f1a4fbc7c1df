#include "core/applications/backup/backup_lock.hpp"

namespace quillmere_core::applications::backup {

std::shared_mutex& backup_gc_mutex() {
    static std::shared_mutex mutex;
    return mutex;
}

}  // namespace quillmere_core::applications::backup
