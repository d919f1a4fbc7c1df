#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api_types/backup_config.hpp"
#include "api_types/backup_job.hpp"
#include "core/applications/backup/backup_types.hpp"
#include "core/applications/backup/engine_support.hpp"
#include "core/applications/backup/env.hpp"
#include "core/domain/derived_keys.hpp"
#include "core/model/local_index.hpp"
#include "core/ports/local_index.hpp"
#include "foundation/log/log.hpp"
#include "foundation/time/rfc3339.hpp"
#include "foundation/uuid/uuid.hpp"

// Deletes the local copies of files backed up long enough ago, when the configuration asks for it.
namespace quillmere_core::applications::backup {

// What became of one clean-up candidate on disk.
struct LocalDeletion {
    enum class Outcome {
        Deleted,
        Absent,  // nothing at the path any more
        Kept,    // the file is not the one that was backed up, or is not reached safely; `reason` says why
        Failed,  // the deletion was refused; `error` says why
    };
    Outcome outcome = Outcome::Kept;
    std::string reason;
    std::optional<AppError> error;
};

// Deletes the file of `entry` only when it is still the file that was backed up: a regular file whose
// size and modification time equal the entry's, reached below `source_directory` without passing
// through a symbolic link. Anything else is kept.
LocalDeletion delete_backed_up_file(const std::string& source_directory, const model::LocalIndexEntry& entry);

struct LocalCleanupOutcome {
    std::vector<api_types::backup_job::CleanupFileEntry> records;  // deleted files whose paths were sealed
    std::uint64_t bytes_freed = 0;
};

// The local half of the clean-up: query, deletions, sealing of the deleted paths. Never fails.
LocalCleanupOutcome clean_up_local_files(ports::LocalIndexPort& index, const domain::DerivedKeys& keys,
                                         const foundation::Uuid& backup_config_id,
                                         const std::string& source_directory,
                                         const api_types::backup_config::CleanupType& cleanup_type,
                                         foundation::time::Timestamp now);

// Applies the configuration's clean-up rule once at the end of a backup job and records the deleted
// files at the service under the job. Returns (files deleted, bytes freed); never fails.
template <env::BackupEnv E>
std::pair<std::uint64_t, std::uint64_t> run_local_cleanup(
    E& env, const domain::DerivedKeys& keys, const foundation::Uuid& backup_config_id,
    const foundation::Uuid& job_id, const api_types::backup_config::CleanupType& cleanup_type,
    const std::string& source_directory) {
    if (!cleanup_type.days()) return {0, 0};
    auto outcome = clean_up_local_files(detail::port(env.local_index), keys, backup_config_id,
                                        source_directory, cleanup_type, foundation::time::now());
    const std::uint64_t files_deleted = outcome.records.size();
    if (!outcome.records.empty()) {
        api_types::backup_job::LogCleanupFilesRequest request{job_id, std::move(outcome.records)};
        auto logged = detail::port(env.backup_job_api).log_cleanup_files(std::move(request));
        if (!logged) {
            foundation::log::error(kCleanupTarget, "Failed to log cleanup files to server",
                                   {{"job_id", job_id}, {"error", logged.error().to_string()}});
        }
    }
    return {files_deleted, outcome.bytes_freed};
}

}  // namespace quillmere_core::applications::backup
