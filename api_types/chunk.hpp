#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api_types/common.hpp"
#include "foundation/json/codec.hpp"
#include "foundation/time/rfc3339.hpp"
#include "foundation/uuid/uuid.hpp"

// The service's catalogue of stored chunks: where each chunk's object lives and how it was sealed.
namespace api_types::chunk {

// Nonce lengths are not checked here: a chunk with a bad nonce fails when its object is opened.
struct ChunkEncryptionMeta {
    std::vector<std::uint8_t> nonce;
    common::EncryptionAlgorithm algorithm = common::EncryptionAlgorithm::Aes256Gcm;

    bool operator==(const ChunkEncryptionMeta&) const = default;
};
QM_JSON_RECORD(ChunkEncryptionMeta, QM_FIELD(nonce), QM_FIELD(algorithm))

struct ChunkObjectStoreMeta {
    std::string key;   // "{user_id}/{hash}"
    std::string hash;  // SHA-256 of the plain chunk, 64 lower-case hex digits
    // Absent when the chunk was registered without being written by this client.
    std::optional<ChunkEncryptionMeta> encryption;

    bool operator==(const ChunkObjectStoreMeta&) const = default;
};
QM_JSON_RECORD(ChunkObjectStoreMeta, QM_FIELD(key), QM_FIELD(hash), QM_FIELD_OMIT_IF_ABSENT(encryption))

// {"ObjectStore": {...}}; older entries name the variant "S3", which reads the same and is never written.
struct ChunkStorageMeta : std::variant<ChunkObjectStoreMeta> {
    using variant::variant;

    const ChunkObjectStoreMeta& object_store() const { return std::get<ChunkObjectStoreMeta>(*this); }

    bool operator==(const ChunkStorageMeta& o) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(o);
    }
};

enum class ChunkStatus { Verified };
QM_JSON_ENUM(ChunkStatus, QM_VARIANT(Verified))

struct ChunkStatusWithTime {
    foundation::time::Timestamp timestamp;
    ChunkStatus status = ChunkStatus::Verified;

    bool operator==(const ChunkStatusWithTime&) const = default;
};
QM_JSON_RECORD(ChunkStatusWithTime, QM_FIELD(timestamp), QM_FIELD(status))

struct CreateChunkRequest {
    std::vector<std::uint8_t> hash;  // the 32-byte SHA-256 of the plain chunk
    std::uint64_t size = 0;
    foundation::Uuid storage_id;
    foundation::Uuid remote_file_version_id;
    std::int32_t chunk_index = 0;
    ChunkStorageMeta storage_meta;
    std::vector<ChunkStatusWithTime> status_history;

    bool operator==(const CreateChunkRequest&) const = default;
};
QM_JSON_RECORD(CreateChunkRequest, QM_FIELD(hash), QM_FIELD(size), QM_FIELD(storage_id),
               QM_FIELD(remote_file_version_id), QM_FIELD(chunk_index), QM_FIELD(storage_meta),
               QM_FIELD(status_history))

struct CreateChunkResponse {
    foundation::Uuid id;
    bool existed_in_db = false;

    bool operator==(const CreateChunkResponse&) const = default;
};
QM_JSON_RECORD(CreateChunkResponse, QM_FIELD(id), QM_FIELD(existed_in_db))

struct UpdateChunkStorageMetaRequest {
    foundation::Uuid chunk_id;
    ChunkStorageMeta storage_meta;

    bool operator==(const UpdateChunkStorageMetaRequest&) const = default;
};
QM_JSON_RECORD(UpdateChunkStorageMetaRequest, QM_FIELD(chunk_id), QM_FIELD(storage_meta))

}  // namespace api_types::chunk

template <>
struct foundation::json::Codec<api_types::chunk::ChunkStorageMeta> {
    static Result<api_types::chunk::ChunkStorageMeta> read(const Node& n);
    static nlohmann::ordered_json write(const api_types::chunk::ChunkStorageMeta& value);
};
