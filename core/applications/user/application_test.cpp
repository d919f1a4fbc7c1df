#include "core/applications/user/application.hpp"

#include <algorithm>
#include <cctype>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/standin_env.hpp"

namespace quillmere_core::applications::user {
namespace {

using api_types::encrypted_dek::DekKeyType;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kEncryptionPassword = "tangerine submarine 42";

class UserUseCaseTest : public quillmere_testing::StandinTest {
  protected:
    // value() throws if the generation failed, which ends the test as a failure.
    domain::Dek new_key() { return domain::Dek::generate().value(); }

    // The key is set up under the encryption password, as the set-up command does.
    domain::Dek set_up_encryption() {
        sign_in();
        domain::Dek dek = new_key();
        // An EXPECT is needed here: the ASSERT macros return without a value, which does not
        // compile in a function that returns a key.
        EXPECT_TRUE(update_dek(env(), dek, kEncryptionPassword, DekKeyType::Password));
        return dek;
    }
};

TEST_F(UserUseCaseTest, SignUpAndSignInReturnTheServiceAnswersAndLogTheirIds) {
    auto created = create_user(env(), {"Ada", "ada@example.com", "account pw"});
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->email, "ada@example.com");
    EXPECT_FALSE(created->email_verified);
    auto logged = events("User created");
    // Fatal on purpose, since the next lines index the first event.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].field("user_id"), created->id.to_string());
    EXPECT_EQ(logged[0].target, kUserTarget);

    // No sign-in before the address is confirmed.
    auto unconfirmed = login(env(), {"ada@example.com", "account pw"});
    ASSERT_FALSE(unconfirmed);
    EXPECT_EQ(unconfirmed.error().kind(), AppError::Kind::PermissionDenied);
    // A refused sign-in must leave no success event behind.
    EXPECT_EQ(events("User logged in").size(), 0u);
    standin().confirm_address("ada@example.com");

    // The same credentials as in the refused attempt, so the confirmation is the only thing that
    // changed.
    auto signed_in = login(env(), {"ada@example.com", "account pw"});
    ASSERT_TRUE(signed_in) << signed_in.error();
    EXPECT_EQ(signed_in->user_id, created->id);
    EXPECT_FALSE(signed_in->access_token.empty());
    EXPECT_EQ(events("User logged in").at(0).field("user_id"), created->id.to_string());
    // The session serves the authenticated ports from now on.
    EXPECT_TRUE(env().remote_storage_api.list());

    auto refused = login(env(), {"ada@example.com", "wrong"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppError::Kind::PermissionDenied);
    // Still the one event of the successful sign-in; the wrong password added none.
    EXPECT_EQ(events("User logged in").size(), 1u);
    auto again = create_user(env(), {"Ada", "ada@example.com", "x"});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), AppError::Kind::Internal);  // the service's Conflict
    EXPECT_THAT(all_log_lines(), Not(HasSubstr("account pw")));
}

// The queued answer holds another address than the request, so the logged value shows which of the
// two was read.
TEST_F(UserUseCaseTest, TheAddressLoggedIsTheServicesNotTheRequests) {
    standin().answer_next("auth/signup", 200,
                          R"({"id":"00000000-0000-4000-8000-000000000001","name":"Ada",)"
                          R"("email":"stored@example.com","email_verified":true})");
    auto created = create_user(env(), {"Ada", "Typed@Example.com", "pw"});
    ASSERT_TRUE(created) << created.error();
    EXPECT_TRUE(created->email_verified);
    EXPECT_EQ(events("User created").at(0).field("email"), "stored@example.com");
}

