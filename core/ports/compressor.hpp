#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "core/domain/error.hpp"

namespace quillmere_core::ports {

// Whole-buffer compression of one chunk. Bound at compile time; the engines are generic over it.
template <typename T>
concept Compressor = requires(const T& compressor, std::span<const std::uint8_t> input,
                              std::vector<std::uint8_t>& out, std::size_t spare) {
    // Into `out`, with room for `spare` more bytes after the frame.
    { compressor.compress_into(input, out, spare) } -> std::same_as<Result<void>>;
    { compressor.compress(input) } -> std::same_as<Result<std::vector<std::uint8_t>>>;
    { compressor.decompress(input) } -> std::same_as<Result<std::vector<std::uint8_t>>>;
};

}  // namespace quillmere_core::ports
