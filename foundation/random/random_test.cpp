#include "foundation/random/random.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace foundation::random {
namespace {

Source counting_source(std::uint8_t start) {
    return [next = start](std::span<std::uint8_t> out) mutable -> std::expected<void, std::string> {
        for (auto& b : out) b = next++;
        return {};
    };
}

std::array<std::uint8_t, 4> draw4() {
    std::array<std::uint8_t, 4> out{};
    EXPECT_TRUE(fill(out).has_value());
    return out;
}

TEST(Random, ScopedSourceReplacesAndRestoresInNestingOrder) {
    {
        ScopedSource outer(counting_source(10));
        EXPECT_EQ(draw4(), (std::array<std::uint8_t, 4>{10, 11, 12, 13}));
        {
            ScopedSource inner(counting_source(100));
            EXPECT_EQ(draw4(), (std::array<std::uint8_t, 4>{100, 101, 102, 103}));
        }
        // The outer source is back, with its own state where it left off.
        EXPECT_EQ(draw4(), (std::array<std::uint8_t, 4>{14, 15, 16, 17}));
    }
    // The system generator is back: two large draws differ and are not the pinned pattern.
    std::vector<std::uint8_t> a(64);
    std::vector<std::uint8_t> b(64);
    ASSERT_TRUE(fill(a).has_value());
    ASSERT_TRUE(fill(b).has_value());
    EXPECT_NE(a, b);
    EXPECT_FALSE(std::all_of(a.begin(), a.end(), [](std::uint8_t x) { return x == 0; }));
}

TEST(Random, GuardsEndingOutOfOrderLeaveNoSourceBehind) {
    auto first = std::make_unique<ScopedSource>(counting_source(10));
    auto second = std::make_unique<ScopedSource>(counting_source(100));
    first.reset();  // the older guard ends first: the newer source stays in use
    EXPECT_EQ(draw4(), (std::array<std::uint8_t, 4>{100, 101, 102, 103}));
    second.reset();
    // Neither pinned pattern: the system generator is back.
    const auto drawn = draw4();
    EXPECT_NE(drawn, (std::array<std::uint8_t, 4>{14, 15, 16, 17}));
    EXPECT_NE(drawn, (std::array<std::uint8_t, 4>{10, 11, 12, 13}));
    std::vector<std::uint8_t> a(64);
    std::vector<std::uint8_t> b(64);
    ASSERT_TRUE(fill(a).has_value());
    ASSERT_TRUE(fill(b).has_value());
    EXPECT_NE(a, b);
}

TEST(Random, SourceErrorsPassThroughUnchanged) {
    ScopedSource failing([](std::span<std::uint8_t>) -> std::expected<void, std::string> {
        return std::unexpected(std::string("entropy pool unavailable"));
    });
    std::array<std::uint8_t, 8> out{};
    const auto result = fill(out);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "entropy pool unavailable");
}

// A pinned counter shared by several drawing threads hands out every value once.
TEST(Random, StatefulSourceAdvancesAcrossThreads) {
    ScopedSource counter(
        [next = std::uint32_t{0}](std::span<std::uint8_t> out) mutable -> std::expected<void, std::string> {
            const std::uint32_t value = next++;
            std::memcpy(out.data(), &value, std::min(out.size(), sizeof value));
            return {};
        });
    constexpr int kThreads = 4;
    constexpr int kDraws = 200;
    std::vector<std::vector<std::uint32_t>> seen(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&seen, t] {
                for (int i = 0; i < kDraws; ++i) {
                    std::uint32_t v = 0;
                    std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
                    if (fill(out)) seen[t].push_back(v);
                }
            });
    }
    std::set<std::uint32_t> all;
    for (const auto& s : seen) all.insert(s.begin(), s.end());
    EXPECT_EQ(all.size(), std::size_t{kThreads * kDraws});
    EXPECT_EQ(*all.rbegin(), std::uint32_t{kThreads * kDraws - 1});
}

// Small draws come from a block drawn ahead for the thread; a forked child must not serve the bytes
// its parent goes on serving (two equal nonces under one key would undo the seal).
TEST(Random, AForkedChildDrawsOtherBytesThanItsParent) {
    std::array<std::uint8_t, 16> parent{}, child{};
    ASSERT_TRUE(fill(parent).has_value());  // the block is drawn now
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::array<std::uint8_t, 16> drawn{};
        const bool ok = fill(drawn).has_value();
        const bool sent = ok && ::write(pipe_fds[1], drawn.data(), drawn.size()) == 16;
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    ASSERT_TRUE(fill(parent).has_value());
    ASSERT_EQ(::read(pipe_fds[0], child.data(), child.size()), 16);
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(child, parent);
}

TEST(Random, EmptyRequestSucceeds) {
    EXPECT_TRUE(fill(std::span<std::uint8_t>{}).has_value());
}

}  // namespace
}  // namespace foundation::random
