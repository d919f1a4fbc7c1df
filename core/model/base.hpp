#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "api_types/common.hpp"
#include "core/domain/error.hpp"
#include "foundation/json/codec.hpp"

namespace quillmere_core::model {

using api_types::common::EncryptionAlgorithm;

// One AES-256-GCM seal: the nonce (12 bytes in everything we produce) and the ciphertext with the
// 16-byte tag at its end.
struct EncryptedData {
    std::vector<std::uint8_t> nonce;
    std::vector<std::uint8_t> ciphertext;
    EncryptionAlgorithm algorithm = EncryptionAlgorithm::Aes256Gcm;

    // From the wire form: both texts must be padded standard Base64, the nonce is decoded first.
    // Failures: `Internal` "failed to decode base64 nonce" / "failed to decode base64 ciphertext". No
    // length is checked here; a wrong nonce length shows when the value is opened.
    static Result<EncryptedData> try_from(api_types::common::Base64EncryptedData wire);

    bool operator==(const EncryptedData&) const = default;
};

// The local JSON form: {"nonce":[bytes],"ciphertext":[bytes],"algorithm":"Aes256Gcm"}.
QM_JSON_RECORD(EncryptedData, QM_FIELD(nonce), QM_FIELD(ciphertext), QM_FIELD(algorithm))

// To the wire form: each byte sequence in padded standard Base64.
api_types::common::Base64EncryptedData to_base64(EncryptedData data);

// One piece of a file, named by the SHA-256 of its plain bytes. It owns its bytes and is moved, whole,
// from the chunker to whoever consumes it.
struct Chunk {
    std::vector<std::uint8_t> data;
    std::array<std::uint8_t, 32> hash{};
    std::uint32_t index = 0;
    std::uint32_t size = 0;

    // The hash as 64 lower-case hex characters; the name of the chunk in storage and at the service.
    std::string hash_string() const;
};

}  // namespace quillmere_core::model
