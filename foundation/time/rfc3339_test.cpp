/*
 * Checks the date-time formatter and parser against tables of literal texts, then against each
 * other. The tables fix the exact output, the UTC conversion and the wording of each refusal; the
 * last test feeds formatted texts back to the parser and compares them as strings. The two ends of
 * the Timestamp range appear throughout, since the arithmetic there is closest to overflowing.
 */
#include "foundation/time/rfc3339.hpp"

#include <gtest/gtest.h>

namespace foundation::time {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The sum takes the finer unit, so whole days plus nanoseconds give a Timestamp without a cast.
// The date must lie within the Timestamp range, as the days are converted to nanoseconds here.
Timestamp at(year_month_day date, nanoseconds since_midnight = 0ns) {
    return sys_days{date} + since_midnight;
}

const Timestamp kMax = Timestamp::max();
const Timestamp kMin = Timestamp::min();

TEST(Rfc3339, Format) {
    const struct {
        Timestamp t;
        UtcSuffix suffix;
        const char* text;
    } cases[] = {
        {Timestamp{}, UtcSuffix::Z, "1970-01-01T00:00:00Z"},
        {at(2026y / 3 / 1, 9h + 30min), UtcSuffix::PlusZero, "2026-03-01T09:30:00+00:00"},
        {at(2026y / 3 / 1, 9h + 30min + 250ms), UtcSuffix::PlusZero, "2026-03-01T09:30:00.250+00:00"},
        {at(2026y / 3 / 1, 1ms), UtcSuffix::Z, "2026-03-01T00:00:00.001Z"},
        {at(2026y / 3 / 1, 100us), UtcSuffix::Z, "2026-03-01T00:00:00.000100Z"},
        {at(2026y / 3 / 1, 123456us), UtcSuffix::Z, "2026-03-01T00:00:00.123456Z"},
        {at(2026y / 3 / 1, 1500ns), UtcSuffix::Z, "2026-03-01T00:00:00.000001500Z"},
        {at(2026y / 3 / 1, 1ns), UtcSuffix::Z, "2026-03-01T00:00:00.000000001Z"},
        {at(2026y / 3 / 1, 999'000'000ns), UtcSuffix::Z, "2026-03-01T00:00:00.999Z"},
        {at(2024y / 2 / 29, 23h + 59min + 59s), UtcSuffix::Z, "2024-02-29T23:59:59Z"},
        {Timestamp{} - 1ns, UtcSuffix::Z, "1969-12-31T23:59:59.999999999Z"},
        {Timestamp{} - 1500ms, UtcSuffix::Z, "1969-12-31T23:59:58.500Z"},
        {kMax, UtcSuffix::Z, "2262-04-11T23:47:16.854775807Z"},
        {kMin, UtcSuffix::PlusZero, "1677-09-21T00:12:43.145224192+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.t, c.suffix), c.text);
}

// An offset is subtracted to reach UTC, so 04:00 at -05:30 is 09:30, and 09:29 on March 2 at
// +23:59 falls back to 09:30 on March 1. The kMin cases pass only because the parser adds the
// fraction as a negative part; multiplying the floored seconds by a billion first would overflow.
TEST(Rfc3339, ParseAcceptsAndConvertsToUtc) {
    const Timestamp base = at(2026y / 3 / 1, 9h + 30min);
    const struct {
        const char* text;
        Timestamp t;
    } cases[] = {
        {"2026-03-01T09:30:00Z", base},
        {"2026-03-01t09:30:00z", base},
        {"2026-03-01 09:30:00+00:00", base},
        {"2026-03-01T09:30:00-00:00", base},
        {"2026-03-01T11:30:00+02:00", base},
        {"2026-03-01T04:00:00-05:30", base},
        {"2026-03-02T09:29:00+23:59", base},
        {"2024-03-01T01:00:00+02:00", at(2024y / 2 / 29, 23h)},  // back across a leap day
        {"2026-03-01T09:30:00.5Z", base + 500ms},
        {"2026-03-01T09:30:00.250Z", base + 250ms},
        {"2026-03-01T09:30:00.000001Z", base + 1us},
        {"2026-03-01T09:30:00.123456789Z", base + 123456789ns},
        {"2026-03-01T09:30:00.000000000Z", base},
        {"1969-12-31T23:59:59.999999999Z", Timestamp{} - 1ns},
        {"2262-04-11T23:47:16.854775807Z", kMax},
        {"1677-09-21T00:12:43.145224192Z", kMin},
        {"1677-09-21T01:12:43.145224192+01:00", kMin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_rfc3339(c.text);
        // Must be an ASSERT: the next check dereferences the result, which holds no value after a
        // refusal.
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(*parsed, c.t);
    }
}

// Positions in the messages are byte indexes from zero: in "2026-03-01T09:30Z" the Z stands at 16,
// where a colon was due. Syntax is read to the end before the month, day and time ranges are
// checked, but the offset range is checked as soon as the offset is read. The two fractions next
// to kMax and kMin are one nanosecond outside the range.
TEST(Rfc3339, ParseRefuses) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "premature end of input"},
        {"2026-03-01", "premature end of input"},
        {"2026-03-01T09:30:00", "premature end of input"},  // no offset
        {"2026-03-01T09:30Z", "invalid character at 16"},   // no seconds
        {"2026-03-01T09:30:00.", "premature end of input"},
        {"2026-03-01T09:30:00.Z", "invalid character at 20"},
        {"2026-03-01T09:30:00,5Z", "invalid character at 19"},
        {"2026-03-01T09:30:00.1234567891Z", "too many fraction digits"},
        {"2026-3-01T09:30:00Z", "invalid character at 6"},
        {"+2026-03-01T09:30:00Z", "invalid character at 0"},
        {" 2026-03-01T09:30:00Z", "invalid character at 0"},
        {"2026-03-01T09:30:00Z ", "trailing characters at 20"},
        {"2026-03-01T09:30:00ZZ", "trailing characters at 20"},
        {"2026-03-01x09:30:00Z", "invalid character at 10"},
        {"2026-03-01T09:30:00UTC", "invalid character at 19"},
        {"2026-03-01T09:30:00+01", "premature end of input"},
        {"2026-03-01T09:30:00+0100", "invalid character at 22"},
        {"2026-03-01T09:30:00+24:00", "offset out of range"},
        {"2026-03-01T09:30:00+01:60", "offset out of range"},
        {"\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x96-03-01T09:30:00Z", "invalid character at 0"},
        {"2026-00-01T09:30:00Z", "month out of range"},
        {"2026-13-01T09:30:00Z", "month out of range"},
        {"2026-01-00T09:30:00Z", "day out of range"},
        {"2026-04-31T09:30:00Z", "day out of range"},
        {"2026-02-29T09:30:00Z", "day out of range"},  // not a leap year
        {"1900-02-29T09:30:00Z", "day out of range"},  // century, not a leap year
        {"2026-03-01T24:00:00Z", "hour out of range"},
        {"2026-03-01T09:60:00Z", "minute out of range"},
        {"2026-12-31T23:59:60Z", "second out of range"},  // leap seconds are refused
        {"2262-04-11T23:47:16.854775808Z", "date-time out of range"},
        {"1677-09-21T00:12:43.145224191Z", "date-time out of range"},
        {"0000-01-01T00:00:00Z", "date-time out of range"},
        {"9999-12-31T23:59:59Z", "date-time out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_rfc3339(c.text);
        // Stops the test if a text is accepted, since error() may only be read when there is no
        // value.
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), c.error);
    }
}

