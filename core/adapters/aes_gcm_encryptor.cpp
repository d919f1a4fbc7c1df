/*
 * Seals and opens byte buffers with AES-256-GCM under one 32-byte data key. Creation also derives
 * a second key from it, which serves to compute chunk nonces from chunk contents. Each sealing
 * call hands back the nonce beside the ciphertext, and the caller must keep both, since opening
 * needs them.
 */
#include "core/adapters/aes_gcm_encryptor.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <string_view>

#include "core/domain/crypto.hpp"

namespace quillmere_core::adapters {

namespace crypto = domain::crypto;

namespace {

// The label of the key that derives chunk nonces: no other key of the system comes from this info.
constexpr std::string_view kChunkNonceInfo = "quillmere-chunk-nonce-v1";

}  // namespace

Result<AesGcmEncryptor> AesGcmEncryptor::create(std::span<const std::uint8_t> key) {
    // Must come first: key.first<32>() below is defined only for a span of at least 32 bytes.
    if (auto ok = crypto::check_key(key); !ok) return fail(ok.error());
    const auto prk = crypto::hkdf_sha256_extract({}, key);
    foundation::SecretArray<32> nonce_key;
    if (auto expanded = crypto::hkdf_sha256_expand(prk.bytes(), kChunkNonceInfo, nonce_key.mutable_bytes());
        !expanded) {
        return fail(AppError::internal("HKDF expand failed for chunk nonce key: " + expanded.error()));
    }
    return AesGcmEncryptor(foundation::SecretArray<32>(key.first<32>()), std::move(nonce_key));
}

Result<model::EncryptedData> AesGcmEncryptor::encrypt(std::span<const std::uint8_t> plaintext) const {
    auto sealed = crypto::seal_with_random_nonce(key_.bytes(), plaintext);
    if (!sealed) return fail(sealed.error());
    return model::EncryptedData{std::vector<std::uint8_t>(sealed->nonce.begin(), sealed->nonce.end()),
                                std::move(sealed->ciphertext), model::EncryptionAlgorithm::Aes256Gcm};
}

Result<std::vector<std::uint8_t>> AesGcmEncryptor::seal_in_place(std::vector<std::uint8_t>& buffer) const {
    static_assert(kSealOverhead == crypto::kTagSize);
    auto nonce = crypto::random_nonce();
    if (!nonce) {
        // The seal has not run yet, so the buffer still holds plaintext and must be emptied here.
        buffer.clear();
        return fail(nonce.error());
    }
    if (auto sealed = crypto::seal_in_place(key_.bytes(), *nonce, buffer); !sealed)
        return fail(sealed.error());
    return std::vector<std::uint8_t>(nonce->begin(), nonce->end());
}

Result<std::vector<std::uint8_t>> AesGcmEncryptor::seal_chunk_in_place(
    std::vector<std::uint8_t>& buffer) const {
    // Taken before the seal, which overwrites the buffer with ciphertext. The MAC gives 32 bytes,
    // of which the first 12 become the nonce.
    auto mac = crypto::hmac_sha256(chunk_nonce_key_.bytes(), buffer);
    crypto::Nonce nonce{};
    std::copy_n(mac.begin(), nonce.size(), nonce.begin());
    // OPENSSL_cleanse is not optimised away, as a plain memset of a dying local may be.
    OPENSSL_cleanse(mac.data(), mac.size());
    if (auto sealed = crypto::seal_in_place(key_.bytes(), nonce, buffer); !sealed)
        return fail(sealed.error());
    return std::vector<std::uint8_t>(nonce.begin(), nonce.end());
}

Result<std::vector<std::uint8_t>> AesGcmEncryptor::decrypt(const model::EncryptedData& sealed) const {
    return crypto::open(key_.bytes(), sealed.nonce, sealed.ciphertext);
}

Result<void> AesGcmEncryptor::open_in_place(std::span<const std::uint8_t> nonce,
                                            std::vector<std::uint8_t>& sealed) const {
    constexpr std::size_t kTag = 16;
    // Too short for the tag: open_into refuses it before it looks at the output.
    const std::size_t body = sealed.size() >= kTag ? sealed.size() - kTag : 0;
    // Input and output start at the same address, the output 16 bytes shorter: 48 sealed bytes
    // open into the first 32.
    if (auto opened = crypto::open_into(key_.bytes(), nonce, sealed, std::span(sealed.data(), body));
        !opened) {
        return fail(std::move(opened.error()));
    }
    // Drops the tag, and runs only once the tag has been verified.
    sealed.resize(body);
    return {};
}

}  // namespace quillmere_core::adapters
