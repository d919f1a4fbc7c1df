// Every way a seal can fail to open, across the encryptor, the wrapped data-key copies and metadata
// sealing: all must read the same, so that a wrong key cannot be told from damaged data.
#include <gtest/gtest.h>

#include <functional>

#include "core/adapters/aes_gcm_encryptor.hpp"
#include "core/domain/dek.hpp"
#include "core/domain/derived_keys.hpp"
#include "core/domain/metadata_crypto.hpp"
#include "core/domain/recovery_key.hpp"
#include "testing/crypto_fixtures.hpp"

namespace quillmere_core::domain {
namespace {

using testing_support::bytes_of;
using testing_support::counting;

// The order of the members matters: they are initialised from top to bottom, and later ones use
// earlier ones. The data key must precede the derived keys, the encryptor and both wrapped copies,
// and each wrapping key must precede the copy it seals.
struct Fixture {
    Dek dek = Dek::generate().value();
    DerivedKeys keys = DerivedKeys::derive(dek).value();
    adapters::AesGcmEncryptor encryptor = adapters::AesGcmEncryptor::create(dek.bytes()).value();
    model::EncryptedData chunk = encryptor.encrypt(bytes_of("some chunk bytes")).value();
    // Derived once here, so that the cases needing the right password key do not each pay for
    // Argon2 again.
    Kek kek = Kek::derive("right password", "c2GkqXEyiONkVWb3a5OeeO").value();
    model::EncryptedData password_copy = dek.encrypt_dek(kek).value();
    RecoveryKey recovery_key = RecoveryKey::derive(RecoverySecret::generate().value()).value();
    model::EncryptedData recovery_copy = recovery_key.encrypt_dek(dek).value();
    metadata_crypto::EncryptedMetadata path =
        metadata_crypto::encrypt_file_path("/srv/photos", keys.metadata_key.bytes(), keys.index_key.bytes())
            .value();
};

// An unexpected success becomes an error with a message of its own, so the case fails on the
// message comparison instead of reading an error that does not exist.
template <typename R>
AppError failure(const R& result) {
    return result.has_value() ? AppError::internal("(it opened)") : result.error();
}

// Takes the value by copy, so the fixture's original stays intact for other cases. The member
// pointer picks the ciphertext or the nonce, and exactly one bit of the given byte changes.
template <typename T>
model::EncryptedData flipped(model::EncryptedData value, T model::EncryptedData::*field, std::size_t byte) {
    (value.*field)[byte] ^= 0x01;
    return value;
}

TEST(OpenFailures, AllReadEncryptionFailed) {
    const Fixture f;
    // The inner lambda runs later, in the loop below, so it holds its own copy of the value. The
    // fixture is captured by reference because it outlives the cases.
    const auto open_chunk = [&f](model::EncryptedData value) {
        return [&f, value] { return failure(f.encryptor.decrypt(value)); };
    };
    // The tag is appended to the ciphertext, so the last byte belongs to it.
    const auto last_tag_byte = f.chunk.ciphertext.size() - 1;
    using Bytes = std::vector<std::uint8_t>;
    // Each case is a function and not a finished result, so the opening runs under its own trace
    // label.
    const struct {
        const char* what;
        std::function<AppError()> open;
    } cases[] = {
        {"chunk: bit flipped in the ciphertext",
         open_chunk(flipped(f.chunk, &model::EncryptedData::ciphertext, 0))},
        {"chunk: bit flipped in the tag",
         open_chunk(flipped(f.chunk, &model::EncryptedData::ciphertext, last_tag_byte))},
        {"chunk: bit flipped in the nonce", open_chunk(flipped(f.chunk, &model::EncryptedData::nonce, 11))},
        {"chunk: nonce of 11 bytes", open_chunk({Bytes(11), f.chunk.ciphertext})},
        {"chunk: nonce of 16 bytes", open_chunk({Bytes(16), f.chunk.ciphertext})},
        {"chunk: ciphertext shorter than the tag", open_chunk({f.chunk.nonce, Bytes(15)})},
        {"chunk: tag cut off",
         open_chunk({f.chunk.nonce, Bytes(f.chunk.ciphertext.begin(), f.chunk.ciphertext.end() - 16)})},
        {"chunk: wrong key",
         [&f] { return failure(adapters::AesGcmEncryptor::create(counting(32)).value().decrypt(f.chunk)); }},
        {"password copy: wrong password",
         [&f] {
             // Keeps the fixture's salt, so the password is the only difference.
             const auto wrong = Kek::derive("wrong password", "c2GkqXEyiONkVWb3a5OeeO").value();
             return failure(Dek::decrypt_dek(wrong, f.password_copy));
         }},
        {"password copy: right password, other salt",
         [&f] {
             // Only the final character of the salt differs from the fixture's, which is enough to
             // yield another key.
             const auto wrong = Kek::derive("right password", "c2YwzGMtxQDoIGn0p1OzeN").value();
             return failure(Dek::decrypt_dek(wrong, f.password_copy));
         }},
        {"password copy: bit flipped",
         [&f] {
             return failure(
                 Dek::decrypt_dek(f.kek, flipped(f.password_copy, &model::EncryptedData::ciphertext, 5)));
         }},
        {"password copy: nonce of 8 bytes",
         [&f] {
             // The ciphertext is the genuine one, leaving the nonce's length as the only fault.
             return failure(Dek::decrypt_dek(f.kek, {Bytes(8), f.password_copy.ciphertext}));
         }},
        {"password copy: seal of 31 bytes instead of a key",
         [&f] {
             // This seal is authentic and made under the right key, but holds 31 bytes, so its
             // ciphertext is 47 bytes where a wrapped key has 48. It must fail like the others
             // although its tag would verify.
             return failure(Dek::decrypt_dek(
                 f.kek,
                 adapters::AesGcmEncryptor::create(f.kek.bytes()).value().encrypt(counting(31)).value()));
         }},
        {"password copy: opened with the recovery key",
         [&f] { return failure(f.recovery_key.decrypt_dek(f.password_copy)); }},
        {"recovery copy: wrong recovery key",
         [&f] {
             // A freshly generated secret, unrelated to the fixture's.
             const auto other = RecoveryKey::derive(RecoverySecret::generate().value()).value();
             return failure(other.decrypt_dek(f.recovery_copy));
         }},
        {"keychain copy: wrong raw key",
         [&f] {
             // The second argument shifts the start of the counting bytes, which gives two
             // different 32-byte keys.
             const auto wrapped = f.dek.encrypt_dek_with_raw_key(counting(32, 1)).value();
             return failure(Dek::decrypt_dek_with_raw_key(counting(32, 2), wrapped));
         }},
        {"path: opened under the index key",
         [&f] { return failure(metadata_crypto::decrypt_file_path(f.path, f.keys.index_key.bytes())); }},
        {"path: bit flipped",
         [&f] {
             // A copy, because the fixture is const and shared by all the cases.
             auto path = f.path;
             path.ciphertext[2] ^= 0x80;
             return failure(metadata_crypto::decrypt_file_path(path, f.keys.metadata_key.bytes()));
         }},
        {"path: nonce of 0 bytes",
         [&f] {
             // The braces fill ciphertext, nonce and index in that order, so both the nonce and
             // the index are empty; opening does not read the index.
             return failure(metadata_crypto::decrypt_file_path({f.path.ciphertext, {}, {}},
                                                               f.keys.metadata_key.bytes()));
         }},
        {"exclusions: bit flipped in the nonce",
         [&f] {
             auto [ciphertext, nonce] =
                 metadata_crypto::encrypt_bytes(bytes_of("{}"), f.keys.metadata_key.bytes()).value();
             // The nonce is not secret but takes part in authentication, so changing it must make
             // the tag check fail.
             nonce[0] ^= 0x01;
             return failure(metadata_crypto::decrypt_bytes(ciphertext, nonce, f.keys.metadata_key.bytes()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const AppError error = c.open();
        // Kind and message must be identical throughout. For the source only its presence is
        // required, so its text may differ between cases.
        EXPECT_EQ(error.kind(), AppError::Kind::Internal);
        EXPECT_EQ(error.message(), "Encryption failed");
        EXPECT_TRUE(error.source().has_value());
    }
}

}  // namespace
}  // namespace quillmere_core::domain
