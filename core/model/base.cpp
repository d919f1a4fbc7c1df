/*
 * Converts sealed values between raw bytes and Base64 wire text, and spells chunk hashes in hex.
 * The algorithm passes through unchanged both ways, and a decoding failure keeps the decoder's own
 * error as its source.
 */
#include "core/model/base.hpp"

#include "foundation/encoding/encoding.hpp"

namespace quillmere_core::model {

Result<EncryptedData> EncryptedData::try_from(api_types::common::Base64EncryptedData wire) {
    auto nonce = foundation::encoding::base64_decode(wire.nonce);
    if (!nonce)
        return fail(
            AppError::internal("failed to decode base64 nonce", ErrorSource{"base64", nonce.error()}));
    auto ciphertext = foundation::encoding::base64_decode(wire.ciphertext);
    if (!ciphertext) {
        return fail(AppError::internal("failed to decode base64 ciphertext",
                                       ErrorSource{"base64", ciphertext.error()}));
    }
    // Reached only when both texts decoded, so no half-filled value is ever returned.
    return EncryptedData{std::move(*nonce), std::move(*ciphertext), wire.algorithm};
}

api_types::common::Base64EncryptedData to_base64(EncryptedData data) {
    return {foundation::encoding::base64_encode(data.nonce),
            foundation::encoding::base64_encode(data.ciphertext), data.algorithm};
}

std::string Chunk::hash_string() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(hash.size() * 2, '0');
    for (std::size_t i = 0; i < hash.size(); ++i) {
        // High nibble first: 0x1a becomes '1' then 'a'. Both digits are always written, so 0x00
        // gives "00" and the length stays fixed.
        text[2 * i] = kDigits[hash[i] >> 4];
        text[2 * i + 1] = kDigits[hash[i] & 0x0F];
    }
    return text;
}

}  // namespace quillmere_core::model
