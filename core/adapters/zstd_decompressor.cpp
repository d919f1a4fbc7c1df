#include "core/adapters/zstd_decompressor.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace quillmere_core::adapters {

AppError zstd_error(std::string text) {
    ErrorSource source{"zstd", text};
    return AppError::internal(std::move(text), std::move(source));
}

AppError zstd_error(std::size_t code) {
    return zstd_error(ZSTD_getErrorName(code));
}

namespace {

AppError too_large(std::size_t limit) {
    return zstd_error(fmt::format("decompressed data exceeds {} bytes", limit));
}

}  // namespace

void ZstdDecompressor::Free::operator()(ZSTD_DCtx_s* ctx) const {
    ZSTD_freeDCtx(ctx);
}

ZstdDecompressor::ZstdDecompressor(std::size_t max_output)
    : ctx_(ZSTD_createDCtx()), max_output_(max_output) {}
ZstdDecompressor::~ZstdDecompressor() = default;
ZstdDecompressor::ZstdDecompressor(ZstdDecompressor&&) noexcept = default;
ZstdDecompressor& ZstdDecompressor::operator=(ZstdDecompressor&&) noexcept = default;

Result<std::span<const std::uint8_t>> ZstdDecompressor::decompress_into(std::span<const std::uint8_t> input,
                                                                        std::vector<std::uint8_t>& room) {
    if (input.empty()) return fail(zstd_error("input is not a zstd frame: no data"));
    if (!ctx_) return fail(zstd_error("failed to create a zstd decompression context"));

    // One frame that states its size is decoded in one step. Several frames, a frame without its size,
    // or input whose header cannot be followed go piece by piece, where the decoder gives its own
    // account of what is wrong.
    const std::size_t frame = ZSTD_findFrameCompressedSize(input.data(), input.size());
    if (ZSTD_isError(frame) || frame != input.size()) return stream(input, room);
    const unsigned long long stated = ZSTD_getFrameContentSize(input.data(), input.size());
    if (stated == ZSTD_CONTENTSIZE_UNKNOWN || stated == ZSTD_CONTENTSIZE_ERROR) return stream(input, room);
    if (stated > max_output_) return fail(too_large(max_output_));

    const auto size = static_cast<std::size_t>(stated);
    if (room.size() < size) room.resize(size);
    const std::size_t got = ZSTD_decompressDCtx(ctx_.get(), room.data(), size, input.data(), input.size());
    if (ZSTD_isError(got)) return fail(zstd_error(got));
    if (got != size) return fail(zstd_error("zstd frame holds another size than it states"));
    return std::span<const std::uint8_t>(room.data(), got);
}

Result<std::span<const std::uint8_t>> ZstdDecompressor::stream(std::span<const std::uint8_t> input,
                                                               std::vector<std::uint8_t>& room) {
    ZSTD_DCtx_reset(ctx_.get(), ZSTD_reset_session_only);
    // The output grows as it is produced, to at most one byte past the limit: that byte shows the limit
    // was passed.
    std::size_t produced = 0;
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    std::size_t last = 0;
    while (in.pos < in.size || last != 0) {
        const std::size_t left = max_output_ - produced;
        const std::size_t step = std::min(ZSTD_DStreamOutSize(), left == SIZE_MAX ? left : left + 1);
        if (room.size() < produced + step) room.resize(produced + step);
        ZSTD_outBuffer sink{room.data() + produced, step, 0};
        last = ZSTD_decompressStream(ctx_.get(), &sink, &in);
        if (ZSTD_isError(last)) return fail(zstd_error(last));
        produced += sink.pos;
        if (produced > max_output_) return fail(too_large(max_output_));
        // Input used up with a frame still open and no output: the frame is cut short.
        if (last != 0 && in.pos == in.size && sink.pos < step) {
            return fail(zstd_error("input ends inside a zstd frame"));
        }
    }
    return std::span<const std::uint8_t>(room.data(), produced);
}

}  // namespace quillmere_core::adapters
