#include "core/adapters/zstd_compressor.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>

#include "testing/fixtures.hpp"

namespace quillmere_core::adapters {
namespace {

using Bytes = std::vector<std::uint8_t>;
using quillmere_testing::shell_quote;
using quillmere_testing::TempDir;

Bytes text_bytes(std::size_t size) {
    const std::string line = "the quick brown fox jumps over the lazy dog 0123456789\n";
    Bytes out;
    out.reserve(size);
    while (out.size() < size) out.push_back(static_cast<std::uint8_t>(line[out.size() % line.size()]));
    return out;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ZstdCompressor, RoundTripsEveryBuffer) {
    const Bytes cases[] = {
        {},
        {0x00},
        text_bytes(2 * 1024 * 1024),
        quillmere_testing::noise_bytes(2 * 1024 * 1024, 9),
        concat(text_bytes(300'000), quillmere_testing::noise_bytes(300'000, 2)),
    };
    const ZstdCompressor zstd;
    for (const Bytes& input : cases) {
        SCOPED_TRACE(input.size());
        auto packed = zstd.compress(input);
        ASSERT_TRUE(packed.has_value()) << packed.error();
        auto unpacked = zstd.decompress(*packed);
        ASSERT_TRUE(unpacked.has_value()) << unpacked.error();
        EXPECT_TRUE(*unpacked == input);
    }
    EXPECT_LT(zstd.compress(text_bytes(1'000'000))->size(), 10'000u);
}

// The shared contexts have a fixed room: frames of every size (across the library's size classes, and
// a large one after many small ones on the same contexts) and of levels that need more or less room
// come out whole and byte for byte as a context of the library's own makes them.
TEST(ZstdCompressor, FramesAreTheLibrarysOwnAtEverySizeAndLevel) {
    const std::size_t sizes[] = {
        1, 16 * 1024 + 1, 128 * 1024 + 1, 256 * 1024 + 1, 2 * 1024 * 1024, 5 * 1024 * 1024, 1000};
    for (const int level : {1, ZstdCompressor::kDefaultLevel, 19}) {
        const ZstdCompressor zstd(level, 8u * 1024 * 1024);
        for (const std::size_t size : sizes) {
            SCOPED_TRACE(testing::Message() << "level " << level << ", " << size << " bytes");
            const Bytes input =
                concat(text_bytes(size / 2), quillmere_testing::noise_bytes(size - size / 2, 3));
            auto packed = zstd.compress(input);
            ASSERT_TRUE(packed.has_value()) << packed.error();
            Bytes expected(ZSTD_compressBound(size));
            expected.resize(ZSTD_compress(expected.data(), expected.size(), input.data(), size, level));
            EXPECT_TRUE(*packed == expected);
            EXPECT_TRUE(zstd.decompress(*packed) == input);
        }
    }
}

// More threads than contexts: each waits its turn and every frame is whole and its own.
TEST(ZstdCompressor, ThreadsBeyondTheContextsShareThem) {
    const ZstdCompressor zstd;
    const std::size_t threads_count = ZstdCompressor::max_contexts() * 3;
    std::atomic<std::size_t> good{0};
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < threads_count; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t i = 0; i < 20; ++i) {
                    Bytes input = text_bytes(1000 * (t + 1) + i);
                    input[0] = static_cast<std::uint8_t>(t);
                    Bytes out(7, 0xEE);  // stale bytes that must be replaced
                    if (!zstd.compress_into(input, out, 16)) continue;
                    if (out.capacity() >= out.size() + 16 && zstd.decompress(out) == input) ++good;
                }
            });
        }
    }
    EXPECT_EQ(good.load(), threads_count * 20);
}

TEST(ZstdCompressor, RefusesWhatIsNotACompleteFrame) {
    const ZstdCompressor zstd;
    const Bytes frame = *zstd.compress(text_bytes(100'000));
    const Bytes cases[] = {
        {},
        {'n', 'o', 't', ' ', 'z', 's', 't', 'd'},
        Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(frame.size() / 2)),  // cut short
        Bytes(frame.begin(), frame.end() - 1),
        concat(frame, Bytes{0x28, 0xB5}),  // a valid frame, then garbage
    };
    for (const Bytes& input : cases) {
        SCOPED_TRACE(input.size());
        auto result = zstd.decompress(input);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), AppError::Kind::Internal);
        EXPECT_FALSE(result.error().message().empty());
        ASSERT_TRUE(result.error().source().has_value());
        EXPECT_EQ(result.error().source()->text, result.error().message());
    }
}

