/*
 * Checks key derivation against an outside Argon2 program and against a pinned value, then the
 * making and checking of salt texts. The comparison proves the parameters agree with another
 * implementation, while the pinned value needs no tool installed. The salt text tests swap the
 * random source for a scripted or failing one where the outcome must be predictable.
 */
#include "core/domain/kek.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "testing/crypto_fixtures.hpp"

namespace quillmere_core::domain {
namespace {

using testing_support::hex;

// The Debian `argon2` tool is an independent implementation to compare against: same parameters,
// password on standard input, the salt text's characters as the salt.
std::string argon2_tool(const std::string& password, const std::string& salt) {
    // Both values land inside single quotes in a shell command, so a test case must not contain a
    // single quote. The -r option prints only the hex digits, and -k takes the memory in KiB.
    const std::string command =
        "printf '%s' '" + password + "' | argon2 '" + salt + "' -id -v 13 -t 2 -k 19456 -p 1 -l 32 -r";
    // Stays empty if the pipe cannot be opened, and the caller's pattern check then fails.
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, pipe)) output += buf;
        pclose(pipe);
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return output;
}

TEST(Kek, MatchesTheArgon2CommandLineTool) {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/argon2")) << "argon2 is missing: scripts/setup installs it";
    const struct {
        std::string password;
        std::string salt;
    } cases[] = {
        {"correct horse battery staple", "c2FsdHNhbHRzYWx0c2FsdA"},
        {"p\xc3\xa4ssw\xc3\xb6rd", "AAAAAAAAAAAAAAAAAAAAAA"},  // UTF-8 bytes, as typed
        {"x", "12345678"},                                     // the shortest salt Argon2 takes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.salt);
        const auto expected = argon2_tool(c.password, c.salt);
        // 32 bytes are 64 hex digits. Checking the form first shows the tool's own output on
        // failure instead of a puzzling key mismatch.
        ASSERT_TRUE(std::regex_match(expected, std::regex("[0-9a-f]{64}"))) << expected;
        const auto kek = Kek::derive(c.password, c.salt);
        ASSERT_TRUE(kek.has_value()) << kek.error().debug();
        EXPECT_EQ(hex(kek->bytes()), expected);
    }
}

TEST(Kek, PinnedKnownAnswer) {
    // Same inputs as the first case above. A change to any cost parameter changes this value, and
    // keys derived earlier could no longer be reproduced.
    const auto kek = Kek::derive("correct horse battery staple", "c2FsdHNhbHRzYWx0c2FsdA").value();
    EXPECT_EQ(hex(kek.bytes()), "6ec77117e0105efde9944fc24852ba9557551428c7fc86166c984a6b144407c6");
}

// Derivation sets no lower limit on the password, so a caller that wants one must enforce it.
TEST(Kek, EmptyPasswordIsNotRefusedHere) {
    EXPECT_TRUE(Kek::derive("", "c2FsdHNhbHRzYWx0c2FsdA").has_value());
}

TEST(Kek, SaltTextCharactersAreTheSalt) {
    const auto a = Kek::derive("pw", "c2FsdHNhbHRzYWx0c2FsdA").value();
    const auto again = Kek::derive("pw", "c2FsdHNhbHRzYWx0c2FsdA").value();
    // 22 characters carry 132 bits, 4 more than the 16 bytes need. The last A and B differ only in
    // those spare bits, so the keys differ because the characters themselves are the salt.
    const auto one_changed = Kek::derive("pw", "c2FsdHNhbHRzYWx0c2FsdB").value();
    EXPECT_EQ(hex(a.bytes()), hex(again.bytes()));
    EXPECT_NE(hex(a.bytes()), hex(one_changed.bytes()));
}

TEST(Kek, ShortSaltFailsTheDerivation) {
    // Seven characters, one below Argon2's minimum of 8, so argon2_ctx itself reports the fault.
    const auto kek = Kek::derive("pw", "1234567");
    ASSERT_FALSE(kek.has_value());
    EXPECT_EQ(kek.error().kind(), AppError::Kind::Internal);
    EXPECT_EQ(testing_support::message_of(kek), "Key derivation failed");
    ASSERT_TRUE(kek.error().source().has_value());
    EXPECT_EQ(kek.error().source()->kind, "argon2");
    EXPECT_EQ(kek.error().source()->text, "Salt is too short");
}

TEST(SaltText, NewTextsAre22UnpaddedBase64CharactersAndDiffer) {
    const auto a = new_salt_text().value();
    const auto b = new_salt_text().value();
    const std::regex form("[A-Za-z0-9+/]{22}");
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_TRUE(std::regex_match(b, form)) << b;
    EXPECT_NE(a, b);
    EXPECT_TRUE(check_salt_text(a).has_value());
}

TEST(SaltText, PinnedRandomGivesKnownText) {
    // The text below decodes to the bytes 00 to 0f; its first group AAEC is 00 01 02.
    testing_support::ScriptedRandom random({testing_support::counting(16)});
    EXPECT_EQ(new_salt_text().value(), "AAECAwQFBgcICQoLDA0ODw");
}

TEST(SaltText, IllFormedStoredTextIsAPasswordHashError) {
    // In turn: padding present, a symbol outside the alphabet, and a single character whose 6 bits
    // cannot fill a byte.
    for (const char* text : {"AAECAwQFBgcICQoLDA0ODw==", "AAEC*wQFBgcICQoLDA0ODw", "A"}) {
        SCOPED_TRACE(text);
        const auto checked = check_salt_text(text);
        ASSERT_FALSE(checked.has_value());
        EXPECT_TRUE(checked.error().message().starts_with("Password hash error: "));
        EXPECT_FALSE(checked.error().source().has_value());
    }
}

TEST(SaltText, BrokenRandomSource) {
    testing_support::FailingRandom random;
    EXPECT_EQ(testing_support::message_of(new_salt_text()), "Random number generation failed");
}

}  // namespace
}  // namespace quillmere_core::domain
