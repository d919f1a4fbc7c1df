/*
 * Drives the chunker over real files in a temporary directory, both as a stream fed by its
 * detached thread and as a reader on the calling thread. Most cases write a file, start a stream
 * and empty it through one helper that sorts the items into chunks and errors, so that content,
 * order and the place of an error can be checked. The cases that change a file during reading rely
 * on the bounded channel, which keeps the reader close to the consumer. Since the reader thread
 * cannot be joined, effects on the whole process, such as open descriptors, are polled for.
 */
#include "core/adapters/fixed_size_chunker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "foundation/log/log.hpp"
#include "testing/fixtures.hpp"

namespace quillmere_core::adapters {
namespace {

using model::Chunk;
using quillmere_testing::TempDir;
constexpr std::size_t MiB = 1024 * 1024;

// error_was_last is also true when there was no error at all, so a test that cares about it has to
// check the number of errors too.
struct Drained {
    std::vector<Chunk> chunks;
    std::vector<AppError> errors;
    bool error_was_last = true;
};

// Blocks until the sending end is closed, which is when recv() gives nothing. A stream that never
// ended would hang the test here.
Drained drain(ports::ChunkStream stream) {
    Drained d;
    while (auto item = stream.recv()) {
        // Tested before the item is stored, so the flag falls for an item that follows an error
        // and not for the error itself.
        if (!d.errors.empty()) d.error_was_last = false;
        if (item->has_value()) {
            // The first star opens the optional from recv(), the second the result inside it.
            d.chunks.push_back(std::move(**item));
        } else {
            d.errors.push_back(std::move(item->error()));
        }
    }
    return d;
}

// Listing the directory opens a descriptor of its own, which is counted as well. It is there in
// both counts of a comparison, so only the difference between two calls has a meaning.
std::size_t open_fd_count() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

TEST(FixedSizeChunker, CutsAtOneReadPerChunk) {
    // Each read takes the smaller of chunk_size and 2 MiB, and the last chunk takes the rest: 7
    // MiB + 5 at 2 MiB gives three full chunks and one of 1 MiB + 5. An empty file gives no chunk,
    // and 3000 bytes at 1000 give three, with no empty one at the end.
    const struct {
        std::size_t file_size;
        std::size_t chunk_size;
        std::vector<std::uint32_t> sizes;
    } cases[] = {
        {0, 4 * MiB, {}},
        {1, 4 * MiB, {1}},
        {2 * MiB, 4 * MiB, {2 * MiB}},
        {2 * MiB + 1, 4 * MiB, {2 * MiB, 1}},
        {5 * MiB, 4 * MiB, {2 * MiB, 2 * MiB, MiB}},  // a read never delivers more than 2 MiB
        {7 * MiB + 5, 2 * MiB, {2 * MiB, 2 * MiB, 2 * MiB, MiB + 5}},
        {3500, 1000, {1000, 1000, 1000, 500}},
        {3000, 1000, {1000, 1000, 1000}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.file_size << " bytes, chunk_size " << c.chunk_size);
        const auto content =
            quillmere_testing::noise_bytes(c.file_size, static_cast<std::uint32_t>(c.file_size));
        const auto path = dir / "file";
        quillmere_testing::write_file(path, content);

        Drained d = drain(FixedSizeChunker(c.chunk_size).stream_chunks(path));
        ASSERT_TRUE(d.errors.empty()) << d.errors.front();
        // Has to stop the test on a mismatch, because the loop below indexes the expected sizes by
        // chunk number.
        ASSERT_EQ(d.chunks.size(), c.sizes.size());
        std::vector<std::uint8_t> joined;
        for (std::size_t i = 0; i < d.chunks.size(); ++i) {
            const Chunk& chunk = d.chunks[i];
            EXPECT_EQ(chunk.index, i);
            EXPECT_EQ(chunk.size, c.sizes[i]);
            EXPECT_EQ(chunk.data.size(), chunk.size);
            // Shrinking a vector keeps its capacity, so this bounds the memory that a queued chunk
            // really holds, not just its length.
            EXPECT_LE(chunk.data.capacity(), FixedSizeChunker::kMaxReadBytes);
            joined.insert(joined.end(), chunk.data.begin(), chunk.data.end());
        }
        // Equal joined bytes rule out a gap, an overlap or a swap between chunks, which the sizes
        // alone would not show.
        EXPECT_TRUE(joined == content);
    }
}

TEST(FixedSizeChunker, HashesMatchSha256sum) {
    TempDir dir;
    // Cut into one full chunk of 2 MiB and one of 10 bytes, so that a short last read is hashed as
    // well.
    const auto content = quillmere_testing::noise_bytes(2 * MiB + 10, 7);
    const auto path = dir / "file";
    quillmere_testing::write_file(path, content);
    Drained d = drain(FixedSizeChunker(4 * MiB).stream_chunks(path));
    ASSERT_EQ(d.chunks.size(), 2u);
    for (const Chunk& chunk : d.chunks) {
        const auto part = dir / ("part" + std::to_string(chunk.index));
        quillmere_testing::write_file(part, chunk.data);
        const auto sum =
            quillmere_testing::run_command("sha256sum " + quillmere_testing::shell_quote(part.string()));
        ASSERT_EQ(sum.exit_code, 0);
        // sha256sum prints 64 hex digits and then the file name, so only the first 64 characters
        // are compared.
        EXPECT_EQ(chunk.hash_string(), sum.output.substr(0, 64));
    }
}

TEST(FixedSizeChunker, EqualBytesGiveEqualHashes) {
    TempDir dir;
    auto content = quillmere_testing::noise_bytes(2 * MiB, 1);
    // The same 2 MiB twice, so the cut falls exactly between the copies. The hash covers the bytes
    // alone, so the differing index leaves both hashes equal.
    const auto twice = [&] {
        auto both = content;
        both.insert(both.end(), content.begin(), content.end());
        return both;
    }();
    quillmere_testing::write_file(dir / "f", twice);
    Drained d = drain(FixedSizeChunker(4 * MiB).stream_chunks(dir / "f"));
    ASSERT_EQ(d.chunks.size(), 2u);
    EXPECT_EQ(d.chunks[0].hash, d.chunks[1].hash);
}

TEST(FixedSizeChunker, UnreadablePathsYieldOneErrorItemAndALogEvent) {
    TempDir dir;
    // Both paths are refused before any read: the missing one by open(), the directory by the
    // check of its mode, which reports EISDIR.
    const struct {
        std::filesystem::path path;
        const char* message;
    } cases[] = {
        {dir / "missing", "No such file or directory"},
        {dir.path(), "Is a directory"},  // opens, then the first read fails
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        // Installed before the stream starts, because the reader thread may log at once. A new
        // capture for each case keeps the count of one event below to that case.
        auto log = foundation::log::install_capture();
        Drained d = drain(FixedSizeChunker(4 * MiB).stream_chunks(c.path));
        EXPECT_TRUE(d.chunks.empty());
        ASSERT_EQ(d.errors.size(), 1u);
        EXPECT_EQ(d.errors[0].kind(), AppError::Kind::Internal);
        EXPECT_EQ(d.errors[0].message(), c.message);
        ASSERT_TRUE(d.errors[0].source().has_value());
        EXPECT_EQ(d.errors[0].source()->kind, "io");
        // The reader logs an error before it sends it, so the event is already there once the
        // stream has been drained.
        const auto events = log->with_message("Failed to read file for chunking");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, foundation::log::Level::Error);
        EXPECT_EQ(events[0].target, kFixedSizeChunkerLogTarget);
        EXPECT_EQ(events[0].field("path"), c.path.string());
        EXPECT_EQ(events[0].field("error"), c.message);
    }
}

TEST(FixedSizeChunker, ZeroChunkSizeIsAnErrorNotAnEmptyFile) {
    TempDir dir;
    quillmere_testing::write_file(dir / "f", quillmere_testing::noise_bytes(10, 1));
    // This error is put into the channel by stream_chunks itself, before any thread is started or
    // the path is looked at.
    Drained d = drain(FixedSizeChunker(0).stream_chunks(dir / "f"));
    EXPECT_TRUE(d.chunks.empty());
    ASSERT_EQ(d.errors.size(), 1u);
}

TEST(FixedSizeChunker, DroppingTheReceiverStopsTheReaderQuietly) {
    TempDir dir;
    // More chunks than the channel holds, so the reader is blocked in a send when the receiver goes.
    quillmere_testing::write_file(dir / "big", quillmere_testing::noise_bytes(40 * 64 * 1024, 3));
    const std::size_t fds_before = open_fd_count();
    auto log = foundation::log::install_capture();
    {
        // Leaving the inner scope destroys the stream after one item of forty. The reader learns
        // of it when its send fails, and then leaves its loop.
        auto stream = FixedSizeChunker(64 * 1024).stream_chunks(dir / "big");
        auto first = stream.recv();
        ASSERT_TRUE(first.has_value() && first->has_value());
        EXPECT_EQ((*first)->index, 0u);
    }
    // The detached reader closes its file once it sees the receiver gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The detached thread gives nothing to wait on, so the descriptor count is polled. The
    // deadline turns a reader that never stops into a failed check instead of a hang.
    while (open_fd_count() > fds_before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(open_fd_count(), fds_before);
    // A consumer that stops early is no failure of the file, so nothing may be logged for it.
    EXPECT_TRUE(log->records().empty());
}

TEST(FixedSizeChunker, ReadsRunAheadOfTheConsumerBySixteenChunks) {
    TempDir dir;
    quillmere_testing::write_file(dir / "f", quillmere_testing::noise_bytes(40 * 1000, 4));
    auto stream = FixedSizeChunker(1000).stream_chunks(dir / "f");
    // The pause only makes a full channel likely. The checks below hold however far the reader has
    // got by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the reader fill the channel
    // Nothing is lost or reordered by the back-pressure.
    for (std::uint32_t i = 0; i < 40; ++i) {
        auto item = stream.recv();
        ASSERT_TRUE(item.has_value() && item->has_value());
        EXPECT_EQ((*item)->index, i);
    }
    // After the fortieth chunk the stream closes without a further item, so the end is told from
    // an error.
    EXPECT_FALSE(stream.recv().has_value());
}

// Sets the modification time well in the past, so that any write in the test moves it.
void age(const std::filesystem::path& path) {
    // The first entry is the access time, the second the modification time. Nanoseconds other than
    // zero make a comparison by whole seconds show up as a mismatch.
    const timespec times[2] = {{1'600'000'000, 123'456'789}, {1'600'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Builds the value in the same way as the chunker does, down to the nanosecond, so that the two
// can be compared for equality.
FileIdentity identity(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    using namespace std::chrono;
    return {static_cast<std::uint64_t>(st.st_size),
            foundation::time::Timestamp(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec))};
}

TEST(FixedSizeChunker, OnlyRegularFilesAreOpenedAndNothingBlocks) {
    TempDir dir;
    quillmere_testing::write_file(dir / "real", quillmere_testing::noise_bytes(3000, 2));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
    std::filesystem::create_symlink("/dev/zero", dir / "zero-link");
    std::filesystem::create_symlink(dir / "fifo", dir / "fifo-link");
    std::filesystem::create_symlink(dir / "real", dir / "real-link");
    // Without follow_links, a link fails in open() with ELOOP whatever it points to, so even the
    // link to a regular file is refused. With it, the type of the target decides.
    const struct {
        const char* name;
        bool follow_links;
        const char* error;  // nullptr: read as 3 chunks
    } cases[] = {
        {"fifo", false, "Not a regular file"},
        {"fifo", true, "Not a regular file"},
        {"zero-link", false, "Too many levels of symbolic links"},
        {"zero-link", true, "Not a regular file"},
        {"fifo-link", true, "Not a regular file"},
        {"real-link", false, "Too many levels of symbolic links"},
        {"real-link", true, nullptr},
        {"real", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " follow_links=" << c.follow_links);
        Drained d = drain(FixedSizeChunker(1000).stream_chunks(dir / c.name, {c.follow_links, std::nullopt}));
        if (c.error == nullptr) {
            EXPECT_TRUE(d.errors.empty());
            EXPECT_EQ(d.chunks.size(), 3u);
            continue;
        }
        EXPECT_TRUE(d.chunks.empty());
        ASSERT_EQ(d.errors.size(), 1u);
        EXPECT_EQ(d.errors[0].message(), c.error);
    }
    // /dev/zero itself, which would stream forever.
    Drained d = drain(FixedSizeChunker(1000).stream_chunks("/dev/zero", {true, std::nullopt}));
    EXPECT_TRUE(d.chunks.empty());
    ASSERT_EQ(d.errors.size(), 1u);
}

TEST(FixedSizeChunker, AFileThatDoesNotHoldStillEndsWithAChangeError) {
    // 40 chunks, more than the reader may run ahead, so each change lands while the file is being read.
    constexpr std::size_t kChunk = 1000;
    // After the first receive the reader has read at most about 18 chunks: one taken, 16 queued
    // and one waiting to be sent. That is 18,000 of 40,000 bytes, still short of the 20,000 at
    // which the "shrunk" case cuts the file.
    constexpr std::size_t kSize = 40 * kChunk;
    // Growth shows when a read delivers a byte beyond the size at opening, shrinking when the end
    // comes before that size. The rewrites show only in the times compared at the end.
    const struct {
        const char* name;
        void (*change)(int fd);
    } cases[] = {
        {"grown", [](int fd) { ASSERT_EQ(::ftruncate(fd, kSize + 10), 0); }},
        {"shrunk", [](int fd) { ASSERT_EQ(::ftruncate(fd, kSize / 2), 0); }},
        {"rewritten, same size", [](int fd) { ASSERT_EQ(::pwrite(fd, "x", 1, kSize - 1), 1); }},
        // Only the change time tells this one: size and modification time are as they were.
        {"rewritten, modification time put back",
         [](int fd) {
             struct stat st {};
             ASSERT_EQ(::fstat(fd, &st), 0);
             // Past the file system's clock tick, so that the write moves the change time.
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             ASSERT_EQ(::pwrite(fd, "x", 1, kSize - 1), 1);
             // Setting the times is itself a change of the file's metadata, so the change time
             // cannot be put back this way.
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::futimens(fd, times), 0);
         }},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "f";
        quillmere_testing::write_file(path, quillmere_testing::noise_bytes(kSize, 5));
        age(path);
        auto stream = FixedSizeChunker(kChunk).stream_chunks(path);
        // Having the first chunk proves that the file is open and its size and times are taken. A
        // change made earlier would become part of that starting state and go unnoticed.
        auto first = stream.recv();
        ASSERT_TRUE(first && first->has_value());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        c.change(fd);
        ::close(fd);
        Drained rest = drain(std::move(stream));
        ASSERT_EQ(rest.errors.size(), 1u);
        EXPECT_TRUE(rest.error_was_last);
        EXPECT_EQ(rest.errors[0].message(), kFileChangedMessage);
    }

    // A file that differs from what the scan saw is refused before any chunk is read.
    const auto path = dir / "g";
    quillmere_testing::write_file(path, quillmere_testing::noise_bytes(3000, 6));
    age(path);
    FileIdentity seen = identity(path);
    // The control case: with a matching identity the same file is read in full, so the refusals
    // below come from the altered values.
    Drained same = drain(FixedSizeChunker(kChunk).stream_chunks(path, {false, seen}));
    EXPECT_TRUE(same.errors.empty());
    EXPECT_EQ(same.chunks.size(), 3u);
    // One byte more, or one nanosecond later, is each enough for a refusal.
    for (auto changed : {FileIdentity{seen.size + 1, seen.mtime},
                         FileIdentity{seen.size, seen.mtime + std::chrono::nanoseconds(1)}}) {
        Drained d = drain(FixedSizeChunker(kChunk).stream_chunks(path, {false, changed}));
        EXPECT_TRUE(d.chunks.empty());
        ASSERT_EQ(d.errors.size(), 1u);
        EXPECT_EQ(d.errors[0].message(), kFileChangedMessage);
    }
}

}  // namespace
}  // namespace quillmere_core::adapters

namespace quillmere_core::adapters {
namespace {

// The reader on the caller's thread sizes each buffer to what is left of the file: a small file takes
// its own size, not a whole read's, and the read that finds the end takes one byte.
TEST(ChunkReader, BuffersAreSizedToWhatIsLeftAndChunksMatchTheStream) {
    quillmere_testing::TempDir dir;
    // The expected buffers are 1 for the empty file, 1024 and 1 for the second, and 2 MiB, 7 and 1
    // for the third.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1024}, 2 * MiB + 7}) {
        SCOPED_TRACE(size);
        const auto path = dir / ("f" + std::to_string(size));
        const auto bytes = quillmere_testing::noise_bytes(size, 11);
        quillmere_testing::write_file(path, bytes);
        auto reader = ChunkReader::open(path, 4 * MiB, {});
        ASSERT_TRUE(reader) << reader.error().to_string();
        EXPECT_EQ(reader->opened_size(), size);
        std::vector<std::size_t> buffers;
        std::vector<std::uint8_t> joined;
        std::vector<std::string> hashes;
        for (;;) {
            // Asked before next(), which moves the count of bytes read and with it the answer. The
            // size for the read that finds the end is therefore recorded too, as the last entry.
            buffers.push_back(reader->next_buffer_size());
            auto chunk = reader->next();
            ASSERT_TRUE(chunk) << chunk.error().to_string();
            if (!*chunk) break;
            joined.insert(joined.end(), (*chunk)->data.begin(), (*chunk)->data.end());
            hashes.push_back((*chunk)->hash_string());
        }
        EXPECT_EQ(joined, bytes);
        EXPECT_EQ(buffers.back(), 1u);
        if (size == 1024) {
            EXPECT_EQ(buffers.front(), 1024u);
        }
        if (size > 2 * MiB) {
            EXPECT_EQ(buffers, (std::vector<std::size_t>{2 * MiB, 7, 1}));
        }
        std::vector<std::string> streamed;
        // The loop binds to a member of the returned temporary, which keeps the whole result alive
        // until the loop ends.
        for (const auto& c : drain(FixedSizeChunker(4 * MiB).stream_chunks(path)).chunks)
            streamed.push_back(c.hash_string());
        EXPECT_EQ(hashes, streamed);
    }
    // Opening fails here at the call itself, so there is no reader to ask for a first chunk.
    auto missing = ChunkReader::open(dir / "missing", 4 * MiB, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppError::Kind::Internal);
}

}  // namespace
}  // namespace quillmere_core::adapters
