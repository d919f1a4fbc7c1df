#include "core/applications/backup/backup_candidates.hpp"

#include "foundation/log/log.hpp"

namespace quillmere_core::applications::backup {

namespace log = foundation::log;

Result<std::vector<ClientBackupCandidate>> find_backup_candidates(ports::LocalIndexPort& index,
                                                                  const foundation::Uuid& backup_config_id,
                                                                  std::string_view source_directory) {
    log::debug(kBackupCandidatesTarget, "Finding backup candidates from local index",
               {{"source", source_directory}});
    auto entries = index.list_by_prefix(backup_config_id, source_directory);
    if (!entries) return fail(std::move(entries.error()));

    std::vector<ClientBackupCandidate> candidates;
    for (auto& entry : *entries) {
        if (entry.last_backed_up_version && entry.synced_at) continue;  // backed up, unchanged since
        ClientBackupCandidate candidate;
        candidate.path = std::move(entry.path);
        candidate.encrypted_name = std::move(entry.encrypted_name);
        candidate.encrypted_name_nonce = std::move(entry.encrypted_name_nonce);
        candidate.blind_index = std::move(entry.blind_index);
        // The scan never stores a negative size; the clamp keeps a damaged row from wrapping around.
        candidate.size = entry.size < 0 ? 0 : static_cast<std::uint64_t>(entry.size);
        candidate.mtime = entry.mtime;
        candidate.remote_file_id = entry.remote_file_id;
        candidate.version =
            entry.last_backed_up_version ? static_cast<std::uint32_t>(*entry.last_backed_up_version) + 1 : 1;
        candidates.push_back(std::move(candidate));
    }
    log::info(kBackupCandidatesTarget, "Backup candidates found",
              {{"source", source_directory}, {"candidates", candidates.size()}});
    return candidates;
}

}  // namespace quillmere_core::applications::backup
