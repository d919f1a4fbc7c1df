#pragma once

#include <string_view>
#include <vector>

#include "core/applications/backup/backup_types.hpp"
#include "core/domain/error.hpp"
#include "core/ports/local_index.hpp"
#include "foundation/uuid/uuid.hpp"

namespace quillmere_core::applications::backup {

// The configuration's entries under `source_directory` never backed up or changed since (no synced
// time), in the index's path order. Each gets the version after its last backed-up one, or 1.
Result<std::vector<ClientBackupCandidate>> find_backup_candidates(ports::LocalIndexPort& index,
                                                                  const foundation::Uuid& backup_config_id,
                                                                  std::string_view source_directory);

}  // namespace quillmere_core::applications::backup
