/*
 * Exercises the AES-GCM adapter through its public calls: round trips, sizes, a fixed known
 * answer, key length errors, failure of the random source and use from several threads. Tests that
 * need control over randomness declare a scripted or failing source as a local object, which acts
 * on the seals that follow it.
 */
#include "core/adapters/aes_gcm_encryptor.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/domain/crypto.hpp"
#include "testing/crypto_fixtures.hpp"

namespace quillmere_core::adapters {
namespace {

using testing_support::bytes_of;
using testing_support::counting;
using testing_support::hex;

TEST(AesGcmEncryptor, SealsUnderAFreshNonceAndOpensAgain) {
    const auto encryptor = AesGcmEncryptor::create(counting(32)).value();
    const auto plaintext = bytes_of("chunk contents after compression");
    const auto first = encryptor.encrypt(plaintext).value();
    const auto second = encryptor.encrypt(plaintext).value();
    EXPECT_EQ(first.nonce.size(), 12u);
    EXPECT_EQ(first.ciphertext.size(), plaintext.size() + 16);
    EXPECT_EQ(first.algorithm, model::EncryptionAlgorithm::Aes256Gcm);
    // Sealing the same plaintext twice must differ in both nonce and ciphertext, as a repeated
    // nonce would make the two ciphertexts equal.
    EXPECT_NE(first.nonce, second.nonce);
    EXPECT_NE(first.ciphertext, second.ciphertext);
    EXPECT_EQ(encryptor.decrypt(first).value(), plaintext);
    EXPECT_EQ(encryptor.decrypt(second).value(), plaintext);
}

TEST(AesGcmEncryptor, EmptyPlaintextIsTheTagAlone) {
    const auto encryptor = AesGcmEncryptor::create(counting(32)).value();
    // GCM adds no padding, so zero bytes of plaintext give zero bytes of ciphertext plus the
    // 16-byte tag.
    const auto sealed = encryptor.encrypt({}).value();
    EXPECT_EQ(sealed.ciphertext.size(), 16u);
    const auto opened = encryptor.decrypt(sealed);
    // An empty plaintext has to come back as a success holding no bytes, which differs from a
    // failure to open.
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->empty());
}

// The nonce comes from the one random source: pinning it pins the whole seal.
TEST(AesGcmEncryptor, KnownAnswerWithPinnedNonce) {
    const auto encryptor = AesGcmEncryptor::create(std::vector<std::uint8_t>(32, 0x42)).value();
    // Never handed to the encryptor: declaring it is enough, so it must stay although it looks
    // unused. counting(12, 100) yields the bytes 100 to 111, which are 64 to 6f in hex.
    testing_support::ScriptedRandom random({counting(12, 100)});
    const auto sealed = encryptor.encrypt(counting(32)).value();
    EXPECT_EQ(hex(sealed.nonce), "6465666768696a6b6c6d6e6f");
    // The 48 bytes are 32 of ciphertext followed by 16 of tag. A changed layout or added
    // associated data would still pass a round trip but fails here.
    EXPECT_EQ(
        hex(sealed.ciphertext),
        "5b22bedb88288b3bae1f8a5330468325fd34f41353c905cc16e76c9b4492433caf28cbcf56d3d61e83c67f8d7333a3d1");
}

TEST(AesGcmEncryptor, KeyMustBe32Bytes) {
    // 31 and 33 sit on either side of the right length; 16 is a valid AES-128 key size and must be
    // refused all the same.
    for (std::size_t size : {16u, 31u, 33u}) {
        const auto made = AesGcmEncryptor::create(std::vector<std::uint8_t>(size, 1));
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error().kind(), AppError::Kind::Internal);
        EXPECT_EQ(testing_support::message_of(made), "Invalid key length");
        EXPECT_TRUE(made.error().source().has_value());
    }
}

TEST(AesGcmEncryptor, BrokenRandomSourceFailsTheSeal) {
    const auto encryptor = AesGcmEncryptor::create(counting(32)).value();
    // Declared after creation, so the failure hits the drawing of the nonce.
    testing_support::FailingRandom random;
    const auto sealed = encryptor.encrypt(bytes_of("x"));
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(testing_support::message_of(sealed), "Random number generation failed");
}

