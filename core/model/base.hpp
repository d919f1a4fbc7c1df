#pragma once

#include <cstdint>
#include <vector>

#include "api_types/common.hpp"
#include "core/domain/error.hpp"

namespace quillmere_core::model {

using api_types::common::EncryptionAlgorithm;

// One AES-256-GCM seal: the nonce (12 bytes in everything we produce) and the ciphertext with the
// 16-byte tag at its end.
struct EncryptedData {
    std::vector<std::uint8_t> nonce;
    std::vector<std::uint8_t> ciphertext;
    EncryptionAlgorithm algorithm = EncryptionAlgorithm::Aes256Gcm;

    bool operator==(const EncryptedData&) const = default;
};

}  // namespace quillmere_core::model
