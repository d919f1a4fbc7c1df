/*
 * Checks the PKCE helpers in three ways: against a published example, with the random source
 * replaced, and with the source left as it is. A replaced source makes the values predictable or
 * makes them fail; otherwise only length, alphabet and difference can be checked.
 */
#include "shell/oauth/pkce.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "foundation/random/random.hpp"

namespace shell::oauth {
namespace {

bool base64url_alphabet(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

TEST(Pkce, MatchesTheRfc7636Example) {
    // RFC 7636, appendix B.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, ValuesComeFromTheOneRandomSourceWithTheirLengths) {
    foundation::random::ScopedSource zeros(
        [](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
            std::fill(out.begin(), out.end(), std::uint8_t{0});
            return {};
        });
    const auto pkce = make_pkce().value();
    // 64 zero bytes are 512 bits, at 6 bits a character 85 full characters and one for the last 2
    // bits, so 86 times 'A'. The state's 32 bytes are 256 bits and give 43.
    EXPECT_EQ(as_text(pkce.verifier), std::string(85, 'A') + "A");
    EXPECT_EQ(pkce.challenge, pkce_challenge(as_text(pkce.verifier)));
    EXPECT_EQ(pkce.challenge.size(), 43u);
    const auto state = make_state().value();
    EXPECT_EQ(as_text(state), std::string(43, 'A'));
}

TEST(Pkce, FreshValuesDifferAndUseTheUrlSafeAlphabet) {
    const auto a = make_pkce().value();
    const auto b = make_pkce().value();
    EXPECT_EQ(a.verifier.size(), 86u);
    EXPECT_TRUE(base64url_alphabet(as_text(a.verifier)));
    EXPECT_TRUE(base64url_alphabet(a.challenge));
    EXPECT_NE(as_text(a.verifier), as_text(b.verifier));
    EXPECT_NE(as_text(make_state().value()), as_text(make_state().value()));
}

TEST(Pkce, AFailingRandomSourceIsReported) {
    foundation::random::ScopedSource broken([](std::span<std::uint8_t>) -> std::expected<void, std::string> {
        return std::unexpected("no entropy");
    });
    // The source's text must arrive unchanged, with no prefix added.
    EXPECT_EQ(make_pkce().error(), "no entropy");
    EXPECT_EQ(make_state().error(), "no entropy");
}

}  // namespace
}  // namespace shell::oauth
