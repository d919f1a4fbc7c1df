#include "core/adapters/aes_gcm_encryptor.hpp"

#include "core/domain/crypto.hpp"

namespace quillmere_core::adapters {

namespace crypto = domain::crypto;

Result<AesGcmEncryptor> AesGcmEncryptor::create(std::span<const std::uint8_t> key) {
    if (auto ok = crypto::check_key(key); !ok) return fail(ok.error());
    return AesGcmEncryptor(foundation::SecretArray<32>(key.first<32>()));
}

Result<model::EncryptedData> AesGcmEncryptor::encrypt(std::span<const std::uint8_t> plaintext) const {
    auto sealed = crypto::seal_with_random_nonce(key_.bytes(), plaintext);
    if (!sealed) return fail(sealed.error());
    return model::EncryptedData{std::vector<std::uint8_t>(sealed->nonce.begin(), sealed->nonce.end()),
                                std::move(sealed->ciphertext), model::EncryptionAlgorithm::Aes256Gcm};
}

Result<std::vector<std::uint8_t>> AesGcmEncryptor::decrypt(const model::EncryptedData& sealed) const {
    return crypto::open(key_.bytes(), sealed.nonce, sealed.ciphertext);
}

}  // namespace quillmere_core::adapters
