#pragma once

#include <string>
#include <string_view>

#include "foundation/json/codec.hpp"

// Small types carried inside many service and interface records.
namespace api_types::common {

// The sealing scheme of an encrypted value.
enum class EncryptionAlgorithm { Aes256Gcm };

QM_JSON_ENUM(EncryptionAlgorithm, QM_VARIANT(Aes256Gcm))

std::string_view to_string(EncryptionAlgorithm algorithm);

// The wire form of one AES-256-GCM seal. The texts are padded standard Base64; they are checked only when
// the record is turned into sealed bytes, not when it is read.
struct Base64EncryptedData {
    std::string nonce;
    std::string ciphertext;  // ciphertext followed by the 16-byte tag
    EncryptionAlgorithm algorithm = EncryptionAlgorithm::Aes256Gcm;

    bool operator==(const Base64EncryptedData&) const = default;
};

QM_JSON_RECORD(Base64EncryptedData, QM_FIELD(nonce), QM_FIELD(ciphertext), QM_FIELD(algorithm))

}  // namespace api_types::common
