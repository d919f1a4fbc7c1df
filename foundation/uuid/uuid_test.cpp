/*
 * Checks the text form of Uuid and its two generators. Parsing is tested in both directions, with
 * the exact error text expected for each malformed input. The generator tests hold a guard that
 * replaces the random source with a constant byte, so the whole output, or all of it after the
 * time field, can be compared as text. The version 7 test also reads the time field back and
 * compares it with the system clock.
 */
#include "foundation/uuid/uuid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/random/random.hpp"

namespace foundation {
namespace {

// The first six bytes hold the time with the most significant byte first, so each step shifts the
// sum up by eight bits: 0x01 then 0x02 gives 0x0102.
std::uint64_t unix_ms_of(const Uuid& u) {
    std::uint64_t ms = 0;
    for (int i = 0; i < 6; ++i) ms = ms << 8 | u.bytes()[i];
    return ms;
}

std::uint64_t unix_ms_now() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// The caller must keep the result in a named variable, since a discarded guard would be destroyed
// before the next statement. The lambda copies `value` because it runs after this function has
// returned.
random::ScopedSource constant_source(std::uint8_t value) {
    return random::ScopedSource([value](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
        std::memset(out.data(), value, out.size());
        return {};
    });
}

TEST(Uuid, ParsesEitherCaseAndWritesLowerCase) {
    const auto upper = Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    const auto lower = Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    ASSERT_TRUE(upper.has_value()) << upper.error();
    ASSERT_TRUE(lower.has_value()) << lower.error();
    EXPECT_EQ(*upper, *lower);
    EXPECT_EQ(upper->to_string(), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
    EXPECT_EQ(upper->bytes()[0], 0x6f);
    EXPECT_EQ(upper->bytes()[15], 0xff);
    // Byte 6 is 0xd0, and its high four bits give 13: parsing accepts versions that the generators
    // never write.
    EXPECT_EQ(upper->version(), 0xd);

    EXPECT_TRUE(Uuid{}.is_nil());
    EXPECT_EQ(Uuid{}.to_string(), "00000000-0000-0000-0000-000000000000");
    EXPECT_FALSE(upper->is_nil());
    EXPECT_EQ(Uuid::parse("ffffffff-ffff-ffff-ffff-ffffffffffff")->to_string(),
              "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

TEST(Uuid, RefusesMalformedText) {
    // Length is judged before content, so the braced form reports 38 rather than its brace. After
    // that the leftmost fault wins: a hyphen one place early is reported at 7, not at 8. Positions
    // count bytes, so the two-byte character at the end keeps the length at 36.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "invalid UUID length 0"},
        {"6f9619ff-8b86-d011-b42d-00c04fc964f", "invalid UUID length 35"},
        {"6f9619ff-8b86-d011-b42d-00c04fc964ff0", "invalid UUID length 37"},
        {"6f9619ff8b86d011b42d00c04fc964ff", "invalid UUID length 32"},
        {"{6f9619ff-8b86-d011-b42d-00c04fc964ff}", "invalid UUID length 38"},
        {"6f9619ff08b86-d011-b42d-00c04fc964ff", "invalid UUID: expected '-' at position 8"},
        {"6f9619f-f8b86-d011-b42d-00c04fc964ff", "invalid UUID character at position 7"},
        {"6f9619ff-8b86-d011-b42d_00c04fc964ff", "invalid UUID: expected '-' at position 23"},
        {"6f9619ff-8b86-d011-b42d-00c04fc964fg", "invalid UUID character at position 35"},
        {"gf9619ff-8b86-d011-b42d-00c04fc964ff", "invalid UUID character at position 0"},
        {" f9619ff-8b86-d011-b42d-00c04fc964ff", "invalid UUID character at position 0"},
        {"6f9619ff-8b86-d011-b42d-00c04fc964+f", "invalid UUID character at position 34"},
        {"6f9619ff-8b86-d011-b42d-00c04fc964\xc3\xbf", "invalid UUID character at position 34"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = Uuid::parse(c.text);
        // Stops the test at the first accepted text, because reading `error()` from a result that
        // holds a value is undefined.
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), c.error);
    }
}

// Pinning the random bytes to all ones and all zeros shows that exactly the version and variant bits
// are forced and every other bit comes from the random source.
TEST(Uuid, V4SetsVersionAndVariantOverRandomBytes) {
    {
        const auto guard = constant_source(0xff);
        // Byte 6 goes from 0xff to 0x4f and byte 8 to 0xbf.
        EXPECT_EQ(Uuid::new_v4().to_string(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    }
    {
        const auto guard = constant_source(0x00);
        EXPECT_EQ(Uuid::new_v4().to_string(), "00000000-0000-4000-8000-000000000000");
    }
    const Uuid a = Uuid::new_v4();
    const Uuid b = Uuid::new_v4();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.version(), 4);
    EXPECT_EQ(a.bytes()[8] & 0xc0, 0x80);
}

TEST(Uuid, V7CarriesUnixMillisecondsThenRandomBytes) {
    const std::uint64_t before = unix_ms_now();
    Uuid ones;
    {
        const auto guard = constant_source(0xff);
        ones = Uuid::new_v7();
    }
    const std::uint64_t after = unix_ms_now();
    EXPECT_GE(unix_ms_of(ones), before);
    EXPECT_LE(unix_ms_of(ones), after);
    // Offset 14 skips the twelve time digits and two hyphens, leaving the text from the version
    // digit on.
    EXPECT_EQ(ones.to_string().substr(14), "7fff-bfff-ffffffffffff");

    {
        const auto guard = constant_source(0x00);
        EXPECT_EQ(Uuid::new_v7().to_string().substr(14), "7000-8000-000000000000");
    }

    // Later identifiers sort after earlier ones by their time field, whatever their random bits.
    const Uuid first = Uuid::new_v7();
    // Within one millisecond the time fields could be equal, and random bits would then decide the
    // order.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const Uuid second = Uuid::new_v7();
    EXPECT_LT(unix_ms_of(first), unix_ms_of(second));
    EXPECT_LT(first, second);
    EXPECT_EQ(second.version(), 7);
    EXPECT_EQ(second.bytes()[8] & 0xc0, 0x80);
}

}  // namespace
}  // namespace foundation
