#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/domain/error.hpp"
#include "core/model/base.hpp"

#include "core/ports/chunker.hpp"
#include "foundation/time/rfc3339.hpp"

namespace quillmere_core::adapters {

inline constexpr const char* kFixedSizeChunkerLogTarget = "quillmere_core::adapters::fixed_size_chunker";
// The message of the error that ends a stream whose file did not hold still while it was read.
inline constexpr std::string_view kFileChangedMessage = "file changed while it was being backed up";

// A file's size and modification time (to the nanosecond), as a scan saw it.
struct FileIdentity {
    std::uint64_t size = 0;
    foundation::time::Timestamp mtime{};

    bool operator==(const FileIdentity&) const = default;
};

struct ChunkReadOptions {
    // Whether a link at the path itself is followed. Either way only a regular file is read: a FIFO or
    // a device is refused through the descriptor before any read, so nothing can block the reader.
    bool follow_links = false;
    // When given, the file must still be exactly this when it is opened.
    std::optional<FileIdentity> expected;
};

// Cuts a file into consecutive chunks, one read each. A read never asks for more than
// kMaxReadBytes, so a chunk_size above it still yields chunks of kMaxReadBytes: stored chunk keys and
// de-duplication rest on these boundaries.
//
// The file's size, modification time and change time are taken through the descriptor before the first
// read and after the last; when they differ (or the bytes read differ from the size), the stream ends with
// Internal kFileChangedMessage after the chunks read, so the chunks never pass for a whole file.
// The chunks of one file read on the calling thread, one read each, as FixedSizeChunker cuts them. Each
// buffer is sized to what the read can still deliver by the file's size at opening (a 1 KiB file takes
// 1 KiB, not 2 MiB), so no byte is zero-filled that is not then read over.
class ChunkReader {
  public:
    // Opens and checks the file; failures are logged ("Failed to read file for chunking") and returned.
    static Result<ChunkReader> open(const std::filesystem::path& path, std::size_t chunk_size,
                                    const ChunkReadOptions& options);

    ChunkReader(ChunkReader&& other) noexcept;
    ChunkReader& operator=(ChunkReader&&) = delete;
    ChunkReader(const ChunkReader&) = delete;
    ~ChunkReader();

    // The next chunk, nothing at the end of a file that held still, or the error that ends the stream
    // (logged). After an error or the end, nothing more is read.
    Result<std::optional<model::Chunk>> next();
    // The bytes the next read's buffer takes (at least 1, the read that finds the end).
    std::size_t next_buffer_size() const;
    // The size the file had when it was opened.
    std::uint64_t opened_size() const { return opened_.size; }

  private:
    ChunkReader(std::filesystem::path path, int fd, std::size_t read_size, FileIdentity opened,
                foundation::time::Timestamp opened_ctime)
        : path_(std::move(path)),
          fd_(fd),
          read_size_(read_size),
          opened_(opened),
          opened_ctime_(opened_ctime) {}
    Result<std::optional<model::Chunk>> failed(AppError error);

    std::filesystem::path path_;
    int fd_ = -1;
    std::size_t read_size_ = 0;
    FileIdentity opened_;
    // A rewrite that puts size and modification time back still moves the change time, which no
    // program can set.
    foundation::time::Timestamp opened_ctime_{};
    std::uint64_t total_ = 0;
    std::uint32_t index_ = 0;
    bool finished_ = false;
};

class FixedSizeChunker {
  public:
    static constexpr std::size_t kMaxReadBytes = 2'097'152;
    static constexpr std::size_t kChannelCapacity = 16;

    explicit FixedSizeChunker(std::size_t chunk_size) : chunk_size(chunk_size) {}

    // Starts a detached reader thread and returns its stream at once. Dropping the stream stops the
    // reader at its next send.
    ports::ChunkStream stream_chunks(std::filesystem::path path) const;
    ports::ChunkStream stream_chunks(std::filesystem::path path, ChunkReadOptions options) const;

    std::size_t chunk_size;
};

static_assert(ports::AsyncChunker<FixedSizeChunker>);

}  // namespace quillmere_core::adapters
