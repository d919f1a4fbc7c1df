#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/restore.hpp"
#include "core/applications/restore/restore_file.hpp"
#include "core/applications/restore/restore_paths.hpp"
#include "core/domain/error.hpp"
#include "core/ports/storage.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/uuid/uuid.hpp"

// A restore run and its files. The run itself (job records at the service, the integrity pre-check)
// waits for the service ports; what is here works on storage adaptors alone.
namespace quillmere_core::applications::restore {

inline constexpr std::string_view kRestoreJobTarget = "quillmere_core::applications::restore::restore_job";
inline constexpr std::uint32_t kRemoteKeepBothAttempts = 10000;

using api_types::restore::RestoreResult;

// One selected file version, as the interface gave it.
struct RestoreFileSelection {
    foundation::Uuid version_id;
    std::string file_path;  // the path as it was backed up
    std::int64_t size = 0;
    std::int32_t version = 0;

    bool operator==(const RestoreFileSelection&) const = default;
};

struct RemoteRestoreOutcome {
    ports::ObjectKey key;  // where the file was written
    std::uint64_t restored_bytes = 0;
    std::uint32_t restored_chunks = 0;

    bool operator==(const RemoteRestoreOutcome&) const = default;
};

// The key to write under: Overwrite asks nothing; SkipIfExists gives none for a present key; KeepBoth
// the first free of the key, "stem (1).ext" ... "stem (10000).ext", then the key followed by
// " ({uuid v7})" unchecked. A failed existence check is returned at once.
Result<std::optional<ports::ObjectKey>> resolve_remote_conflict_key(ports::StoragePort& target,
                                                                    const ports::ObjectKey& key,
                                                                    OverwriteBehavior behavior);

// Restores one file version into a storage destination under "quillmere-restored/{user_id}/{path}":
// the key is formed and its conflict settled, every chunk (in chunk_index order, key-checked before
// any storage call) is fetched from `source`, opened and verified, then the whole file goes to
// `target` in one put, so the target gets the file whole or not at all. Sends one ChunkDownloaded
// per chunk; a gone receiver is ignored. None: skipped, nothing fetched or written.
Result<std::optional<RemoteRestoreOutcome>> restore_file_to_configured_storage(
    ports::StoragePort& source, ports::StoragePort& target, const std::vector<RestoreChunkInfo>& chunks,
    const RestoreFileSelection& selection, const foundation::Uuid& user_id, std::string_view source_dir,
    std::span<const std::uint8_t> key, foundation::Sender<RestoreResult>& progress,
    OverwriteBehavior behavior);

}  // namespace quillmere_core::applications::restore
