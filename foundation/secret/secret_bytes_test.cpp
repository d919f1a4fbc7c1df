#include "foundation/secret/secret_bytes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <optional>
#include <ostream>
#include <type_traits>
#include <utility>

// A watch on freed memory: while armed on this thread, every block handed back through the sized
// operator delete (which std::allocator uses) is checked for being all zero before it is freed. This
// shows the wipes themselves, which no value-level test can see. Unarmed it only forwards to free.
namespace {
thread_local bool watch_armed = false;
thread_local int freed_blocks = 0;
thread_local int freed_dirty_blocks = 0;
}  // namespace

// Out of line: once inlined, g++ pairs the malloc inside with the sized delete and warns of a mismatch.
[[gnu::noinline]] void* operator new(std::size_t n) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t n) noexcept {
    if (watch_armed && p != nullptr) {
        ++freed_blocks;
        const auto* b = static_cast<const unsigned char*>(p);
        if (std::any_of(b, b + n, [](unsigned char c) { return c != 0; })) ++freed_dirty_blocks;
    }
    std::free(p);
}

namespace foundation {
namespace {

struct FreedWatch {
    FreedWatch() {
        freed_blocks = 0;
        freed_dirty_blocks = 0;
        watch_armed = true;
    }
    ~FreedWatch() { watch_armed = false; }
};

template <typename T>
concept Streamable = requires(std::ostream& out, const T& value) {
    out << value;
};

// Key material must have no printable form at all, so that it cannot reach a log line by accident.
static_assert(!Streamable<SecretBytes>);
static_assert(!Streamable<SecretArray<32>>);
static_assert(!fmt::is_formattable<SecretBytes>::value);
static_assert(!fmt::is_formattable<SecretArray<32>>::value);
static_assert(std::is_nothrow_move_constructible_v<SecretBytes>);
static_assert(std::is_nothrow_move_constructible_v<SecretArray<32>>);

std::vector<std::uint8_t> sequence(std::size_t n, std::uint8_t first = 1) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
    return v;
}

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(SecretArray, CopyKeepsBothAndMoveWipesTheSource) {
    const auto raw = sequence(16);
    SecretArray<16> a{std::span<const std::uint8_t, 16>(raw.data(), 16)};
    EXPECT_TRUE(std::equal(a.bytes().begin(), a.bytes().end(), raw.begin()));

    SecretArray<16> copy(a);
    EXPECT_TRUE(copy == a);
    copy.mutable_bytes()[0] ^= 1;
    EXPECT_FALSE(copy == a);  // a deep copy
    copy = a;
    EXPECT_TRUE(copy == a);

    SecretArray<16> moved(std::move(a));
    EXPECT_TRUE(moved == copy);
    EXPECT_TRUE(all_zero(a.bytes()));  // NOLINT(bugprone-use-after-move): the wipe is the point

    SecretArray<16> target;
    target = std::move(moved);
    EXPECT_TRUE(target == copy);
    EXPECT_TRUE(all_zero(moved.bytes()));  // NOLINT(bugprone-use-after-move)

    target = std::move(target);  // self-move keeps the value
    EXPECT_TRUE(target == copy);
}

TEST(SecretArray, ComparesEveryByte) {
    SecretArray<32> a;
    SecretArray<32> b;
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(all_zero(a.bytes()));
    for (std::size_t i : {0u, 17u, 31u}) {
        b.mutable_bytes()[i] = 0x80;
        EXPECT_FALSE(a == b) << i;
        b.mutable_bytes()[i] = 0;
    }
}

TEST(SecretBytes, CopyAndMoveSemantics) {
    const auto raw = sequence(40);
    SecretBytes a{std::span<const std::uint8_t>(raw)};
    ASSERT_EQ(a.size(), 40u);

    SecretBytes copy(a);
    EXPECT_TRUE(copy == a);
    EXPECT_NE(copy.data(), a.data());

    SecretBytes moved(std::move(a));
    EXPECT_TRUE(moved == copy);
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): no copy is left behind

