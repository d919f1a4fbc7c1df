#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api_types/common.hpp"
#include "foundation/json/codec.hpp"

// Where a chunk's object is stored and how it is sealed, as the service's chunk catalogue holds it.
namespace api_types::chunk {

struct ChunkEncryptionMeta {
    std::vector<std::uint8_t> nonce;  // the object holds only ciphertext and tag
    common::EncryptionAlgorithm algorithm = common::EncryptionAlgorithm::Aes256Gcm;

    bool operator==(const ChunkEncryptionMeta&) const = default;
};

QM_JSON_RECORD(ChunkEncryptionMeta, QM_FIELD(nonce), QM_FIELD(algorithm))

struct ChunkObjectStoreMeta {
    std::string key;   // "{user_id}/{hash}"
    std::string hash;  // 64 lower-case hex digits
    std::optional<ChunkEncryptionMeta> encryption;

    bool operator==(const ChunkObjectStoreMeta&) const = default;
};

QM_JSON_RECORD(ChunkObjectStoreMeta, QM_FIELD(key), QM_FIELD(hash), QM_FIELD_OMIT_IF_ABSENT(encryption))

struct ChunkStorageMeta : std::variant<ChunkObjectStoreMeta> {
    using variant::variant;

    bool operator==(const ChunkStorageMeta& other) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(other);
    }
};

// "S3" is another name of the one variant: read as ObjectStore, never written.
QM_JSON_UNION(ChunkStorageMeta, QM_STRUCT_CASE_AS(ChunkObjectStoreMeta, "ObjectStore"),
              QM_STRUCT_CASE_AS(ChunkObjectStoreMeta, "S3"))

}  // namespace api_types::chunk
