/*
 * Checks path sealing and the blind index against pinned values, then their behaviour on empty
 * paths, ill-formed text, wrong key sizes and a failing random source. Seals are random, so the
 * known-answer test scripts the nonce, and the other tests compare properties or round trips.
 * Plaintexts that are not UTF-8 are sealed through the byte form and opened through the path form,
 * which is where the text check sits.
 */
#include "core/domain/metadata_crypto.hpp"

#include <gtest/gtest.h>

#include "core/domain/crypto.hpp"
#include "testing/crypto_fixtures.hpp"

namespace quillmere_core::domain::metadata_crypto {
namespace {

using testing_support::bytes_of;
using testing_support::hex;

// The metadata and index keys derived from the data key 00 01 .. 1f.
const auto kMetadataKey =
    testing_support::hex("5654aa2510e879ab773f6f8376902015eb2c12b8001718d17aedc3cf577210ac");
// Differs from the metadata key, so a test that mixed the two up would not pass unnoticed.
const auto kIndexKey =
    testing_support::hex("4703e89be6a97842389e4ab02a9eb522270b026fdba5f2590ee9ca043ef32fd9");
constexpr const char* kPath = "/home/ana/Documents/tax 2024.pdf";

TEST(MetadataCrypto, PathKnownAnswer) {
    // Supplies the 12 nonce bytes, counting up from 100: 0x64 to 0x6f, as the next check shows.
    testing_support::ScriptedRandom random({testing_support::counting(12, 100)});
    const auto sealed = encrypt_file_path(kPath, kMetadataKey, kIndexKey).value();
    EXPECT_EQ(hex(sealed.nonce), "6465666768696a6b6c6d6e6f");
    // The path is 32 bytes long, so with the 16-byte tag the ciphertext is 48 bytes, or 96 hex
    // digits.
    EXPECT_EQ(
        hex(sealed.ciphertext),
        "703a06892f5fe6b504fa104dc64e7bc5c51392bbcd985e375d04600545abc668e2854fc8f7f6de116e412958fc34db28");
    EXPECT_EQ(hex(sealed.blind_index), "5ee76a5449846b34ae35197e74557b64626d192884447d3703c24da01dcdb748");
}

TEST(MetadataCrypto, SealIsRandomisedButTheIndexIsNot) {
    const auto a = encrypt_file_path(kPath, kMetadataKey, kIndexKey).value();
    const auto b = encrypt_file_path(kPath, kMetadataKey, kIndexKey).value();
    // The service can match versions of a path only if the index repeats exactly; the nonce and
    // ciphertext must not repeat.
    EXPECT_EQ(a.blind_index, b.blind_index);
    EXPECT_NE(a.nonce, b.nonce);
    EXPECT_NE(a.ciphertext, b.ciphertext);
    EXPECT_EQ(decrypt_file_path(a, kMetadataKey).value(), kPath);
    // Opening never looks at the index: a value received from the service carries none.
    EXPECT_EQ(decrypt_file_path({b.ciphertext, b.nonce, {}}, kMetadataKey).value(), kPath);
}

TEST(MetadataCrypto, BlindIndexIsOfTheExactBytes) {
    const auto index = [](std::string_view path, const std::vector<std::uint8_t>& key) {
        return hex(compute_blind_index(bytes_of(path), key));
    };
    const auto other_key = testing_support::counting(32);
    EXPECT_NE(index(kPath, kIndexKey), index(kPath, other_key));
    // A trailing slash, letter case or Unicode form is enough to change the index. Adding
    // normalisation would break the match with indexes computed before.
    EXPECT_NE(index("/home/ana", kIndexKey), index("/home/ana/", kIndexKey));
    EXPECT_NE(index("/home/ana", kIndexKey), index("/HOME/ana", kIndexKey));
    EXPECT_NE(index("caf\xc3\xa9", kIndexKey), index("cafe\xcc\x81", kIndexKey));  // NFC and NFD differ
    // Ties the standalone function to the sealing path, so the two cannot drift apart.
    EXPECT_EQ(index(kPath, kIndexKey), hex(encrypt_file_path(kPath, kMetadataKey, kIndexKey)->blind_index));
}

TEST(MetadataCrypto, EmptyPath) {
    const auto sealed = encrypt_file_path("", kMetadataKey, kIndexKey).value();
    // No plaintext, so only the 16-byte tag remains.
    EXPECT_EQ(sealed.ciphertext.size(), 16u);
    EXPECT_EQ(hex(sealed.blind_index), "cc28ad5d112f19bdd223b3654a3c3f4a7140e071eb75c576e4e7bef6d63ce86d");
    EXPECT_EQ(decrypt_file_path(sealed, kMetadataKey).value(), "");
}

TEST(MetadataCrypto, OpenedBytesThatAreNotUtf8) {
    // In each expected text the index is where the valid prefix ends. For '/', E2, 82 the input
    // stops inside the sequence that starts at 1. For '/', 'x', E2, 82, 41 two good bytes precede
    // the bad one, hence 2 bytes from index 2. In the last case a valid four-byte character comes
    // first, so the fault is at 4.
    const struct {
        std::vector<std::uint8_t> plaintext;
        const char* fault;
    } cases[] = {
        {{0xC3, 0x28}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{'a', 'b', 0xFF}, "invalid utf-8 sequence of 1 bytes from index 2"},
        {{'/', 0xE2, 0x82}, "incomplete utf-8 byte sequence from index 1"},
        {{'/', 'x', 0xE2, 0x82, 0x41}, "invalid utf-8 sequence of 2 bytes from index 2"},
        {{0xED, 0xA0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
        {{0xF0, 0x9F, 0x98, 0x80, 0xC0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // The byte form seals anything, so decryption succeeds and only the UTF-8 check can fail.
        const auto [ciphertext, nonce] = encrypt_bytes(c.plaintext, kMetadataKey).value();
        const auto opened = decrypt_file_path({ciphertext, nonce, {}}, kMetadataKey);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(testing_support::message_of(opened),
                  std::string("Decrypted file path is not valid UTF-8: ") + c.fault);
        EXPECT_FALSE(opened.error().source().has_value());
        // The byte form takes any plaintext.
        EXPECT_EQ(decrypt_bytes(ciphertext, nonce, kMetadataKey).value(), c.plaintext);
    }
    // A well-formed four-byte character must pass, which guards against a check that is too
    // strict.
    const auto [ciphertext, nonce] = encrypt_bytes(bytes_of("\xF0\x9F\x98\x80 ok"), kMetadataKey).value();
    EXPECT_EQ(decrypt_file_path({ciphertext, nonce, {}}, kMetadataKey).value(), "\xF0\x9F\x98\x80 ok");
}

TEST(MetadataCrypto, KeysMustBe32Bytes) {
    // AES itself also accepts 16-byte keys, so this shows that the code insists on 32.
    const std::vector<std::uint8_t> short_key(16, 1);
    EXPECT_EQ(testing_support::message_of(encrypt_file_path(kPath, short_key, kIndexKey)),
              "Invalid key length");
    EXPECT_EQ(testing_support::message_of(encrypt_file_path(kPath, kMetadataKey, short_key)),
              "Invalid key length");
    EXPECT_EQ(testing_support::message_of(encrypt_bytes(bytes_of("x"), short_key)), "Invalid key length");
    // Sealed with good keys, so the short key is the only fault in the two openings below.
    const auto sealed = encrypt_file_path(kPath, kMetadataKey, kIndexKey).value();
    EXPECT_EQ(testing_support::message_of(decrypt_file_path(sealed, short_key)), "Invalid key length");
    EXPECT_EQ(testing_support::message_of(decrypt_bytes(sealed.ciphertext, sealed.nonce, short_key)),
              "Invalid key length");
}

TEST(MetadataCrypto, BrokenRandomSource) {
    // Sealing has to draw a nonce, so it must fail here and not go on with a predictable one.
    testing_support::FailingRandom random;
    EXPECT_EQ(testing_support::message_of(encrypt_file_path(kPath, kMetadataKey, kIndexKey)),
              "Random number generation failed");
    EXPECT_EQ(testing_support::message_of(encrypt_bytes(bytes_of("x"), kMetadataKey)),
              "Random number generation failed");
}

}  // namespace
}  // namespace quillmere_core::domain::metadata_crypto
