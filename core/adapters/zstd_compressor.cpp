#include "core/adapters/zstd_compressor.hpp"

#include <zstd.h>

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/adapters/zstd_decompressor.hpp"
#include "core/ports/storage.hpp"

namespace quillmere_core::adapters {
namespace {

struct CCtxDeleter {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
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
    if (!ctx) return fail(zstd_error("failed to create a zstd compression context"));
    const std::size_t reset = ZSTD_CCtx_reset(ctx.get(), ZSTD_reset_session_and_parameters);
    if (ZSTD_isError(reset)) return fail(zstd_error(reset));
    const std::size_t set = ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(set)) return fail(zstd_error(set));

    // One pass into a buffer of the worst-case size: unlike the streaming call, it keeps no copy of
    // the input window in the context (about 2 MiB a thread at this chunk size).
    std::vector<std::uint8_t> out(ZSTD_compressBound(input.size()));
    const std::size_t written = ZSTD_compress2(ctx.get(), out.data(), out.size(), input.data(), input.size());
    if (ZSTD_isError(written)) return fail(zstd_error(written));
    out.resize(written);
    return out;
}

Result<std::vector<std::uint8_t>> ZstdCompressor::decompress(std::span<const std::uint8_t> input) const {
    ZstdDecompressor decoder(max_output);
    std::vector<std::uint8_t> out;
    auto plain = decoder.decompress_into(input, out);
    if (!plain) return fail(std::move(plain.error()));
    out.resize(plain->size());
    return out;
}

}  // namespace quillmere_core::adapters