TEST(Rfc3339, FormattedTextsReadBackAndOrderAsTheirTimes) {
    // Must stay in strictly ascending order, because each text is compared with the one before it.
    // now() fits between the 2000 date and kMax as long as the system clock is set later than that
    // date.
    const Timestamp moments[] = {kMin,
                                 Timestamp{} - 1s,
                                 Timestamp{} - 1ns,
                                 Timestamp{},
                                 Timestamp{} + 1ns,
                                 Timestamp{} + 1ms,
                                 Timestamp{} + 1ms + 1ns,
                                 Timestamp{} + 1100ms,
                                 at(2000y / 2 / 29, 1ns),
                                 now(),
                                 kMax};
    // Starts empty, which sorts before any text, so the first moment needs no special case.
    std::string previous;
    for (const Timestamp t : moments) {
        // Comparing the expected with a Timestamp is false when it holds an error, so a refusal
        // fails the check without a dereference.
        for (const auto suffix : {UtcSuffix::Z, UtcSuffix::PlusZero})
            EXPECT_EQ(parse_rfc3339(format_rfc3339(t, suffix)), t);
        // With "+00:00" the texts sort as their times, fractions of any length included ('+' sorts before
        // '.' and the digits); the local index compares its date-times as text and relies on it.
        const std::string text = format_rfc3339(t, UtcSuffix::PlusZero);
        // Would not hold with the Z suffix: 'Z' sorts after '.', which would put "00:00:00Z" after
        // "00:00:00.000000001Z".
        EXPECT_LT(previous, text);
        previous = text;
    }
}

}  // namespace
}  // namespace foundation::time