TEST(ZstdCompressor, DecodesEveryFrameOfAConcatenation) {
    const ZstdCompressor zstd;
    const Bytes a = text_bytes(70'000);
    const Bytes b = quillmere_testing::noise_bytes(5'000, 1);
    auto joined = zstd.decompress(concat(*zstd.compress(a), *zstd.compress(b)));
    ASSERT_TRUE(joined.has_value()) << joined.error();
    EXPECT_TRUE(*joined == concat(a, b));
}

// A small frame can claim far more than a chunk ever holds; decoding stops at the limit, not after.
TEST(ZstdCompressor, OutputIsBoundedWhateverTheFrameClaims) {
    const ZstdCompressor wide(ZstdCompressor::kDefaultLevel, 64u * 1024 * 1024);
    const Bytes bomb = *wide.compress(Bytes(64u * 1024 * 1024, 0));
    ASSERT_LT(bomb.size(), 64u * 1024);

    struct Case {
        std::size_t plain;
        std::size_t limit;
        bool passes;
    };
    const Case cases[] = {
        {ZstdCompressor::kDefaultMaxOutput, ZstdCompressor::kDefaultMaxOutput, true},
        {ZstdCompressor::kDefaultMaxOutput + 1, ZstdCompressor::kDefaultMaxOutput, false},
        {10, 9, false},
        {0, 0, true},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.plain);
        const ZstdCompressor zstd(ZstdCompressor::kDefaultLevel, item.limit);
        const auto out = zstd.decompress(*zstd.compress(text_bytes(item.plain)));
        EXPECT_EQ(out.has_value(), item.passes);
        if (out) {
            EXPECT_EQ(out->size(), item.plain);
        }
    }
    const auto refused = ZstdCompressor().decompress(bomb);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "decompressed data exceeds 2097152 bytes");
}

// The zstd tool is an independent codec: what we store must be readable by it, and its frames by us.
TEST(ZstdCompressor, InteroperatesWithTheZstdTool) {
    TempDir dir;
    // A little more than one chunk.
    const ZstdCompressor zstd(ZstdCompressor::kDefaultLevel, 4 * 1024 * 1024);
    const Bytes input = concat(text_bytes(1'500'000), quillmere_testing::noise_bytes(600'000, 4));

    quillmere_testing::write_file(dir / "ours.zst", *zstd.compress(input));
    auto theirs = quillmere_testing::run_command("zstd -q -d -c " + shell_quote((dir / "ours.zst").string()));
    ASSERT_EQ(theirs.exit_code, 0);
    EXPECT_TRUE(Bytes(theirs.output.begin(), theirs.output.end()) == input);

    // Several frames, the first written from a pipe so it carries no content size.
    quillmere_testing::write_file(dir / "part1", Bytes(input.begin(), input.begin() + 1'000'000));
    quillmere_testing::write_file(dir / "part2", Bytes(input.begin() + 1'000'000, input.end()));
    const std::string p1 = shell_quote((dir / "part1").string());
    const std::string p2 = shell_quote((dir / "part2").string());
    const std::string multi = shell_quote((dir / "multi.zst").string());
    ASSERT_EQ(quillmere_testing::run_command("cat " + p1 + " | zstd -q -c > " + multi +
                                             " && zstd -q -c -19 " + p2 + " >> " + multi)
                  .exit_code,
              0);
    auto frames = quillmere_testing::run_command("zstd -l " + multi);
    std::istringstream listing(frames.output);
    std::string header;
    int frame_count = 0;
    std::getline(listing, header);
    listing >> frame_count;
    EXPECT_EQ(frame_count, 2) << frames.output;

    auto ours = zstd.decompress(quillmere_testing::read_file(dir / "multi.zst"));
    ASSERT_TRUE(ours.has_value()) << ours.error();
    EXPECT_TRUE(*ours == input);
}

}  // namespace
}  // namespace quillmere_core::adapters
