#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.hpp"
#include "foundation/time/rfc3339.hpp"
#include "foundation/uuid/uuid.hpp"

// Values that travel between the stages of one backup run.
namespace quillmere_core::applications::backup {

inline constexpr std::string_view kBackupJobTarget = "quillmere_core::applications::backup::backup_job";
inline constexpr std::string_view kBackupCandidatesTarget =
    "quillmere_core::applications::backup::backup_candidates";
inline constexpr std::string_view kBackupFileTarget = "quillmere_core::applications::backup::backup_file";
inline constexpr std::string_view kCleanupTarget = "quillmere_core::applications::backup::cleanup";
inline constexpr std::string_view kSchedulerTarget = "quillmere_core::applications::backup::scheduler";

// Capacities of the run's progress channel and of one file's chunk-result channel.
inline constexpr std::size_t kBackupResultCapacity = 32;
inline constexpr std::size_t kChunkResultCapacity = 16;
// What the chunker is asked for; it reads at most 2 MiB at a time, so stored chunks are 2 MiB.
inline constexpr std::size_t kBackupChunkSize = 4'194'304;
inline constexpr int kBackupCompressionLevel = 4;

// One file chosen for backup, taken from its local index entry.
struct ClientBackupCandidate {
    std::string path;
    std::vector<std::uint8_t> encrypted_name;
    std::vector<std::uint8_t> encrypted_name_nonce;
    std::vector<std::uint8_t> blind_index;
    std::uint64_t size = 0;
    foundation::time::Timestamp mtime{};
    std::optional<foundation::Uuid> remote_file_id;
    std::uint32_t version = 0;  // the number the new version gets

    bool operator==(const ClientBackupCandidate&) const = default;
};

// The ids a file's backup works under.
struct BackupFileIds {
    foundation::Uuid backup_config_id;
    foundation::Uuid device_id;
    foundation::Uuid storage_id;
    foundation::Uuid user_id;
};

// The outcome of one chunk of a file backup.
struct ChunkMeta {
    std::uint32_t chunk_index = 0;
    std::array<std::uint8_t, 32> hash{};
    std::uint32_t original_size = 0;
    std::uint32_t uploaded_size = 0;  // written in the first pass; 0 when the object was already there
    bool deduplicated = false;

    bool operator==(const ChunkMeta&) const = default;
};

using ChunkResult = Result<ChunkMeta>;

}  // namespace quillmere_core::applications::backup
