#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/domain/error.hpp"
#include "foundation/secret/secret_bytes.hpp"

namespace quillmere_core::domain {

// The key-encryption key derived from the encryption password. Wiped when released.
class Kek {
  public:
    explicit Kek(std::span<const std::uint8_t, 32> bytes) : key_(bytes) {}

    // Argon2id v0x13, 19456 KiB, 2 passes, parallelism 1, 32 bytes out. The salt is the salt text's
    // own characters, not the bytes they encode. Failure: `Internal` "Key derivation failed".
    static Result<Kek> derive(std::string_view password, std::string_view salt_text);

    std::span<const std::uint8_t, 32> bytes() const { return key_.bytes(); }

  private:
    Kek() = default;
    foundation::SecretArray<32> key_;
};

// A new salt text for a password copy: 16 random bytes in unpadded standard Base64 (22 characters).
Result<std::string> new_salt_text();

// A stored salt text must read back as unpadded standard Base64 before it is used; otherwise
// `Internal` "Password hash error: {}" with the decoder's text.
Result<void> check_salt_text(std::string_view salt_text);

}  // namespace quillmere_core::domain