TEST_F(UserUseCaseTest, PasswordCopyOpensWithItsPasswordOnlyAndEveryWriteHasAFreshSalt) {
    const domain::Dek dek = set_up_encryption();
    ASSERT_TRUE(update_dek(env(), dek, kEncryptionPassword, DekKeyType::Password));
    // Two writes are expected: one from the set-up and one from the explicit update above.
    const auto stored = bodies("api/encrypted_dek/store");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["key_type"], "Password");
    EXPECT_EQ(stored[0]["salt"].get<std::string>().size(), 22u);
    // Key and password are the same in both writes, so a reused salt would show up here as equal
    // texts.
    EXPECT_NE(stored[0]["salt"], stored[1]["salt"]);
    EXPECT_NE(stored[0]["encrypted_key"], stored[1]["encrypted_key"]);

    auto opened = unlock_dek(env(), kEncryptionPassword, DekKeyType::Password);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, dek);
    EXPECT_EQ(events("DEK unlocked").at(0).field("key_type"), "password");

    // A wrong password gets through the fetch and the derivation and fails at the unwrapping, with
    // a message that does not mention the password.
    auto wrong = unlock_dek(env(), "not it", DekKeyType::Password);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "Internal error: Encryption failed");
    // Only password copies were written, so asking for the recovery copy gives the service's
    // not-found answer, which keeps its kind through the conversion.
    auto missing = unlock_dek(env(), kEncryptionPassword, DekKeyType::Recovery);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppError::Kind::NotFound);

    const std::string lines = all_log_lines();
    EXPECT_THAT(lines, Not(HasSubstr(kEncryptionPassword)));
    EXPECT_THAT(lines, Not(HasSubstr(stored[1]["salt"].get<std::string>())));
}

TEST_F(UserUseCaseTest, AStoredSaltThatIsNotASaltStringFailsBeforeTheDerivation) {
    sign_in();
    const std::string sealed = R"({"nonce":"AAAAAAAAAAAAAAAA","ciphertext":"AAAA","algorithm":"Aes256Gcm"})";
    // One salt for each way to fail: 3 characters are too few, a space is not allowed, 65
    // characters are too many, and "$" is outside the set.
    for (const std::string& salt :
         std::vector<std::string>{"abc", "has space in it", std::string(65, 'a'), "bad$char"}) {
        SCOPED_TRACE(salt);
        standin().answer_next("api/encrypted_dek/get", 200,
                              R"({"encrypted_key":)" + sealed + R"(,"salt":")" + salt + R"("})");
        auto opened = unlock_dek(env(), kEncryptionPassword, DekKeyType::Password);
        ASSERT_FALSE(opened);
        // This prefix belongs to the salt check, so it shows that the call stopped there and not
        // at the derivation or the decryption.
        EXPECT_THAT(opened.error().message(), ::testing::StartsWith("Password hash error: "));
    }
    // A good salt over a damaged wire form still costs a derivation, then fails at the decoding.
    standin().answer_next("api/encrypted_dek/get", 200,
                          R"({"encrypted_key":{"nonce":"!!","ciphertext":"AAAA","algorithm":"Aes256Gcm"},)"
                          R"("salt":"c2FsdHNhbHRzYWx0c2FsdA"})");
    // The 22-character salt passes the check. The nonce "!!" is not base64, so the error comes
    // from decoding the wire form.
    auto damaged = unlock_dek(env(), kEncryptionPassword, DekKeyType::Password);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message(), "failed to decode base64 nonce");
}

TEST_F(UserUseCaseTest, ChangedPasswordOpensTheSameKeyAndTheOldOneNoLonger) {
    const domain::Dek dek = set_up_encryption();
    auto recovery = generate_recovery_key(env(), dek);
    ASSERT_TRUE(recovery) << recovery.error();

    ASSERT_TRUE(change_password(env(), dek, "a brand new one"));
    EXPECT_EQ(events("Password changed \u2014 DEK re-encrypted with new KEK").size(), 1u);
    // The last body is the one from change_password; the set-up and the recovery key wrote the two
    // before it.
    EXPECT_EQ(bodies("api/encrypted_dek/store").back()["key_type"], "Password");
    auto opened = unlock_dek(env(), "a brand new one", DekKeyType::Password);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, dek);
    // The new copy took the place of the old one, so the old password has nothing left to open.
    EXPECT_FALSE(unlock_dek(env(), kEncryptionPassword, DekKeyType::Password));
    // The recovery copy is untouched and still opens the same key.
    auto recovered = unlock_with_recovery_key(env(), *recovery);
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(*recovered, dek);
}

