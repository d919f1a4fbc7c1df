#pragma once

#include <string>
#include <string_view>

#include "api_types/common.hpp"
#include "foundation/json/codec.hpp"
#include "foundation/uuid/uuid.hpp"

// The records that store and fetch the wrapped copies of the data-encryption key.
namespace api_types::encrypted_dek {

// Which copy: sealed under the password's key or under the recovery key.
enum class DekKeyType { Password, Recovery };

QM_JSON_ENUM(DekKeyType, QM_VARIANT(Password), QM_VARIANT(Recovery))

// "password" or "recovery": the `key_type` field of log events. The wire text is the variant name.
std::string_view to_string(DekKeyType key_type);

struct GetEncryptedDekRequest {
    DekKeyType key_type = DekKeyType::Password;

    bool operator==(const GetEncryptedDekRequest&) const = default;
};

QM_JSON_RECORD(GetEncryptedDekRequest, QM_FIELD(key_type))

struct GetEncryptedDekResponse {
    common::Base64EncryptedData encrypted_key;
    std::string salt;  // the salt text of a password copy; a fixed text for the recovery copy

    bool operator==(const GetEncryptedDekResponse&) const = default;
};

QM_JSON_RECORD(GetEncryptedDekResponse, QM_FIELD(encrypted_key), QM_FIELD(salt))

struct StoreEncryptedDekRequest {
    DekKeyType key_type = DekKeyType::Password;
    common::Base64EncryptedData encrypted_key;
    std::string salt;

    bool operator==(const StoreEncryptedDekRequest&) const = default;
};

QM_JSON_RECORD(StoreEncryptedDekRequest, QM_FIELD(key_type), QM_FIELD(encrypted_key), QM_FIELD(salt))

struct StoreEncryptedDekResponse {
    foundation::Uuid id;

    bool operator==(const StoreEncryptedDekResponse&) const = default;
};

QM_JSON_RECORD(StoreEncryptedDekResponse, QM_FIELD(id))

}  // namespace api_types::encrypted_dek
