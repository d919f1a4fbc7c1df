#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/secret/secret_bytes.hpp"

// The desktop's secret store and its biometric check, for biometric unlock. Items are named by a domain
// and a name; their data is key material and is handed over only in wiped buffers.
namespace shell::platform {

// The biometric kinds a platform may report.
enum class BiometryType { None, Auto, TouchID, FaceID };

inline std::string_view biometry_type_text(BiometryType type) {
    switch (type) {
        case BiometryType::None:
            return "None";
        case BiometryType::Auto:
            return "Auto";
        case BiometryType::TouchID:
            return "TouchID";
        case BiometryType::FaceID:
            return "FaceID";
    }
    return "None";
}

struct BiometryStatus {
    bool is_available = false;
    BiometryType type = BiometryType::None;
    std::optional<std::string> error;  // the platform's description, when it gave one
    std::optional<int> error_code;
};

class Keychain {
  public:
    virtual ~Keychain() = default;

    // Whether biometric authentication can be used on this computer.
    virtual std::expected<BiometryStatus, std::string> status() = 0;
    // Creates the item, or replaces the data of the one that exists.
    virtual std::expected<void, std::string> store(std::string_view domain, std::string_view name,
                                                   const foundation::SecretBytes& data) = 0;
    // The item's data, released only once the user has proved presence as the platform asks; `reason` is
    // shown where the platform prompts. No item, a refusal or a cancel are errors.
    virtual std::expected<foundation::SecretBytes, std::string> read(std::string_view domain,
                                                                     std::string_view name,
                                                                     std::string_view reason) = 0;
    // Removes the item; no item is an error too.
    virtual std::expected<void, std::string> remove(std::string_view domain, std::string_view name) = 0;
};

}  // namespace shell::platform
