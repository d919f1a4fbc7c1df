#pragma once

#include <concepts>
#include <filesystem>

#include "core/domain/error.hpp"
#include "core/model/base.hpp"
#include "foundation/concurrency/channel.hpp"

namespace quillmere_core::ports {

// One item of a chunk stream: a chunk, or the error that ended the stream (always the last item).
// A stream that closes without an error item has delivered the whole file.
using ChunkItem = Result<model::Chunk>;
using ChunkStream = foundation::Receiver<ChunkItem>;

// Cuts a file into chunks on a task of its own. `stream_chunks` returns at once and never fails:
// failures arrive as items. Bound at compile time; the engines are generic over it.
template <typename T>
concept AsyncChunker = requires(const T& chunker, std::filesystem::path path) {
    { chunker.stream_chunks(std::move(path)) } -> std::same_as<ChunkStream>;
};

}  // namespace quillmere_core::ports
