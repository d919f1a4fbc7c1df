#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/time/rfc3339.hpp"
#include "foundation/uuid/uuid.hpp"

namespace quillmere_core::model {

// One file of one backup configuration, as the last scan found it. Identified by
// (backup_config_id, path).
struct LocalIndexEntry {
    foundation::Uuid backup_config_id;
    std::string path;
    std::int64_t size = 0;
    foundation::time::Timestamp mtime{};
    std::optional<std::string> content_hash;         // carried, never filled by a writer
    std::vector<std::uint8_t> encrypted_name;        // ciphertext followed by the 16-byte tag
    std::vector<std::uint8_t> encrypted_name_nonce;  // 12 bytes
    std::vector<std::uint8_t> blind_index;           // 32 bytes
    std::optional<foundation::Uuid> remote_file_id;
    std::optional<std::int32_t> last_backed_up_version;
    std::optional<foundation::time::Timestamp> synced_at;

    bool operator==(const LocalIndexEntry&) const = default;
};

}  // namespace quillmere_core::model
