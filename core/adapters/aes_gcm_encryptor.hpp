#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/domain/error.hpp"
#include "core/model/base.hpp"
#include "core/ports/encryptor.hpp"
#include "foundation/secret/secret_bytes.hpp"

namespace quillmere_core::adapters {

// AES-256-GCM with a fresh 12-byte nonce per seal and no associated data. Immutable once made, so
// one value may seal and open on many threads at once. The key is wiped when the adapter goes.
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
    // Any failure to open, a wrong nonce length included, is `Internal` "Encryption failed".
    Result<std::vector<std::uint8_t>> decrypt(const model::EncryptedData& sealed) const;
    // As decrypt, opening `sealed` (ciphertext with its tag) where it lies: afterwards it holds the
    // plaintext, or nothing that did not authenticate.
    Result<void> open_in_place(std::span<const std::uint8_t> nonce, std::vector<std::uint8_t>& sealed) const;

  private:
    explicit AesGcmEncryptor(foundation::SecretArray<32> key) : key_(std::move(key)) {}

    foundation::SecretArray<32> key_;
};

static_assert(ports::Encryptor<AesGcmEncryptor>);

}  // namespace quillmere_core::adapters
