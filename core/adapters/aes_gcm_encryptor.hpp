#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/domain/error.hpp"
#include "core/model/base.hpp"
#include "core/ports/encryptor.hpp"
#include "foundation/secret/secret_bytes.hpp"

namespace quillmere_core::adapters {

// AES-256-GCM with no associated data: a fresh 12-byte nonce per seal, except for chunk objects, whose
// nonce is derived from the bytes sealed. Immutable once made, so one value may seal and open on many
// threads at once. The keys are wiped when the adapter goes.
class AesGcmEncryptor {
  public:
    // `Internal` "Invalid key length" unless the key is 32 bytes.
    static Result<AesGcmEncryptor> create(std::span<const std::uint8_t> key);

    // What a seal adds to the plaintext's length: the tag.
    static constexpr std::size_t kSealOverhead = 16;

    Result<model::EncryptedData> encrypt(std::span<const std::uint8_t> plaintext) const;
    // As encrypt, sealing `buffer` where it lies (no copy: reserve kSealOverhead spare bytes for the tag);
    // the nonce is returned. On failure the buffer is left empty.
    Result<std::vector<std::uint8_t>> seal_in_place(std::vector<std::uint8_t>& buffer) const;
    // As seal_in_place, for a chunk object: the nonce is the first 12 bytes of HMAC-SHA256 over the
    // buffer's bytes (the compressed frame) under a key derived from this key for that use alone. Two
    // writers of one frame then store byte-identical objects under identical nonces, whichever of them
    // the storage and the catalogue keep; a nonce is only ever repeated over the same plaintext.
    Result<std::vector<std::uint8_t>> seal_chunk_in_place(std::vector<std::uint8_t>& buffer) const;
    // Any failure to open, a wrong nonce length included, is `Internal` "Encryption failed".
    Result<std::vector<std::uint8_t>> decrypt(const model::EncryptedData& sealed) const;
    // As decrypt, opening `sealed` (ciphertext with its tag) where it lies: afterwards it holds the
    // plaintext, or nothing that did not authenticate.
    Result<void> open_in_place(std::span<const std::uint8_t> nonce, std::vector<std::uint8_t>& sealed) const;

  private:
    AesGcmEncryptor(foundation::SecretArray<32> key, foundation::SecretArray<32> chunk_nonce_key)
        : key_(std::move(key)), chunk_nonce_key_(std::move(chunk_nonce_key)) {}

    foundation::SecretArray<32> key_;
    foundation::SecretArray<32> chunk_nonce_key_;
};

static_assert(ports::Encryptor<AesGcmEncryptor>);

}  // namespace quillmere_core::adapters
