/*
 * Pins how the data key is generated, wrapped and unwrapped, and which working keys are derived
 * from it, replacing the random source where exact bytes matter. A scripted or failing source
 * works from its construction on, so it must be declared before the draw it is meant for. Tests
 * without one compare properties instead, such as a round trip.
 */
#include "core/domain/dek.hpp"

#include <gtest/gtest.h>

#include "core/domain/derived_keys.hpp"
#include "testing/crypto_fixtures.hpp"

namespace quillmere_core::domain {
namespace {

using testing_support::counting;
using testing_support::hex;

// Holds 00 01 .. 1f, the key behind the fixed answers below. The span needs exactly 32 bytes
// behind its pointer.
Dek pinned_dek() {
    const auto bytes = counting(32);
    return Dek(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

Kek kek_of(std::uint8_t fill) {
    const std::vector<std::uint8_t> bytes(32, fill);
    return Kek(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

TEST(Dek, GenerateDrawsFromTheRandomSource) {
    testing_support::ScriptedRandom random({counting(32, 7)});
    EXPECT_EQ(hex(Dek::generate().value().bytes()), hex(counting(32, 7)));
}

TEST(Dek, GeneratedKeysDiffer) {
    EXPECT_NE(Dek::generate().value(), Dek::generate().value());
}

// Expected bytes from an independent AES-GCM (Python's cryptography) with the same key and nonce.
TEST(Dek, WrapKnownAnswer) {
    // Twelve bytes are scripted because wrapping draws only a nonce: counting up from 100 gives 64
    // 65 .. 6f in hex, the nonce expected below.
    testing_support::ScriptedRandom random({counting(12, 100)});
    const auto wrapped = pinned_dek().encrypt_dek(kek_of(0x42)).value();
    EXPECT_EQ(hex(wrapped.nonce), "6465666768696a6b6c6d6e6f");
    EXPECT_EQ(
        hex(wrapped.ciphertext),
        "5b22bedb88288b3bae1f8a5330468325fd34f41353c905cc16e76c9b4492433caf28cbcf56d3d61e83c67f8d7333a3d1");
    EXPECT_EQ(wrapped.algorithm, model::EncryptionAlgorithm::Aes256Gcm);
}

TEST(Dek, PasswordCopyRoundTrip) {
    const auto dek = Dek::generate().value();
    const auto kek = Kek::derive("hunter2 but longer", "c2FsdHNhbHRzYWx0c2FsdA").value();
    const auto wrapped = dek.encrypt_dek(kek).value();
    EXPECT_EQ(wrapped.nonce.size(), 12u);
    EXPECT_EQ(wrapped.ciphertext.size(), 48u);
    // Derived a second time rather than reusing `kek`: the same password and salt must lead to the
    // same key, or the wrapped key could not be opened again.
    const auto again = Kek::derive("hunter2 but longer", "c2FsdHNhbHRzYWx0c2FsdA").value();
    EXPECT_EQ(Dek::decrypt_dek(again, wrapped).value(), dek);
}

TEST(Dek, RawKeyCopyRoundTripAndKeyLength) {
    const auto dek = pinned_dek();
    const auto keychain_key = counting(32, 200);
    const auto wrapped = dek.encrypt_dek_with_raw_key(keychain_key).value();
    EXPECT_EQ(Dek::decrypt_dek_with_raw_key(keychain_key, wrapped).value(), dek);

    for (std::size_t size : {0u, 16u, 33u}) {
        const std::vector<std::uint8_t> bad(size, 1);
        EXPECT_EQ(testing_support::message_of(dek.encrypt_dek_with_raw_key(bad)), "Invalid key length");
        // `wrapped` is a good value here, so the refusal is down to the key's length.
        EXPECT_EQ(testing_support::message_of(Dek::decrypt_dek_with_raw_key(bad, wrapped)),
                  "Invalid key length");
    }
}

TEST(Dek, BrokenRandomSource) {
    testing_support::FailingRandom random;
    const auto generated = Dek::generate();
    ASSERT_FALSE(generated.has_value());
    EXPECT_EQ(testing_support::message_of(generated), "Random number generation failed");
    ASSERT_TRUE(generated.error().source().has_value());
    EXPECT_EQ(generated.error().source()->text, "entropy source unavailable");
    // The data key is fixed, so the draw that fails here is the one for the nonce.
    EXPECT_EQ(testing_support::message_of(pinned_dek().encrypt_dek(kek_of(1))),
              "Random number generation failed");
}

TEST(DerivedKeys, KnownAnswerAndSeparation) {
    // HKDF-SHA256 without salt, computed independently for the key 00 01 .. 1f.
    const auto keys = DerivedKeys::derive(pinned_dek()).value();
    EXPECT_EQ(hex(keys.content_key.bytes()),
              "fa8c01cd1e65e6bd2c97ad14ab49ee337079b64b1b4189da5b278c8443b222fd");
    EXPECT_EQ(hex(keys.metadata_key.bytes()),
              "5654aa2510e879ab773f6f8376902015eb2c12b8001718d17aedc3cf577210ac");
    EXPECT_EQ(hex(keys.index_key.bytes()),
              "4703e89be6a97842389e4ab02a9eb522270b026fdba5f2590ee9ca043ef32fd9");

    const auto dek = Dek::generate().value();
    const auto a = DerivedKeys::derive(dek).value();
    // Derivation draws nothing at random, so the same data key has to give the same three keys
    // again.
    EXPECT_EQ(a, DerivedKeys::derive(dek).value());
    const std::string all[] = {hex(a.content_key.bytes()), hex(a.metadata_key.bytes()),
                               hex(a.index_key.bytes()), hex(dek.bytes())};
    // Six pairs out of four values; with the data key itself among them, a working key equal to it
    // would also be caught.
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = i + 1; j < 4; ++j) EXPECT_NE(all[i], all[j]);
}

}  // namespace
}  // namespace quillmere_core::domain
