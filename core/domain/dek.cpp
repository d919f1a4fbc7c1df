/*
 * Makes the data key and hands its wrapping and unwrapping to key_wrap; a Kek and a raw key take
 * the same route as plain key bytes, so both meet the same checks and fail alike.
 */
#include "core/domain/dek.hpp"

#include "core/domain/key_wrap.hpp"
#include "foundation/random/random.hpp"

namespace quillmere_core::domain {

Result<Dek> Dek::generate() {
    foundation::SecretArray<32> key;
    // A failed draw returns here, so a key that was not properly filled never becomes a Dek.
    if (auto drawn = foundation::random::fill(key.mutable_bytes()); !drawn) {
        return fail(AppError::from_random(drawn.error()));
    }
    return Dek(std::move(key));
}

Result<model::EncryptedData> Dek::encrypt_dek(const Kek& kek) const {
    return key_wrap::wrap(kek.bytes(), bytes());
}

Result<model::EncryptedData> Dek::encrypt_dek_with_raw_key(std::span<const std::uint8_t> key) const {
    return key_wrap::wrap(key, bytes());
}

Result<Dek> Dek::decrypt_dek(const Kek& kek, const model::EncryptedData& wrapped) {
    return decrypt_dek_with_raw_key(kek.bytes(), wrapped);
}

Result<Dek> Dek::decrypt_dek_with_raw_key(std::span<const std::uint8_t> key,
                                          const model::EncryptedData& wrapped) {
    auto unwrapped = key_wrap::unwrap(key, wrapped);
    if (!unwrapped) return fail(unwrapped.error());
    return Dek(std::move(*unwrapped));
}

}  // namespace quillmere_core::domain
