#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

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
// The file's size and modification time are taken through the descriptor before the first read and
// after the last; when they differ (or the bytes read differ from the size), the stream ends with
// Internal kFileChangedMessage after the chunks read, so the chunks never pass for a whole file.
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
