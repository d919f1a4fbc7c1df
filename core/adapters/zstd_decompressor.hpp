#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/adapters/fixed_size_chunker.hpp"
#include "core/domain/error.hpp"

struct ZSTD_DCtx_s;

namespace quillmere_core::adapters {

// The codec's failures: Internal, with zstd as their source; the second names a zstd error code.
AppError zstd_error(std::string text);
AppError zstd_error(std::size_t code);

// zstd decoding with one context kept across calls, for one thread at a time: a restore keeps one per
// worker. What it decodes is bounded by `max_output`, the largest chunk by default, since a small frame
// can claim gigabytes.
class ZstdDecompressor {
  public:
    static constexpr std::size_t kDefaultMaxOutput = FixedSizeChunker::kMaxReadBytes;

    explicit ZstdDecompressor(std::size_t max_output = kDefaultMaxOutput);
    ~ZstdDecompressor();
    ZstdDecompressor(ZstdDecompressor&&) noexcept;
    ZstdDecompressor& operator=(ZstdDecompressor&&) noexcept;

    // Every frame in `input`, decoded into `room` (grown when too small, never shrunk, so a reused
    // room is neither reallocated nor cleared); the result is the decoded bytes at its front. Frames
    // that state their content size (every frame this system writes) are decoded in one step into
    // exactly that size; a stated size past `max_output`, or data that decodes to another size than
    // stated, fails. Frames without one are decoded piece by piece, stopped as soon as the output
    // passes `max_output`. Input that does not end on a frame boundary fails.
    Result<std::span<const std::uint8_t>> decompress_into(std::span<const std::uint8_t> input,
                                                          std::vector<std::uint8_t>& room);

    std::size_t max_output() const { return max_output_; }

  private:
    struct Free {
        void operator()(ZSTD_DCtx_s* ctx) const;
    };
    Result<std::span<const std::uint8_t>> stream(std::span<const std::uint8_t> input,
                                                 std::vector<std::uint8_t>& room);

    std::unique_ptr<ZSTD_DCtx_s, Free> ctx_;
    std::size_t max_output_;
};

}  // namespace quillmere_core::adapters
