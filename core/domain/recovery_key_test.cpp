/*
 * Follows the recovery secret from its 32 bytes to the displayed text, back through the parser,
 * and on to the key that wraps the data key. A fixed counting secret gives the known answers, so
 * text and derived key can be compared with constants, while freshly generated secrets cover the
 * round trip. Refused texts are compared by their whole message, so a change in wording or in
 * which check answers first shows up here.
 */
#include "core/domain/recovery_key.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "testing/crypto_fixtures.hpp"

namespace quillmere_core::domain {
namespace {

using testing_support::counting;
using testing_support::hex;

// The secret 00 01 .. 1f; body and text computed independently (Python's base64.b32encode).
constexpr const char* kBody = "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPWGDI";
// 34 bytes are 272 bits, which take 55 Base32 symbols: thirteen groups of four and one of three.
// With the 4-character prefix and 14 hyphens that makes 73.
constexpr const char* kText = "QMRK-AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4IB-CEQT-CQKR-MFYY-DENB-WHA5-DYPW-GDI";

RecoverySecret pinned_secret() {
    const auto bytes = counting(32);
    // The fixed-extent span takes its length on trust from the caller, so counting() must be asked
    // for exactly 32 bytes.
    return RecoverySecret(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

// A text that parses comes back as "(parsed)", which matches no expected message, so a wrongly
// accepted key fails the comparison. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value.
std::string error_of(std::string_view text) {
    auto parsed = RecoverySecret::from_display_string(text);
    if (parsed) return "(parsed)";
    EXPECT_EQ(parsed.error().kind(), AppError::Kind::Internal);
    EXPECT_FALSE(parsed.error().source().has_value());
    return parsed.error().message();
}

TEST(RecoverySecret, DisplayStringKnownAnswer) {
    const auto text = pinned_secret().to_display_string();
    EXPECT_EQ(text, kText);
    EXPECT_EQ(text.size(), 73u);
}

TEST(RecoverySecret, GeneratedSecretsRoundTrip) {
    // The symbol class leaves out 0, 1, 8 and 9, which Base32 does not use.
    const std::regex form("QMRK(-[A-Z2-7]{4}){13}-[A-Z2-7]{3}");
    for (int i = 0; i < 20; ++i) {
        const auto secret = RecoverySecret::generate().value();
        const auto text = secret.to_display_string();
        EXPECT_TRUE(std::regex_match(text, form)) << text;
        const auto parsed = RecoverySecret::from_display_string(text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
        EXPECT_EQ(hex(parsed->bytes()), hex(secret.bytes()));
    }
}

TEST(RecoverySecret, PinnedRandomSourceGivesPinnedText) {
    // The scripted source has to exist before generate() runs. The text then matches only if
    // generate() uses the 32 supplied bytes in their order.
    testing_support::ScriptedRandom random({counting(32)});
    EXPECT_EQ(RecoverySecret::generate().value().to_display_string(), kText);
}

TEST(RecoverySecret, TypedVariantsAreAccepted) {
    const std::string body = kBody;
    const std::string variants[] = {
        "qmrk-aaaq-eaye-auda-ocaj-bifq-ydio-b4ib-ceqt-cqkr-mfyy-denb-wha5-dypw-gdi",
        "QMRK AAAQ EAYE AUDA OCAJ BIFQ YDIO B4IB CEQT CQKR MFYY DENB WHA5 DYPW GDI",
        "QMRK" + body,
        "  Q-M-R-K--AAAQ\nEAYE\r\n-AUDA-\tOCAJ-BIFQ-YDIO-B4IB-CEQT-CQKR-MFYY-DENB-WHA5-DYPW-GDI-  \n",
        // no-break space, ideographic space, line separator
        "QMRK\u00a0AAAQ\u3000EAYE\u2028AUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPWGDI",
        // full upper-casing: dotless i becomes I
        "QMRK-AAAQ-EAYE-AUDA-OCAJ-B\u0131FQ-YDIO-B4IB-CEQT-CQKR-MFYY-DENB-WHA5-DYPW-GD\u0131",
    };
    for (const auto& text : variants) {
        SCOPED_TRACE(text);
        const auto parsed = RecoverySecret::from_display_string(text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
        EXPECT_EQ(hex(parsed->bytes()), hex(counting(32)));
    }
}

TEST(RecoverySecret, ParseFailures) {
    const std::string body = kBody;
    // Replaces one body symbol and keeps the length, so a case reaches the symbol or checksum
    // checks. Positions count from the start of the body, without the prefix, as they do in the
    // expected messages.
    auto with = [&](std::size_t position, char c) {
        std::string changed = body;
        changed[position] = c;
        return "QMRK" + changed;
    };
    const std::string invalid_symbol = "Invalid Base32 encoding in recovery key: invalid symbol at ";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "Recovery key must start with QMRK prefix"},
        {body, "Recovery key must start with QMRK prefix"},
        {"QMRX" + body, "Recovery key must start with QMRK prefix"},
        {"ABCD" + body, "Recovery key must start with QMRK prefix"},
        {"QMR", "Recovery key must start with QMRK prefix"},
        {"QMRK", "Invalid recovery key length: expected 34 bytes, got 0"},
        {"QMRK" + body + "A", "Invalid recovery key length: expected 34 bytes, got 35"},
        {"QMRK" + body.substr(0, 54), "Invalid Base32 encoding in recovery key: invalid length at 53"},
        {"QMRK" + body + "AA", "Invalid Base32 encoding in recovery key: invalid length at 56"},
        {"QMRK" + body.substr(0, 48), "Invalid recovery key length: expected 34 bytes, got 30"},
        {with(0, '0'), invalid_symbol + "0"},
        {with(7, '1'), invalid_symbol + "7"},
        {with(20, '8'), invalid_symbol + "20"},
        {with(54, '9'), invalid_symbol + "54"},
        {with(30, '='), invalid_symbol + "30"},
        {with(3, '\xc3'), invalid_symbol + "3"},  // not UTF-8 at all
        // the last symbol carries 2 payload bits and 3 unused ones
        {with(54, 'J'), "Invalid Base32 encoding in recovery key: non-zero trailing bits at 54"},
        {with(54, 'Q'), "Recovery key checksum verification failed"},
        {with(0, 'B'), "Recovery key checksum verification failed"},
        {with(51, 'A'), "Recovery key checksum verification failed"},  // inside the checksum bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(error_of(c.text), c.error);
    }
}

TEST(RecoveryKey, DerivationKnownAnswer) {
    const auto key = RecoveryKey::derive(pinned_secret()).value();
    // A different hash or info text would change this value, and recovery copies wrapped under the
    // earlier key would no longer open.
    EXPECT_EQ(hex(key.bytes()), "fdd58ef689be74e310831d11bb75abc042eb8c9b1ea6d8fd200d51cb05603a0a");
}

TEST(RecoveryKey, WrapsAndUnwrapsTheDek) {
    const auto dek = Dek::generate().value();
    const auto key = RecoveryKey::derive(pinned_secret()).value();
    const auto wrapped = key.encrypt_dek(dek).value();
    EXPECT_EQ(wrapped.nonce.size(), 12u);
    // 32 key bytes plus the 16-byte tag.
    EXPECT_EQ(wrapped.ciphertext.size(), 48u);
    EXPECT_EQ(key.decrypt_dek(wrapped).value(), dek);

    // The way back from the text the user kept.
    const auto typed = RecoverySecret::from_display_string(pinned_secret().to_display_string()).value();
    // Derivation takes no random input, so a key derived again from the typed text opens the copy
    // wrapped earlier.
    EXPECT_EQ(RecoveryKey::derive(typed).value().decrypt_dek(wrapped).value(), dek);
}

TEST(RecoveryKey, RecoveryCopySaltTextIsEightLowerCaseLetters) {
    // regex_match must cover the whole text, so a ninth character would fail too.
    EXPECT_TRUE(std::regex_match(std::string(kRecoveryCopySaltText), std::regex("[a-z]{8}")));
}

}  // namespace
}  // namespace quillmere_core::domain
