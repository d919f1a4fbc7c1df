#pragma once

#include <cstddef>
#include <filesystem>

#include "core/ports/chunker.hpp"

namespace quillmere_core::adapters {

inline constexpr const char* kFixedSizeChunkerLogTarget = "quillmere_core::adapters::fixed_size_chunker";

// Cuts a file into consecutive chunks, one read each. A read never asks for more than
// kMaxReadBytes, so a chunk_size above it still yields chunks of kMaxReadBytes: stored chunk keys and
// de-duplication rest on these boundaries.
class FixedSizeChunker {
  public:
    static constexpr std::size_t kMaxReadBytes = 2'097'152;
    static constexpr std::size_t kChannelCapacity = 16;

    explicit FixedSizeChunker(std::size_t chunk_size) : chunk_size(chunk_size) {}

    // Starts a detached reader thread and returns its stream at once. Dropping the stream stops the
    // reader at its next send.
    ports::ChunkStream stream_chunks(std::filesystem::path path) const;

    std::size_t chunk_size;
};

static_assert(ports::AsyncChunker<FixedSizeChunker>);

}  // namespace quillmere_core::adapters
