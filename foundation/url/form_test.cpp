/*
 * Pins the exact output of the form encoder and decoder, including empty, malformed and non-ASCII
 * input.
 */
#include "foundation/url/form.hpp"

#include <gtest/gtest.h>

namespace foundation::url {
namespace {

TEST(FormUrlencode, KeepsOnlyTheFormSafeBytes) {
    EXPECT_EQ(form_urlencode("AZaz09*-._"), "AZaz09*-._");
    EXPECT_EQ(form_urlencode("a b~c/d:e"), "a+b%7Ec%2Fd%3Ae");
    EXPECT_EQ(form_urlencode("http://localhost:5/callback"), "http%3A%2F%2Flocalhost%3A5%2Fcallback");
    // One character of two UTF-8 bytes gives two escapes, since encoding works on bytes.
    EXPECT_EQ(form_urlencode("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(form_urlencode(""), "");
}

// One component of form data: what it carries of "=" and "&" is its own.
TEST(PercentDecodeLossy, DecodesOneFormComponent) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"4%2F0Ab+c", "4/0Ab c"},
        {"access_denied", "access_denied"},
        {"a=b", "a=b"},
        {"abc=", "abc="},
        {"a&b", "a&b"},
        {"&&x%3Dy", "&&x=y"},
        {"%zz%4", "%zz%4"},
        {"%FF", "\xEF\xBF\xBD"},
    };
    // "%zz%4" covers both kinds of broken escape, wrong digits and a cut-off end; "%FF" decodes to
    // a byte UTF-8 never uses, hence the U+FFFD.
    for (const Case& c : cases) EXPECT_EQ(percent_decode_lossy(c.in, true), c.out) << c.in;
    // With the flag off, a literal "+" survives and "%2B" decodes to the same character.
    EXPECT_EQ(percent_decode_lossy("a+b%2B", false), "a+b+");
}

TEST(FormEncode, JoinsEncodedPairsInOrder) {
    EXPECT_EQ(form_encode({{"grant_type", "refresh_token"}, {"refresh_token", "1//a b"}}),
              "grant_type=refresh_token&refresh_token=1%2F%2Fa+b");
    EXPECT_EQ(form_encode({}), "");
}

}  // namespace
}  // namespace foundation::url
