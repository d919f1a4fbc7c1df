/*
 * Checks the two outside forms of a sealed value, Base64 for the wire and compact JSON for local
 * use, together with the text names of chunks and their storage keys. Values sealed by the real
 * encryptor are sent through each form and compared afterwards, and fixed inputs pin the exact
 * characters. Tables of malformed input pin which error is reported, so the strictness of both
 * readers is part of what is tested.
 */
#include "core/model/base.hpp"

#include <gtest/gtest.h>

#include "core/adapters/aes_gcm_encryptor.hpp"
#include "core/model/file.hpp"
#include "testing/crypto_fixtures.hpp"

namespace quillmere_core::model {
namespace {

using foundation::json::from_json_text;
using foundation::json::to_json_text;
using testing_support::bytes_of;
using testing_support::counting;

TEST(EncryptedData, WireFormOfAWrappedKey) {
    const auto encryptor = adapters::AesGcmEncryptor::create(counting(32)).value();
    const auto sealed = encryptor.encrypt(counting(32, 50)).value();
    const auto wire = to_base64(sealed);
    // 12 and 48 bytes need no padding: 16 and 64 characters.
    EXPECT_EQ(wire.nonce.size(), 16u);
    EXPECT_EQ(wire.ciphertext.size(), 64u);
    EXPECT_EQ(wire.nonce.find('='), std::string::npos);
    EXPECT_EQ(wire.algorithm, EncryptionAlgorithm::Aes256Gcm);
    const auto back = EncryptedData::try_from(wire).value();
    EXPECT_EQ(back, sealed);
    // Opening the converted value shows that nonce, ciphertext and tag all survived the trip,
    // beyond the field comparison above.
    EXPECT_EQ(encryptor.decrypt(back).value(), counting(32, 50));
}

TEST(EncryptedData, WireFormKnownAnswer) {
    const EncryptedData value{counting(12), bytes_of("abcd"), EncryptionAlgorithm::Aes256Gcm};
    const auto wire = to_base64(value);
    EXPECT_EQ(wire.nonce, "AAECAwQFBgcICQoL");
    // Four bytes split into a full group, "YWJj", and one left-over byte, "ZA" with two padding
    // signs.
    EXPECT_EQ(wire.ciphertext, "YWJjZA==");
}

// Each failing case breaks one rule of strict Base64. The 15-character nonce lacks its padding
// sign, a space inside the text is not skipped, and in "ZB==" the B is 000001, whose low four bits
// belong to no byte and must be zero.
TEST(EncryptedData, WireTextsThatDoNotDecode) {
    const struct {
        std::string nonce;
        std::string ciphertext;
        const char* error;
    } cases[] = {
        {"n", "c", "failed to decode base64 nonce"},  // the nonce is decoded first
        {"AAECAwQFBgcICQo", "YWJjZA==", "failed to decode base64 nonce"},
        {"AAECAwQFBgcICQoL", "YWJjZA", "failed to decode base64 ciphertext"},    // padding stripped
        {"AAECAwQFBgcICQoL", "YWJjZB==", "failed to decode base64 ciphertext"},  // non-zero trailing bits
        {"AAECAwQFBgcICQoL", "YWJj-A==", "failed to decode base64 ciphertext"},  // url-safe alphabet
        {"AAECAwQF BgcICQoL", "YWJjZA==", "failed to decode base64 nonce"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const auto converted =
            EncryptedData::try_from({c.nonce, c.ciphertext, EncryptionAlgorithm::Aes256Gcm});
        // The error is read next, which is valid only when there is no value, so the test must
        // stop here otherwise. The same holds for the source further down.
        ASSERT_FALSE(converted.has_value());
        EXPECT_EQ(converted.error().kind(), AppError::Kind::Internal);
        EXPECT_EQ(converted.error().message(), c.error);
        ASSERT_TRUE(converted.error().source().has_value());
        EXPECT_EQ(converted.error().source()->kind, "base64");
    }
    // Lengths are not checked here: an 8-byte nonce converts and fails only when opened.
    EXPECT_EQ(
        EncryptedData::try_from({"AAECAwQFBgc=", "YWJjZA==", EncryptionAlgorithm::Aes256Gcm})->nonce.size(),
        8u);
}

TEST(EncryptedData, JsonFormOfASealOfThreeBytes) {
    const auto encryptor = adapters::AesGcmEncryptor::create(counting(32)).value();
    // Supplies the nonce 0 to 11, so the start of the JSON text can be compared literally. The
    // ciphertext is checked only by its length and by reading it back.
    testing_support::ScriptedRandom random({counting(12)});
    const auto sealed = encryptor.encrypt(bytes_of("abc")).value();
    const auto text = to_json_text(sealed);
    // The ordered variant keeps members as they were written; the plain nlohmann type sorts them
    // by key, and the first-key check would then say nothing about the output.
    const auto json = nlohmann::ordered_json::parse(text);
    ASSERT_EQ(json.size(), 3u);
    EXPECT_EQ(json.begin().key(), "nonce");
    EXPECT_EQ(json["nonce"].size(), 12u);
    // Three bytes of text plus the 16-byte tag.
    EXPECT_EQ(json["ciphertext"].size(), 19u);
    EXPECT_EQ(json["algorithm"], "Aes256Gcm");
    EXPECT_TRUE(text.starts_with(R"({"nonce":[0,1,2,3,4,5,6,7,8,9,10,11],"ciphertext":[)")) << text;
    EXPECT_TRUE(text.ends_with(R"(],"algorithm":"Aes256Gcm"})")) << text;
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(from_json_text<EncryptedData>(text).value(), sealed);
}

// Fields may come in any order, unknown ones are ignored even when nested, and a bare array is
// read by position. When several fields are missing, the first in declaration order is named: with
// only the ciphertext given, the error speaks of the nonce and not of the algorithm.
TEST(EncryptedData, JsonReadingTable) {
    const EncryptedData small{{1, 2}, {3}, EncryptionAlgorithm::Aes256Gcm};
    const struct {
        const char* text;
        const char* error;  // nullptr: reads as `small`
    } cases[] = {
        {R"({"algorithm":"Aes256Gcm","ciphertext":[3],"nonce":[1,2]})", nullptr},
        {R"( {"nonce":[1,2],"ciphertext":[3],"algorithm":"Aes256Gcm","v":{"x":[null]}} )", nullptr},
        {R"([[1,2],[3],"Aes256Gcm"])", nullptr},
        {R"({"ciphertext":[3]})", "missing field `nonce`"},
        {R"({"nonce":[1,2],"algorithm":"Aes256Gcm"})", "missing field `ciphertext`"},
        {R"({"nonce":[1,2],"ciphertext":[3]})", "missing field `algorithm`"},
        {R"({"nonce":[1,2],"ciphertext":[3],"ciphertext":[3],"algorithm":"Aes256Gcm"})",
         "duplicate field `ciphertext`"},
        {R"([[1,2],[3]])", "invalid length 2, expected struct EncryptedData with 3 elements"},
        {R"({"nonce":[1,2],"ciphertext":[3],"algorithm":"Aes256Gcm"}x)", "trailing characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = from_json_text<EncryptedData>(c.text);
        if (!c.error) {
            ASSERT_TRUE(read.has_value()) << read.error().message;
            EXPECT_EQ(*read, small);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().message, c.error);
        }
    }
    // Byte values stay within 0 to 255; the algorithm name is exact.
    EXPECT_FALSE(from_json_text<EncryptedData>(R"({"nonce":[256],"ciphertext":[],"algorithm":"Aes256Gcm"})"));
    EXPECT_FALSE(from_json_text<EncryptedData>(R"({"nonce":[-1],"ciphertext":[],"algorithm":"Aes256Gcm"})"));
    // A number written with a fraction is refused even though its value is whole.
    EXPECT_FALSE(from_json_text<EncryptedData>(R"({"nonce":[1.0],"ciphertext":[],"algorithm":"Aes256Gcm"})"));
    EXPECT_FALSE(from_json_text<EncryptedData>(R"({"nonce":[],"ciphertext":[],"algorithm":"aes256gcm"})"));
}

// The fill gives byte 1 the value 0x12 and byte 2 the value 0x1a, and bytes 29 and 30 become 0xf2
// and 0xfa. Byte 31 would wrap to 0x02 but is overwritten. The ends 0x00 and 0xFF check that a
// leading zero is kept and that the largest digit is reached.
TEST(Chunk, HashStringIsLowerCaseHexHighNibbleFirst) {
    Chunk chunk;
    for (std::size_t i = 0; i < chunk.hash.size(); ++i)
        chunk.hash[i] = static_cast<std::uint8_t>(i * 8 + 0x0A);
    chunk.hash[0] = 0x00;
    chunk.hash[31] = 0xFF;
    const std::string text = chunk.hash_string();
    ASSERT_EQ(text.size(), 64u);
    EXPECT_EQ(text.substr(0, 6), "00121a");
    EXPECT_EQ(text.substr(58), "f2faff");
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ObjectKey, ChunkKeyIsUserIdSlashHash) {
    const auto user = *foundation::Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    const std::string hash(64, 'e');
    // The id was parsed from upper-case text, yet the key holds it in lower case.
    EXPECT_EQ(ObjectKey::for_chunk(user, hash).as_str(), "6f9619ff-8b86-d011-b42d-00c04fc964ff/" + hash);
}

}  // namespace
}  // namespace quillmere_core::model
