#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/domain/dek.hpp"
#include "core/domain/error.hpp"
#include "core/model/base.hpp"
#include "foundation/secret/secret_bytes.hpp"

namespace quillmere_core::domain {

// What the recovery copy of the data key carries where a password copy carries its salt text. The
// recovery key needs no salt and nothing reads this back.
inline constexpr std::string_view kRecoveryCopySaltText = "recovery";

// The 32 random bytes behind the recovery-key text the user keeps. Wiped when released.
class RecoverySecret {
  public:
    explicit RecoverySecret(std::span<const std::uint8_t, 32> bytes) : secret_(bytes) {}

    // Failure: `Internal` "Random number generation failed".
    static Result<RecoverySecret> generate();

    // "QMRK", then the unpadded Base32 of the secret and the first two bytes of its SHA-256, with a
    // "-" before every group of four: 73 characters.
    std::string to_display_string() const;

    // Accepts the text as typed: white space and "-" anywhere, any case.
    static Result<RecoverySecret> from_display_string(std::string_view text);

    std::span<const std::uint8_t, 32> bytes() const { return secret_.bytes(); }

    bool operator==(const RecoverySecret&) const = default;  // constant time

  private:
    explicit RecoverySecret(foundation::SecretArray<32> secret) : secret_(std::move(secret)) {}
    foundation::SecretArray<32> secret_;
};

// The key that wraps the recovery copy: HKDF-SHA256 of the secret, info "quillmere-recovery-v1".
class RecoveryKey {
  public:
    static Result<RecoveryKey> derive(const RecoverySecret& secret);

    // As Dek::encrypt_dek and Dek::decrypt_dek, under this key.
    Result<model::EncryptedData> encrypt_dek(const Dek& dek) const;
    Result<Dek> decrypt_dek(const model::EncryptedData& wrapped) const;

    std::span<const std::uint8_t, 32> bytes() const { return key_.bytes(); }

  private:
    RecoveryKey() = default;
    foundation::SecretArray<32> key_;
};

}  // namespace quillmere_core::domain
