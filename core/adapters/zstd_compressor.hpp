#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/ports/compressor.hpp"

namespace quillmere_core::adapters {

// zstd at `level`; every other frame parameter is the library's default, so that any conforming
// decoder reads what is stored. Stateless: each call stands alone.
class ZstdCompressor {
  public:
    static constexpr int kDefaultLevel = 4;

    explicit ZstdCompressor(int level = kDefaultLevel) : level(level) {}

    // One complete frame holding the whole input.
    Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> input) const;
    // Every frame in the input, concatenated; input that does not end on a frame boundary fails.
    Result<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> input) const;

    int level;
};

static_assert(ports::Compressor<ZstdCompressor>);

}  // namespace quillmere_core::adapters