    SecretBytes target(std::size_t{3});
    EXPECT_TRUE(all_zero(target.bytes()));
    target = std::move(moved);
    EXPECT_TRUE(target == copy);
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)

    SecretBytes shorter{std::span<const std::uint8_t>(raw).first(5)};
    target = shorter;
    EXPECT_TRUE(target == shorter);
    EXPECT_EQ(target.size(), 5u);

    target = std::move(target);
    EXPECT_TRUE(target == shorter);
    target = target;
    EXPECT_TRUE(target == shorter);

    target.clear();
    EXPECT_TRUE(target.empty());
}

TEST(SecretBytes, AppendGrowsAndMayAppendItself) {
    SecretBytes s;
    const auto first = sequence(3, 10);
    s.append(first);
    s.append({});
    const auto second = sequence(100, 50);  // forces growth past any small capacity
    s.append(second);
    ASSERT_EQ(s.size(), 103u);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), s.bytes().begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), s.bytes().begin() + 3));

    // Appending a view of its own bytes, both with and without a reallocation on the way.
    for (int round = 0; round < 3; ++round) {
        const std::vector<std::uint8_t> before(s.bytes().begin(), s.bytes().end());
        s.append(s.bytes());
        ASSERT_EQ(s.size(), 2 * before.size());
        EXPECT_TRUE(std::equal(before.begin(), before.end(), s.bytes().begin()));
        EXPECT_TRUE(std::equal(before.begin(), before.end(), s.bytes().begin() + before.size()));
        s.clear();
        s.append(before);
        s.append(s.bytes().first(1));  // fits in the spare capacity left by the round before
        EXPECT_EQ(s.bytes().back(), before.front());
    }
}

TEST(SecretBytes, ComparesSizeThenEveryByte) {
    const auto raw = sequence(8);
    const SecretBytes a{std::span<const std::uint8_t>(raw)};
    EXPECT_TRUE(SecretBytes{} == SecretBytes{});
    EXPECT_FALSE(a == SecretBytes{});
    EXPECT_FALSE(a == SecretBytes{std::span<const std::uint8_t>(raw).first(7)});  // a prefix is not equal
    for (std::size_t i = 0; i < raw.size(); ++i) {
        auto changed = raw;
        changed[i] ^= 0x01;
        EXPECT_FALSE(a == SecretBytes{std::span<const std::uint8_t>(changed)}) << i;
    }
    EXPECT_TRUE(SecretBytes(std::size_t{4}) == SecretBytes(std::size_t{4}));
}

TEST(SecretBytes, EveryReleasedBufferIsWiped) {
    const auto raw = sequence(24, 0x41);
    {
        std::optional<SecretBytes> s{SecretBytes{std::span<const std::uint8_t>(raw)}};
        FreedWatch watch;
        s.reset();
        EXPECT_EQ(freed_blocks, 1);
        EXPECT_EQ(freed_dirty_blocks, 0);
    }
    {
        SecretBytes s{std::span<const std::uint8_t>(raw)};
        const auto more = sequence(200, 0x61);
        FreedWatch watch;
        s.append(more);  // outgrows the first buffer
        EXPECT_EQ(freed_blocks, 1);
        EXPECT_EQ(freed_dirty_blocks, 0);
    }
    {
        SecretBytes target{std::span<const std::uint8_t>(raw)};
        SecretBytes longer{std::span<const std::uint8_t>(sequence(100, 7))};
        SecretBytes other{std::span<const std::uint8_t>(raw)};
        FreedWatch watch;
        target = longer;            // the old buffer is too small and is given back
        target = std::move(other);  // and again for the buffer the copy made
        EXPECT_EQ(freed_blocks, 2);
        EXPECT_EQ(freed_dirty_blocks, 0);
    }
}

}  // namespace
}  // namespace foundation
