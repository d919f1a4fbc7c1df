#include "core/adapters/zstd_compressor.hpp"

#include <zstd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "core/ports/storage.hpp"

namespace quillmere_core::adapters {
namespace {

AppError codec_error(std::string text) {
    ErrorSource source{"zstd", text};
    return AppError::internal(std::move(text), std::move(source));
}

AppError codec_error(std::size_t code) {
    return codec_error(ZSTD_getErrorName(code));
}

struct CCtxDeleter {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// A sealed chunk is its compressed bytes and the 16-byte AES-GCM tag; storage reads stop at
// kMaxObjectBytes, which must hold the worst case.
static_assert(ZSTD_COMPRESSBOUND(FixedSizeChunker::kMaxReadBytes) + 16 <= ports::kMaxObjectBytes);

}  // namespace

Result<std::vector<std::uint8_t>> ZstdCompressor::compress(std::span<const std::uint8_t> input) const {
    // One context per thread, made on its first use and kept: a context costs more to make than a
    // small chunk does to compress. Reset to the defaults each time, so every frame is made alike.
    thread_local std::unique_ptr<ZSTD_CCtx, CCtxDeleter> ctx;
    if (!ctx) ctx.reset(ZSTD_createCCtx());
    if (!ctx) return fail(codec_error("failed to create a zstd compression context"));
    const std::size_t reset = ZSTD_CCtx_reset(ctx.get(), ZSTD_reset_session_and_parameters);
    if (ZSTD_isError(reset)) return fail(codec_error(reset));
    const std::size_t set = ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(set)) return fail(codec_error(set));

    std::vector<std::uint8_t> out(ZSTD_compressBound(input.size()));
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    ZSTD_outBuffer sink{out.data(), out.size(), 0};
    for (;;) {
        const std::size_t left = ZSTD_compressStream2(ctx.get(), &sink, &in, ZSTD_e_end);
        if (ZSTD_isError(left)) return fail(codec_error(left));
        if (left == 0) break;
        // The bound should make this unreachable; grow rather than trust it.
        out.resize(out.size() + std::max<std::size_t>(left, ZSTD_CStreamOutSize()));
        sink.dst = out.data();
        sink.size = out.size();
    }
    out.resize(sink.pos);
    return out;
}

Result<std::vector<std::uint8_t>> ZstdCompressor::decompress(std::span<const std::uint8_t> input) const {
    if (input.empty()) return fail(codec_error("input is not a zstd frame: no data"));
    std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx(ZSTD_createDCtx());
    if (!ctx) return fail(codec_error("failed to create a zstd decompression context"));

    // Frames need not carry their content size, so the output grows as it is produced, to at most one
    // byte past the limit: that byte shows the limit was passed.
    std::vector<std::uint8_t> out;
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    std::size_t last = 0;
    while (in.pos < in.size || last != 0) {
        const std::size_t before = out.size();
        const std::size_t room = max_output - before;
        const std::size_t step = std::min(ZSTD_DStreamOutSize(), room == SIZE_MAX ? room : room + 1);
        out.resize(before + step);
        ZSTD_outBuffer sink{out.data() + before, step, 0};
        last = ZSTD_decompressStream(ctx.get(), &sink, &in);
        out.resize(before + sink.pos);
        if (ZSTD_isError(last)) return fail(codec_error(last));
        if (out.size() > max_output) {
            return fail(codec_error(fmt::format("decompressed data exceeds {} bytes", max_output)));
        }
        // Input used up with a frame still open and no output: the frame is cut short.
        if (last != 0 && in.pos == in.size && sink.pos < step) {
            return fail(codec_error("input ends inside a zstd frame"));
        }
    }
    return out;
}

}  // namespace quillmere_core::adapters
