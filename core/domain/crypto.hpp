#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.hpp"
#include "foundation/secret/secret_bytes.hpp"

// The primitives under every seal, key derivation and blind index: AES-256-GCM without associated
// data, SHA-256, HMAC-SHA256 and HKDF-SHA256, all on OpenSSL's EVP layer.
namespace quillmere_core::domain::crypto {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using Bytes = std::vector<std::uint8_t>;
using Nonce = std::array<std::uint8_t, kNonceSize>;
using Digest = std::array<std::uint8_t, 32>;

// `Internal` "Invalid key length" unless the key is exactly 32 bytes.
Result<void> check_key(std::span<const std::uint8_t> key);

// `Internal` "Encryption failed": every failed seal or open, whatever the cause.
AppError encryption_failed(std::string cause);

// A fresh nonce from the one random source; `Internal` "Random number generation failed" otherwise.
Result<Nonce> random_nonce();

// Ciphertext followed by the 16-byte tag.
Result<Bytes> seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t, kNonceSize> nonce,
                   std::span<const std::uint8_t> plaintext);

// As `seal`, over the buffer's own bytes, the tag appended: no copy, and no reallocation when its capacity
// has room for the tag. On failure the buffer is left empty.
Result<void> seal_in_place(std::span<const std::uint8_t> key, std::span<const std::uint8_t, kNonceSize> nonce,
                           Bytes& buffer);

struct Sealed {
    Nonce nonce;
    Bytes ciphertext;  // tag appended
};

// Checks the key, draws a nonce, seals: the order every sealing operation of the system follows.
Result<Sealed> seal_with_random_nonce(std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> plaintext);

// Opens ciphertext-with-tag into `out`, which must hold exactly ciphertext.size() - 16 bytes. A nonce
// other than 12 bytes or a ciphertext shorter than the tag fails like a wrong key.
Result<void> open_into(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                       std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out);

Result<Bytes> open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                   std::span<const std::uint8_t> ciphertext);

// These fail only when OpenSSL cannot allocate; the process then stops rather than go on with a
// wrong digest.
Digest sha256(std::span<const std::uint8_t> data);
Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// RFC 5869. An empty salt is HKDF's default (hash-length zeros), which HMAC's key padding gives anyway.
foundation::SecretArray<32> hkdf_sha256_extract(std::span<const std::uint8_t> salt,
                                                std::span<const std::uint8_t> ikm);
// Fills `out` (at most 255 * 32 bytes); the error is OpenSSL's text.
std::expected<void, std::string> hkdf_sha256_expand(std::span<const std::uint8_t, 32> prk,
                                                    std::string_view info, std::span<std::uint8_t> out);

}  // namespace quillmere_core::domain::crypto
