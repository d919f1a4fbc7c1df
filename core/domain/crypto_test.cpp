/*
 * Checks the cipher, digest and key-derivation functions against published answers, compared as
 * hex text so that a mismatch can be read. The AES-GCM tests also cover what vectors can't: how a
 * key of the wrong length is refused, and whether one call leaves state behind for the next. The
 * order of calls is part of the check, since contexts are kept on the thread; moving steps or
 * table rows can leave a test passing while it proves less.
 */
#include "core/domain/crypto.hpp"

#include <gtest/gtest.h>

#include "testing/crypto_fixtures.hpp"

namespace quillmere_core::domain::crypto {
namespace {

using testing_support::bytes_of;
using testing_support::hex;

// AES-256 cases of the GCM specification's test vectors (96-bit IV, no additional data).
TEST(AesGcm, PublishedVectors) {
    // The expected text is ciphertext and tag in one string, the layout `seal` returns. With an
    // empty plaintext only the 16-byte tag is left, 32 hex digits; 16 bytes of plaintext give 32
    // bytes, 64 digits.
    const struct {
        const char* key;
        const char* iv;
        const char* plaintext;
        const char* ciphertext_and_tag;
    } cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
         "530f8afbc74536b9a963b4f1c4cb738b"},
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
         "00000000000000000000000000000000",
         "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16"
         "aedf5aa0de"
         "657ba637b391aafd255",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f"
         "61e6393ba7a0"
         "abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ciphertext_and_tag);
        const auto key = hex(c.key);
        const auto iv = hex(c.iv);
        const auto sealed = seal(key, std::span<const std::uint8_t, 12>(iv.data(), 12), hex(c.plaintext));
        ASSERT_TRUE(sealed.has_value());
        EXPECT_EQ(hex(*sealed), c.ciphertext_and_tag);
        // In place, into room reserved for the tag: the same bytes, and the buffer is not moved.
        Bytes buffer = hex(c.plaintext);
        // Reserving may move the buffer, so it has to come before the address is noted.
        buffer.reserve(buffer.size() + kTagSize);
        const auto* before = buffer.data();
        ASSERT_TRUE(seal_in_place(key, std::span<const std::uint8_t, 12>(iv.data(), 12), buffer).has_value());
        EXPECT_EQ(hex(buffer), c.ciphertext_and_tag);
        if (before != nullptr) {
            EXPECT_EQ(buffer.data(), before);
        }
        const auto opened = open(key, iv, hex(c.ciphertext_and_tag));
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(hex(*opened), c.plaintext);
    }
}

TEST(AesGcm, KeyOfWrongLengthIsRefusedBeforeTheCipher) {
    const Nonce nonce{};
    for (std::size_t size : {0u, 16u, 31u, 33u}) {
        const std::vector<std::uint8_t> key(size, 7);
        const auto sealed = seal(key, nonce, bytes_of("x"));
        ASSERT_FALSE(sealed.has_value());
        EXPECT_EQ(testing_support::message_of(sealed), "Invalid key length");
        ASSERT_TRUE(sealed.error().source().has_value());
        EXPECT_EQ(sealed.error().source()->kind, "key_length");
        // Sixteen bytes is just enough for a tag, so the data itself has an acceptable length and
        // the refusal is about the key alone.
        EXPECT_EQ(testing_support::message_of(open(key, nonce, std::vector<std::uint8_t>(16))),
                  "Invalid key length");
        Bytes buffer = bytes_of("x");
        EXPECT_EQ(testing_support::message_of(seal_in_place(key, nonce, buffer)), "Invalid key length");
        // A refusal before any encryption still empties the buffer, so a caller that ignores the
        // error can't go on to store the plaintext as if it were sealed.
        EXPECT_TRUE(buffer.empty());
    }
}

// A thread keeps its cipher contexts from one message to the next: a refused message or another key
// must leave nothing behind for the next.
TEST(AesGcm, EachMessageStartsAfreshOnTheSameThread) {
    const auto key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const std::vector<std::uint8_t> other(32, 9);
    Nonce nonce{};
    nonce[0] = 1;
    const auto sealed = seal(key, nonce, bytes_of("payload"));
    ASSERT_TRUE(sealed.has_value());
    auto tampered = *sealed;
    // The tag is at the end: 7 bytes of payload make 23 sealed bytes, and this flips the lowest
    // bit of the last one, so only the tag is wrong.
    tampered.back() ^= 1;
    EXPECT_EQ(testing_support::message_of(open(key, nonce, tampered)), "Encryption failed");
    EXPECT_FALSE(open(other, nonce, *sealed).has_value());
    EXPECT_FALSE(open(key, nonce, std::vector<std::uint8_t>(8)).has_value());  // shorter than a tag
    ASSERT_TRUE(seal(other, nonce, bytes_of("something else")).has_value());
    const auto opened = open(key, nonce, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, bytes_of("payload"));
    // GCM is deterministic: the same key, nonce and plaintext give the same bytes, so anything
    // left over would show here. Repeating a nonce is fine only for such a comparison; with a key
    // in real use it breaks GCM's protection.
    EXPECT_EQ(*seal(key, nonce, bytes_of("payload")), *sealed);
}

// RFC 5869, test cases 1 and 3 (case 3 is the no-salt form the key hierarchy uses).
TEST(HkdfSha256, Rfc5869Vectors) {
    const struct {
        const char* ikm;
        const char* salt;
        const char* info;
        const char* prk;
        const char* okm;
    } cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.okm);
        // Extract is compared on its own, so a wrong result shows which of the two HKDF steps went
        // wrong.
        const auto prk = hkdf_sha256_extract(hex(c.salt), hex(c.ikm));
        EXPECT_EQ(hex(prk.bytes()), c.prk);
        const auto info = hex(c.info);
        // The size of the output buffer sets how much is derived. 42 bytes is more than one
        // 32-byte HMAC output, so a second block is needed too, of which 10 bytes are used.
        std::vector<std::uint8_t> okm(42);
        ASSERT_TRUE(hkdf_sha256_expand(prk.bytes(), std::string(info.begin(), info.end()), okm).has_value());
        EXPECT_EQ(hex(okm), c.okm);
    }
}

// RFC 4231, test cases 1, 2 and 6 (short key, text key, key longer than a block), and an empty key and
// message after a key was used on the same thread.
TEST(HmacSha256, Rfc4231Vectors) {
    const struct {
        std::vector<std::uint8_t> key;
        std::string data;
        const char* tag;
    } cases[] = {
        {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {{}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
        {bytes_of("Jefe"), "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::vector<std::uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    // SHA-256 works on 64-byte blocks: the 131-byte key is longer than that and is hashed first,
    // while the shorter ones are padded with zeros.
    for (const auto& c : cases) EXPECT_EQ(hex(hmac_sha256(c.key, bytes_of(c.data))), c.tag);
}

// One after another on a thread, which keeps its digest context between them.
TEST(Sha256, KnownDigests) {
    // Two rounds make each message follow the other: "abc" is hashed after the empty message only
    // in the second round.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(hex(sha256(bytes_of("abc"))),
                  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        EXPECT_EQ(hex(sha256(bytes_of(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    }
}

}  // namespace
}  // namespace quillmere_core::domain::crypto