TEST(AesGcmEncryptor, SealInPlaceOpensWithItsNonceAndEmptiesTheBufferOnFailure) {
    const auto encryptor = AesGcmEncryptor::create(counting(32)).value();
    const std::vector<std::uint8_t> plain = bytes_of("sealed where it lies");
    std::vector<std::uint8_t> buffer = plain;
    auto nonce = encryptor.seal_in_place(buffer);
    ASSERT_TRUE(nonce.has_value());
    ASSERT_EQ(buffer.size(), plain.size() + AesGcmEncryptor::kSealOverhead);
    // The returned nonce and the buffer together form an ordinary EncryptedData, so bytes sealed
    // in place open through decrypt as well.
    EXPECT_EQ(encryptor.decrypt({*nonce, buffer, model::EncryptionAlgorithm::Aes256Gcm}), plain);

    // Comes after the first seal, which needs a working source.
    testing_support::FailingRandom random;
    buffer = plain;
    EXPECT_FALSE(encryptor.seal_in_place(buffer).has_value());
    EXPECT_TRUE(buffer.empty());  // never the plain bytes left where a sealed object was expected
}

// A chunk's nonce comes from the frame it seals, under a key of its own derived from the data key:
// two writers of one frame store the same bytes under the same nonce, another frame gets another
// nonce, and no random value is drawn (so a broken random source does not stop it either).
TEST(AesGcmEncryptor, ChunkSealsDeriveTheirNonceFromTheFrame) {
    const auto key = counting(32);
    const auto encryptor = AesGcmEncryptor::create(key).value();
    const auto other_writer = AesGcmEncryptor::create(key).value();
    const std::vector<std::uint8_t> frame = bytes_of("one compressed frame");
    std::vector<std::uint8_t> first = frame, second = frame, other = bytes_of("another compressed frame");
    // In force for all the chunk seals below: one that drew a random value would return an error
    // instead of a nonce.
    testing_support::FailingRandom random;
    const auto nonce = encryptor.seal_chunk_in_place(first).value();
    EXPECT_EQ(other_writer.seal_chunk_in_place(second).value(), nonce);
    EXPECT_EQ(second, first);
    EXPECT_NE(encryptor.seal_chunk_in_place(other).value(), nonce);
    EXPECT_EQ(encryptor.decrypt({nonce, first, model::EncryptionAlgorithm::Aes256Gcm}).value(), frame);

    // HMAC-SHA256 of the frame under HKDF-SHA256(data key, info "quillmere-chunk-nonce-v1"), cut to 12.
    foundation::SecretArray<32> nonce_key;
    // The expected nonce is rebuilt from the primitives with the label spelled out, so a changed
    // label or derivation in the adapter fails here. Such a change would give the same frame a
    // different stored object.
    ASSERT_TRUE(domain::crypto::hkdf_sha256_expand(domain::crypto::hkdf_sha256_extract({}, key).bytes(),
                                                   "quillmere-chunk-nonce-v1", nonce_key.mutable_bytes())
                    .has_value());
    const auto mac = domain::crypto::hmac_sha256(nonce_key.bytes(), frame);
    EXPECT_EQ(nonce, std::vector<std::uint8_t>(mac.begin(), mac.begin() + 12));
}

TEST(AesGcmEncryptor, OneValueServesManyThreads) {
    const auto encryptor = AesGcmEncryptor::create(counting(32)).value();
    std::vector<std::jthread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Lengths and fill differ by thread: thread 2 seals 200 to 249 bytes of value 2,
                // and thread 0 starts with an empty plaintext. Data mixed up between threads would
                // therefore show.
                const std::vector<std::uint8_t> plain(static_cast<std::size_t>(t * 100 + i),
                                                      static_cast<std::uint8_t>(t));
                auto sealed = encryptor.encrypt(plain);
                if (sealed && encryptor.decrypt(*sealed) == plain) ++good;
            }
        });
    }
    // Destroying a jthread joins it, so the count is final when read: 4 threads of 50 rounds make
    // 200.
    threads.clear();
    EXPECT_EQ(good.load(), 200);
}

}  // namespace
}  // namespace quillmere_core::adapters
