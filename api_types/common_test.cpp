/*
 * Pins the JSON form of a Base64 sealed value. One test fixes the written text, a table covers
 * accepted and refused inputs with their messages, and the last test reads from an already parsed
 * value, where repeated keys behave differently than in text.
 */
#include "api_types/common.hpp"

#include <gtest/gtest.h>

#include "api_types/reading_table.hpp"

namespace api_types::common {
namespace {

using foundation::json::from_json_text;
using foundation::json::from_json_value;
using foundation::json::to_json_text;

// The initialisers are positional: nonce, ciphertext, algorithm. The expected text below repeats
// both strings.
const Base64EncryptedData sealed{"AAECAwQFBgcICQoL",
                                 "c2VhbGVkIGJ5dGVzIGFuZCB0YWc=", EncryptionAlgorithm::Aes256Gcm};

TEST(Base64EncryptedData, WritesCompactlyInKeyOrder) {
    EXPECT_EQ(
        to_json_text(sealed),
        R"({"nonce":"AAECAwQFBgcICQoL","ciphertext":"c2VhbGVkIGJ5dGVzIGFuZCB0YWc=","algorithm":"Aes256Gcm"})");
    // The display text equals the wire name, unlike the lower-case texts of DekKeyType.
    EXPECT_EQ(to_string(EncryptionAlgorithm::Aes256Gcm), "Aes256Gcm");
}

TEST(Base64EncryptedData, ReadingTable) {
    // Expected values such as {"n", "c"} rely on the struct's default algorithm, but the JSON must
    // still name it: without the key, reading fails. A variant without payload may also be written
    // as {"Aes256Gcm":null}, while any payload other than null is refused. The array form needs
    // exactly three elements, and its messages for two and for four differ. Text after the closing
    // brace is an error too.
    const std::vector<testing::ReadCase<Base64EncryptedData>> cases = {
        {R"({"algorithm":"Aes256Gcm","ciphertext":"c","nonce":"n"})", Base64EncryptedData{"n", "c"}, ""},
        {R"({"nonce":"n","ciphertext":"c","algorithm":"Aes256Gcm","version":{"v":[1,2]}})",
         Base64EncryptedData{"n", "c"}, ""},
        {R"({"nonce":"n","ciphertext":"c","algorithm":{"Aes256Gcm":null}})", Base64EncryptedData{"n", "c"},
         ""},
        // the texts are not decoded here: unpadded or not Base64 at all
        {R"(["n","c","Aes256Gcm"])", Base64EncryptedData{"n", "c"}, ""},
        {R"({"nonce":"AAECAwQFBgcICQoL","ciphertext":"YWJj","algorithm":"Aes256Gcm"})",
         Base64EncryptedData{"AAECAwQFBgcICQoL", "YWJj"}, ""},
        {R"({"nonce":"n","ciphertext":"c"})", std::nullopt, "missing field `algorithm`"},
        {R"({"algorithm":"Aes256Gcm"})", std::nullopt, "missing field `nonce`"},
        {R"({"nonce":"n","ciphertext":"c","algorithm":"aes256gcm"})", std::nullopt,
         "unknown variant `aes256gcm`, expected `Aes256Gcm`"},
        {R"({"nonce":"n","ciphertext":"c","algorithm":{"Aes256Gcm":1}})", std::nullopt,
         "invalid type: integer `1`, expected unit"},
        {R"({"nonce":"n","nonce":"n","ciphertext":"c","algorithm":"Aes256Gcm"})", std::nullopt,
         "duplicate field `nonce`"},
        {R"({"nonce":null,"ciphertext":"c","algorithm":"Aes256Gcm"})", std::nullopt,
         "invalid type: null, expected a string"},
        {R"(["n","c"])", std::nullopt,
         "invalid length 2, expected struct Base64EncryptedData with 3 elements"},
        {R"(["n","c","Aes256Gcm",null])", std::nullopt, "invalid length 4, expected fewer elements in array"},
        {R"({"nonce":"n","ciphertext":"c","algorithm":"Aes256Gcm"} x)", std::nullopt, "trailing characters"},
        {R"("sealed")", std::nullopt, "invalid type: string \"sealed\", expected struct Base64EncryptedData"},
    };
    testing::expect_reading_table(cases);
}

// nlohmann::json::parse keeps the last of repeated keys, so the duplicate is gone before the codec
// sees the value, and "b" wins. The same text given to from_json_text fails with a duplicate field
// error, as the table above shows.
TEST(Base64EncryptedData, InterfaceArgumentKeepsTheLastRepeatedKey) {
    auto r = from_json_value<Base64EncryptedData>(
        nlohmann::json::parse(R"({"nonce":"a","nonce":"b","ciphertext":"c","algorithm":"Aes256Gcm"})"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->nonce, "b");
}

}  // namespace
}  // namespace api_types::common
