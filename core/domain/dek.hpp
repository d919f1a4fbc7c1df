#pragma once

#include <cstdint>
#include <span>

#include "core/domain/error.hpp"
#include "core/domain/kek.hpp"
#include "core/model/base.hpp"
#include "foundation/secret/secret_bytes.hpp"

namespace quillmere_core::domain {

// The data-encryption key: 32 random bytes made once at set-up; the service only sees it wrapped.
// Wiped when released.
class Dek {
  public:
    explicit Dek(std::span<const std::uint8_t, 32> bytes) : key_(bytes) {}
    explicit Dek(foundation::SecretArray<32> key) : key_(std::move(key)) {}

    // Failure: `Internal` "Random number generation failed".
    static Result<Dek> generate();

    std::span<const std::uint8_t, 32> bytes() const { return key_.bytes(); }

    // Seals this key (AES-256-GCM, fresh nonce): 12-byte nonce, 48 bytes of ciphertext with tag.
    // Failures: "Invalid key length", "Random number generation failed", "Encryption failed".
    Result<model::EncryptedData> encrypt_dek(const Kek& kek) const;
    Result<model::EncryptedData> encrypt_dek_with_raw_key(std::span<const std::uint8_t> key) const;

    // A wrong key and damaged data both fail with "Encryption failed"; so does a value of the wrong
    // shape (nonce not 12 bytes, content not 32 bytes).
    static Result<Dek> decrypt_dek(const Kek& kek, const model::EncryptedData& wrapped);
    static Result<Dek> decrypt_dek_with_raw_key(std::span<const std::uint8_t> key,
                                                const model::EncryptedData& wrapped);

    bool operator==(const Dek&) const = default;  // constant time

  private:
    foundation::SecretArray<32> key_;
};

}  // namespace quillmere_core::domain
