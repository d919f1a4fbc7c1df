/*
 * Pins the JSON forms of the records that store and fetch wrapped keys, and the two separate
 * spellings of the key type. Writing is compared as exact text, reading as parsed values or exact
 * messages. One wrapped key constant is shared by the writing and the fetching test.
 */
#include "api_types/encrypted_dek.hpp"

#include <gtest/gtest.h>

namespace api_types::encrypted_dek {
namespace {

using foundation::json::from_json_text;
using foundation::json::to_json_text;

const common::Base64EncryptedData kWrapped{"AAECAwQFBgcICQoL",
                                           "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v",
                                           common::EncryptionAlgorithm::Aes256Gcm};

TEST(DekKeyType, WireAndDisplayTexts) {
    // The wire text keeps the capital of the variant name, while to_string gives lower case for
    // log events. Mixing them up would break reading, as the refusal of "password" below shows.
    EXPECT_EQ(to_json_text(DekKeyType::Password), R"("Password")");
    EXPECT_EQ(to_json_text(DekKeyType::Recovery), R"("Recovery")");
    EXPECT_EQ(to_string(DekKeyType::Password), "password");
    EXPECT_EQ(to_string(DekKeyType::Recovery), "recovery");
    // A variant without payload is also accepted as an object with one key and a null value.
    EXPECT_EQ(from_json_text<DekKeyType>(R"({"Recovery":null})").value(), DekKeyType::Recovery);
    const auto wrong_case = from_json_text<DekKeyType>(R"("password")");
    ASSERT_FALSE(wrong_case.has_value());
    // With two variants the message joins the names with "or".
    EXPECT_EQ(wrong_case.error().message, "unknown variant `password`, expected `Password` or `Recovery`");
}

TEST(EncryptedDekRecords, WrittenForms) {
    EXPECT_EQ(to_json_text(GetEncryptedDekRequest{DekKeyType::Password}), R"({"key_type":"Password"})");
    // The nested record is written in place as an object, between key_type and salt, following the
    // field order.
    EXPECT_EQ(to_json_text(StoreEncryptedDekRequest{DekKeyType::Recovery, kWrapped, "recovery"}),
              R"({"key_type":"Recovery","encrypted_key":{"nonce":"AAECAwQFBgcICQoL","ciphertext":")" +
                  kWrapped.ciphertext + R"(","algorithm":"Aes256Gcm"},"salt":"recovery"})");
}

TEST(EncryptedDekRecords, FetchResponseReading) {
    // Takes the nested JSON from the writer, so this test depends on to_json_text giving a form
    // that can be read back.
    const std::string key = to_json_text(kWrapped);
    // The salt comes first and an unknown "id" last: order does not matter and extra keys are
    // skipped. The salt is compared as plain text, so it must not be decoded on the way.
    const auto read = from_json_text<GetEncryptedDekResponse>(
        R"({"salt":"c2FsdHNhbHRzYWx0c2FsdA","encrypted_key":)" + key + R"(,"id":"ignored"})");
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->encrypted_key, kWrapped);
    EXPECT_EQ(read->salt, "c2FsdHNhbHRzYWx0c2FsdA");

    // Both fields are required, and a null salt is not the same as a missing one: each has its own
    // message.
    const struct {
        std::string text;
        const char* error;
    } refused[] = {
        {R"({"encrypted_key":)" + key + "}", "missing field `salt`"},
        {R"({"encrypted_key":)" + key + R"(,"salt":null})", "invalid type: null, expected a string"},
        {R"({"salt":"recovery"})", "missing field `encrypted_key`"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        const auto r = from_json_text<GetEncryptedDekResponse>(c.text);
        // ASSERT stops the test here, because error() may only be called on a result that holds no
        // value.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.error);
    }
}

TEST(EncryptedDekRecords, StoreResponseNeedsAUuid) {
    const auto good =
        from_json_text<StoreEncryptedDekResponse>(R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})");
    ASSERT_TRUE(good.has_value()) << good.error().message;
    // The id must print back in the same lower-case hyphenated form as it was read.
    EXPECT_EQ(good->id.to_string(), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
    // Refused in turn are a string that is no UUID, a number and a missing key. Only the failure
    // is checked, not the message.
    EXPECT_FALSE(from_json_text<StoreEncryptedDekResponse>(R"({"id":"not-a-uuid"})").has_value());
    EXPECT_FALSE(from_json_text<StoreEncryptedDekResponse>(R"({"id":42})").has_value());
    EXPECT_FALSE(from_json_text<StoreEncryptedDekResponse>(R"({})").has_value());
}

}  // namespace
}  // namespace api_types::encrypted_dek
