#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api_types/chunk.hpp"
#include "core/applications/backup/backup_types.hpp"
#include "core/domain/error.hpp"
#include "core/model/base.hpp"
#include "core/model/file.hpp"
#include "core/ports/compressor.hpp"
#include "core/ports/encryptor.hpp"
#include "core/ports/storage.hpp"
#include "foundation/log/log.hpp"

// The storage side of one chunk: found in storage, or sealed and written. No service call here.
namespace quillmere_core::applications::backup {

struct UploadOutcome {
    bool deduplicated = false;
    std::uint32_t uploaded_size = 0;  // the sealed object's length when this pass wrote it
    // The seal's nonce, present exactly when this pass wrote the object.
    std::optional<std::vector<std::uint8_t>> nonce;
};

// One zstd frame of the plain bytes, sealed where it was compressed with the nonce derived from the frame:
// two writers of one chunk (two files, two runs, two devices) write the same object under the same nonce,
// so no order of their writes and registrations parts the object from the catalogue. The stored object
// is the ciphertext with its tag, the nonce goes to the catalogue.
template <ports::Compressor C, ports::Encryptor E>
Result<model::EncryptedData> seal_chunk(const model::Chunk& chunk, const C& compressor, const E& encryptor) {
    model::EncryptedData sealed;
    if (auto packed = compressor.compress_into(chunk.data, sealed.ciphertext, E::kSealOverhead); !packed)
        return fail(std::move(packed.error()));
    auto nonce = encryptor.seal_chunk_in_place(sealed.ciphertext);
    if (!nonce) return fail(std::move(nonce.error()));
    sealed.nonce = std::move(*nonce);
    sealed.algorithm = model::EncryptionAlgorithm::Aes256Gcm;
    return sealed;
}

// Existence first, so content already stored is never compressed, sealed or written again. A failed
// existence check is this chunk's failure: writing blindly could replace an object whose nonce the
// catalogue already holds. `sealed_hook` runs between sealing and writing: from then on the plain bytes
// are not needed.
template <ports::Compressor C, ports::Encryptor E, class Hook = void (*)()>
Result<UploadOutcome> upload_or_deduplicate_chunk(
    ports::StoragePort& storage, const model::ObjectKey& key, const model::Chunk& chunk, const C& compressor,
    const E& encryptor, Hook sealed_hook = [] {}) {
    auto exists = storage.exists(key);
    if (!exists) return fail(std::move(exists.error()));
    if (*exists) {
        foundation::log::debug(kBackupFileTarget, "Chunk deduplicated (exists in storage)",
                               {{"key", key.as_str()}});
        return UploadOutcome{.deduplicated = true, .uploaded_size = 0, .nonce = std::nullopt};
    }
    auto sealed = seal_chunk(chunk, compressor, encryptor);
    if (!sealed) return fail(std::move(sealed.error()));
    const std::uint32_t original_size = chunk.size;
    sealed_hook();
    const auto uploaded_size = static_cast<std::uint32_t>(sealed->ciphertext.size());
    if (auto put = storage.put(key, std::move(sealed->ciphertext)); !put) return fail(std::move(put.error()));
    foundation::log::debug(
        kBackupFileTarget, "Chunk uploaded",
        {{"key", key.as_str()}, {"uploaded_size", uploaded_size}, {"original_size", original_size}});
    return UploadOutcome{
        .deduplicated = false, .uploaded_size = uploaded_size, .nonce = std::move(sealed->nonce)};
}

// Writes the chunk again under the same key, sealed afresh; returns the seal's nonce.
template <ports::Compressor C, ports::Encryptor E>
Result<std::vector<std::uint8_t>> reupload_chunk(ports::StoragePort& storage, const model::ObjectKey& key,
                                                 const model::Chunk& chunk, const C& compressor,
                                                 const E& encryptor) {
    auto sealed = seal_chunk(chunk, compressor, encryptor);
    if (!sealed) return fail(std::move(sealed.error()));
    if (auto put = storage.put(key, std::move(sealed->ciphertext)); !put) return fail(std::move(put.error()));
    return std::move(sealed->nonce);
}

// "ObjectStore" with the key, the hex hash and, for an object this pass wrote, its nonce.
inline api_types::chunk::ChunkStorageMeta object_store_meta(const model::ObjectKey& key,
                                                            std::string hash_text,
                                                            std::optional<std::vector<std::uint8_t>> nonce) {
    api_types::chunk::ChunkObjectStoreMeta meta;
    meta.key = key.as_str();
    meta.hash = std::move(hash_text);
    if (nonce)
        meta.encryption = api_types::chunk::ChunkEncryptionMeta{
            std::move(*nonce), api_types::common::EncryptionAlgorithm::Aes256Gcm};
    return meta;
}

}  // namespace quillmere_core::applications::backup
