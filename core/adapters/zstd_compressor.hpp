#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/adapters/fixed_size_chunker.hpp"
#include "core/ports/compressor.hpp"

namespace quillmere_core::adapters {

// zstd at `level`; every other frame parameter is the library's default, so that any conforming
// decoder reads what is stored. Each call stands alone; compressions share the process's few contexts.
class ZstdCompressor {
  public:
    static constexpr int kDefaultLevel = 4;
    // A chunk's plain bytes never exceed the largest chunk size, so neither may what one decompresses
    // to: a small frame can claim gigabytes.
    static constexpr std::size_t kDefaultMaxOutput = FixedSizeChunker::kMaxReadBytes;
    // Compressions at once in the process at the default level or below; more wait for a context.
    // Each context holds about 2.6 MiB, made once, and on eight cores four back 2 GiB up within a tenth
    // of the time eight took (measured). A level that needs more room compresses on a context of its own.
    static constexpr std::size_t kMaxContexts = 4;
    // The contexts the process makes: no more than the cores it may run on, since a compression
    // waiting for a core would only hold its context's memory meanwhile.
    static std::size_t max_contexts();

    explicit ZstdCompressor(int level = kDefaultLevel, std::size_t max_output = kDefaultMaxOutput)
        : level(level), max_output(max_output) {}

    // One complete frame holding the whole input.
    Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> input) const;
    // The same frame into `out` (its bytes replaced), with capacity for `spare` more bytes after it.
    Result<void> compress_into(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out,
                               std::size_t spare) const;
    // Every frame in the input, concatenated; input that does not end on a frame boundary fails, and
    // so does output that would grow past `max_output` (stopped there, not after).
    Result<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> input) const;

    // Frees the contexts no compression holds now (a run that compressed much has ended): between runs
    // they would only hold memory.
    static void release_idle_contexts();

    int level;
    std::size_t max_output;
};

static_assert(ports::Compressor<ZstdCompressor>);

}  // namespace quillmere_core::adapters