TEST_F(UserUseCaseTest, RecoveryKeysAreNewEachTimeAndOpenTheKeyAsTypedInAnyForm) {
    const domain::Dek dek = set_up_encryption();
    auto first = generate_recovery_key(env(), dek);
    auto second = generate_recovery_key(env(), dek);
    ASSERT_TRUE(first && second);
    for (const auto* text : {&*first, &*second}) {
        EXPECT_EQ(text->size(), 73u);
        EXPECT_TRUE(text->starts_with("QMRK-"));
    }
    EXPECT_NE(*first, *second);
    const auto stored = bodies("api/encrypted_dek/store");
    // The set-up's password copy comes first, so indices 1 and 2 are the two recovery copies.
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1]["key_type"], "Recovery");
    EXPECT_EQ(stored[1]["salt"], stored[2]["salt"]);  // one fixed text

    // Only the newest copy is kept: the first text no longer opens it.
    EXPECT_FALSE(unlock_with_recovery_key(env(), *first));
    std::string typed = *second;
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(typed.begin(), typed.end(), typed.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    typed.erase(std::remove(typed.begin(), typed.end(), '-'), typed.end());
    auto opened = unlock_with_recovery_key(env(), typed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, dek);
    // Just one event, because the attempt with the first text failed before its log line.
    EXPECT_EQ(events("DEK unlocked via recovery key").size(), 1u);

    const std::string lines = all_log_lines();
    // The searched pieces start behind the prefix: 5 characters with its hyphen in the shown text,
    // 4 in the typed form, which has no hyphens.
    EXPECT_THAT(lines, Not(HasSubstr(second->substr(5, 20))));
    EXPECT_THAT(lines, Not(HasSubstr(typed.substr(4, 20))));
}

TEST_F(UserUseCaseTest, ARecoveryKeyThatDoesNotParseMakesNoRequest) {
    const domain::Dek dek = set_up_encryption();
    std::string text = generate_recovery_key(env(), dek).value();
    // Swaps one character for one that is certain to differ: "A" becomes "B", anything else
    // becomes "A". The length stays right, so the parser has to notice the altered character
    // itself.
    text[10] = text[10] == 'A' ? 'B' : 'A';
    // Counted after the set-up and compared at the end, so the test does not depend on how many
    // fetches came earlier.
    const std::size_t before = calls("api/encrypted_dek/get");
    for (const std::string& bad : {text, std::string("QMRA-AAAA"), std::string("QMRK")}) {
        auto opened = unlock_with_recovery_key(env(), bad);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind(), AppError::Kind::Internal);
    }
    EXPECT_EQ(calls("api/encrypted_dek/get"), before);
}

TEST_F(UserUseCaseTest, ARecoveryCopyOpensWhateverSaltTheServiceSendsWithIt) {
    const domain::Dek dek = set_up_encryption();
    const std::string text = generate_recovery_key(env(), dek).value();
    const auto stored = bodies("api/encrypted_dek/store").back();
    // Sends back the key just stored, with a salt that check_phc_salt would refuse for its "?" and
    // its space. The test would fail if the recovery path began to check salts.
    standin().answer_next(
        "api/encrypted_dek/get", 200,
        nlohmann::json{{"encrypted_key", stored["encrypted_key"]}, {"salt", "?? anything"}}.dump());
    auto opened = unlock_with_recovery_key(env(), text);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, dek);
}

TEST_F(UserUseCaseTest, ARecoveryKeyTheServiceDidNotTakeIsNeverShown) {
    const domain::Dek dek = set_up_encryption();
    // The queued failure meets the store call inside generate_recovery_key, after the secret has
    // been made and the key wrapped.
    standin().answer_next("api/encrypted_dek/store", 500, R"({"type":"Internal"})");
    auto refused = generate_recovery_key(env(), dek);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Internal);
    EXPECT_TRUE(events("Recovery key generated and stored").empty());
    standin().answer_next("api/encrypted_dek/store", 500, R"({"type":"Internal"})");
    // A second failure is queued for this call, which must report it and not claim a changed
    // password.
    EXPECT_FALSE(change_password(env(), dek, "other"));
    // The password copy is still the old one.
    EXPECT_TRUE(unlock_dek(env(), kEncryptionPassword, DekKeyType::Password));
}

}  // namespace
}  // namespace quillmere_core::applications::user
