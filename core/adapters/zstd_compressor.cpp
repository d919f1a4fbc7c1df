#include "core/adapters/zstd_compressor.hpp"

#include <zstd.h>

#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/adapters/zstd_decompressor.hpp"
#include "core/ports/storage.hpp"

namespace quillmere_core::adapters {
namespace {

struct CCtxDeleter {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxDeleter>;

// A sealed chunk is its compressed bytes and the 16-byte AES-GCM tag; storage reads stop at
// kMaxObjectBytes, which must hold the worst case.
static_assert(ZSTD_COMPRESSBOUND(FixedSizeChunker::kMaxReadBytes) + 16 <= ports::kMaxObjectBytes);

// The process's compression contexts, made on first need and kept (a context costs more to make than a
// small chunk does to compress), at most kMaxContexts of them: one that has compressed a whole chunk
// holds about 2.6 MiB, so a context per thread would make memory grow with the core count.
class ContextPool {
  public:
    class Lease {
      public:
        Lease(ContextPool& pool, CCtxPtr ctx) : pool_(pool), ctx_(std::move(ctx)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { pool_.give_back(std::move(ctx_)); }
        ZSTD_CCtx* get() const { return ctx_.get(); }

      private:
        ContextPool& pool_;
        CCtxPtr ctx_;
    };

    static ContextPool& instance() {
        static ContextPool pool;
        return pool;
    }

    // Waits while every context is in use; null when a new one cannot be made.
    Lease take() {
        std::unique_lock lock(mutex_);
        idle_or_room_.wait(lock, [&] { return !idle_.empty() || made_ < ZstdCompressor::kMaxContexts; });
        if (!idle_.empty()) {
            CCtxPtr ctx = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(ctx));
        }
        ++made_;
        lock.unlock();
        return Lease(*this, CCtxPtr(ZSTD_createCCtx()));
    }

    // The contexts nobody holds are freed; the pool makes new ones as they are needed again.
    void drop_idle() {
        std::vector<CCtxPtr> dropped;
        {
            std::lock_guard lock(mutex_);
            made_ -= idle_.size();
            dropped.swap(idle_);
        }
        idle_or_room_.notify_all();
    }

  private:
    void give_back(CCtxPtr ctx) {
        {
            std::lock_guard lock(mutex_);
            if (ctx) {
                idle_.push_back(std::move(ctx));
            } else {
                --made_;
            }
        }
        idle_or_room_.notify_one();
    }

    std::mutex mutex_;
    std::condition_variable idle_or_room_;
    std::vector<CCtxPtr> idle_;
    std::size_t made_ = 0;
};

}  // namespace

Result<void> ZstdCompressor::compress_into(std::span<const std::uint8_t> input,
                                           std::vector<std::uint8_t>& out, std::size_t spare) const {
    auto ctx = ContextPool::instance().take();
    if (!ctx.get()) return fail(zstd_error("failed to create a zstd compression context"));
    // Reset to the defaults each time, so every frame is made alike whoever used the context last.
    const std::size_t reset = ZSTD_CCtx_reset(ctx.get(), ZSTD_reset_session_and_parameters);
    if (ZSTD_isError(reset)) return fail(zstd_error(reset));
    const std::size_t set = ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(set)) return fail(zstd_error(set));

    // One pass into a buffer of the worst-case size: unlike the streaming call, it keeps no copy of
    // the input window in the context (about 2 MiB at this chunk size).
    const std::size_t bound = ZSTD_compressBound(input.size());
    out.clear();
    out.reserve(bound + spare);
    out.resize(bound);
    const std::size_t written = ZSTD_compress2(ctx.get(), out.data(), out.size(), input.data(), input.size());
    if (ZSTD_isError(written)) {
        out.clear();
        return fail(zstd_error(written));
    }
    out.resize(written);
    return {};
}

void ZstdCompressor::release_idle_contexts() {
    ContextPool::instance().drop_idle();
}

Result<std::vector<std::uint8_t>> ZstdCompressor::compress(std::span<const std::uint8_t> input) const {
    std::vector<std::uint8_t> out;
    if (auto ok = compress_into(input, out, 0); !ok) return fail(std::move(ok.error()));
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
