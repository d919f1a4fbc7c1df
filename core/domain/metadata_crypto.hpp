#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain/error.hpp"

// Sealing of paths and exclusion configurations under the metadata key, and the blind index that
// lets the service group one path's versions without learning it. Paths are taken byte for byte:
// no normalisation of any kind, so two spellings of one place get two indexes.
namespace quillmere_core::domain::metadata_crypto {

using Bytes = std::vector<std::uint8_t>;

struct EncryptedMetadata {
    Bytes ciphertext;   // the path's bytes sealed under the metadata key, tag appended
    Bytes nonce;        // 12 bytes
    Bytes blind_index;  // HMAC-SHA256 of the path under the index key; empty when received for opening

    bool operator==(const EncryptedMetadata&) const = default;
};

// Failures: "Invalid key length" (either key), "Random number generation failed", "Encryption failed".
Result<EncryptedMetadata> encrypt_file_path(std::string_view path, std::span<const std::uint8_t> metadata_key,
                                            std::span<const std::uint8_t> index_key);

// Reads only ciphertext and nonce. Failures: "Invalid key length", "Encryption failed" (also for a
// nonce that is not 12 bytes), "Decrypted file path is not valid UTF-8: {}".
Result<std::string> decrypt_file_path(const EncryptedMetadata& sealed,
                                      std::span<const std::uint8_t> metadata_key);

std::array<std::uint8_t, 32> compute_blind_index(std::span<const std::uint8_t> data,
                                                 std::span<const std::uint8_t> index_key);

// (ciphertext with tag, nonce).
Result<std::pair<Bytes, Bytes>> encrypt_bytes(std::span<const std::uint8_t> plaintext,
                                              std::span<const std::uint8_t> metadata_key);

// No check is made on the plaintext.
Result<Bytes> decrypt_bytes(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> nonce,
                            std::span<const std::uint8_t> metadata_key);

}  // namespace quillmere_core::domain::metadata_crypto
