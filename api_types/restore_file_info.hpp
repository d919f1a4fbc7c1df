#pragma once

#include <cstdint>
#include <vector>

#include "api_types/chunk.hpp"
#include "foundation/json/codec.hpp"
#include "foundation/uuid/uuid.hpp"

// What a restore asks of the service about the file versions it restores, and the chunk list it gets back
// (read only: the client never writes that list).
namespace api_types::restore_file_info {

// The version whose chunks are wanted; the same form as the bin requests.
struct GetFileVersionChunksRequest {
    foundation::Uuid version_id;

    bool operator==(const GetFileVersionChunksRequest&) const = default;
};

QM_JSON_RECORD(GetFileVersionChunksRequest, QM_FIELD(version_id))

struct RestoreChunkInfo {
    foundation::Uuid chunk_id;
    std::int32_t chunk_index = 0;
    std::vector<std::uint8_t> hash;  // SHA-256 of the plain content; its length is checked on restore
    std::int64_t size = 0;
    chunk::ChunkStorageMeta storage_meta;  // the object key and the nonce

    bool operator==(const RestoreChunkInfo&) const = default;
};

QM_JSON_RECORD(RestoreChunkInfo, QM_FIELD(chunk_id), QM_FIELD(chunk_index), QM_FIELD(hash), QM_FIELD(size),
               QM_FIELD(storage_meta))

// In any order: the restore orders them by chunk_index and refuses gaps and duplicates.
struct GetFileVersionChunksResponse {
    std::vector<RestoreChunkInfo> chunks;
    bool operator==(const GetFileVersionChunksResponse&) const = default;
};

QM_JSON_RECORD(GetFileVersionChunksResponse, QM_FIELD(chunks))

}  // namespace api_types::restore_file_info
