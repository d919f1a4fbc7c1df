#include "foundation/text/utf8.hpp"

#include <gtest/gtest.h>

namespace foundation::text {
namespace {

TEST(Utf8, LossyReplacesEachMaximalBadSubsequenceOnce) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain/ascii", "plain/ascii"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // four-byte form
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\xC3", R},  // truncated at the end
        {"\xE2\x82"
         "x",
         R + "x"},                            // truncated lead and one continuation: one mark
        {"\xC0\xAF", R + R},                  // overlong "/": never a valid lead
        {"\xED\xA0\x80", R + R + R},          // surrogate: the second byte is already wrong
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\x80\x80", R + R},                  // stray continuations
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
    }
}

TEST(Utf8, FoldLineBreaksPutsTextOnOneLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"one line", "one line"},
        {"a\nb", "a b"},
        {"a \r\n\t b", "a b"},  // the run and the blanks around it: one space
        {"a\n\n\nb", "a b"},
        {"\n lead\n", "lead"},  // none at the ends
        {"\r\n", ""},
        {"tab\tstays", "tab\tstays"},  // only blanks next to a break go
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(fold_line_breaks(in), out) << in;
}

}  // namespace
}  // namespace foundation::text
