/*
 * Seals a 32-byte key under another key and opens it again, keeping the opened key in secret
 * storage throughout.
 */
#include "core/domain/key_wrap.hpp"

#include <fmt/format.h>

#include "core/domain/crypto.hpp"

namespace quillmere_core::domain::key_wrap {

Result<model::EncryptedData> wrap(std::span<const std::uint8_t> wrapping_key,
                                  std::span<const std::uint8_t, 32> key) {
    auto sealed = crypto::seal_with_random_nonce(wrapping_key, key);
    if (!sealed) return fail(sealed.error());
    // The algorithm is recorded with the nonce and ciphertext, but unwrap does not consult it.
    return model::EncryptedData{std::vector<std::uint8_t>(sealed->nonce.begin(), sealed->nonce.end()),
                                std::move(sealed->ciphertext), model::EncryptionAlgorithm::Aes256Gcm};
}

Result<foundation::SecretArray<32>> unwrap(std::span<const std::uint8_t> wrapping_key,
                                           const model::EncryptedData& wrapped) {
    // Checked before the size, so that a key of bad length gets its own error even when the
    // wrapped value is malformed too.
    if (auto ok = crypto::check_key(wrapping_key); !ok) return fail(ok.error());
    // 32 key bytes plus the 16-byte tag make 48. Past this check the plaintext exactly fills the
    // array below.
    if (wrapped.ciphertext.size() != 32 + crypto::kTagSize) {
        return fail(crypto::encryption_failed(
            fmt::format("a wrapped key is 48 bytes, got {}", wrapped.ciphertext.size())));
    }
    foundation::SecretArray<32> key;
    if (auto ok = crypto::open_into(wrapping_key, wrapped.nonce, wrapped.ciphertext, key.mutable_bytes());
        !ok) {
        return fail(ok.error());
    }
    return key;
}

}  // namespace quillmere_core::domain::key_wrap
