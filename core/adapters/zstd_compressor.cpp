#include "core/adapters/zstd_compressor.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // contexts over a workspace of our own
#include <zstd.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/adapters/zstd_decompressor.hpp"
#include "core/ports/storage.hpp"
#include "foundation/concurrency/thread_pool.hpp"

namespace quillmere_core::adapters {
namespace {

// A context over a workspace of its own, made once: zstd never resizes it. A context that allocates
// for itself grows and shrinks its tables with the input (a 1 KiB file needs far less than a whole
// chunk), and blocks of a megabyte or two freed and made again between small allocations leave the
// allocator's arenas holding room that nothing is using.
class Context {
  public:
    explicit Context(std::size_t workspace_size)
        : workspace_(static_cast<std::byte*>(::operator new(workspace_size))),
          ctx_(ZSTD_initStaticCCtx(workspace_.get(), workspace_size)) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    ZSTD_CCtx* get() const { return ctx_; }

  private:
    struct Free {
        void operator()(std::byte* p) const { ::operator delete(p); }
    };
    std::unique_ptr<std::byte, Free> workspace_;
    ZSTD_CCtx* ctx_ = nullptr;  // lives in the workspace and goes with it
};
using ContextPtr = std::unique_ptr<Context>;

struct CCtxDeleter {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxDeleter>;

// A sealed chunk is its compressed bytes and the 16-byte AES-GCM tag; storage reads stop at
// kMaxObjectBytes, which must hold the worst case.
static_assert(ZSTD_COMPRESSBOUND(FixedSizeChunker::kMaxReadBytes) + 16 <= ports::kMaxObjectBytes);

// The process's compression contexts, made on first need and kept (a context costs more to make than a
// small chunk does to compress), at most max_contexts() of them, each with room for one frame of any
// size at the default level (about 2.6 MiB): a context per thread would make memory grow with the
// core count.
class ContextPool {
  public:
    class Lease {
      public:
        Lease(ContextPool& pool, ContextPtr ctx) : pool_(pool), ctx_(std::move(ctx)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { pool_.give_back(std::move(ctx_)); }
        ZSTD_CCtx* get() const { return ctx_ ? ctx_->get() : nullptr; }

      private:
        ContextPool& pool_;
        ContextPtr ctx_;
    };

    static ContextPool& instance() {
        // Never destroyed: a detached run may still give a context back while the process exits.
        static auto* pool = new ContextPool;
        return *pool;
    }

    // The workspace of every pooled context: what a frame at the default level needs at most.
    static std::size_t workspace_size() {
        static const std::size_t size = ZSTD_estimateCCtxSize(ZstdCompressor::kDefaultLevel);
        return size;
    }

    // Waits while every context is in use; null when a new one cannot be made.
    Lease take() {
        std::unique_lock lock(mutex_);
        idle_or_room_.wait(lock, [&] { return !idle_.empty() || made_ < ZstdCompressor::max_contexts(); });
        if (!idle_.empty()) {
            ContextPtr ctx = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(ctx));
        }
        ++made_;
        lock.unlock();
        auto ctx = std::make_unique<Context>(workspace_size());
        if (!ctx->get()) ctx.reset();
        return Lease(*this, std::move(ctx));
    }

    // The contexts nobody holds are freed; the pool makes new ones as they are needed again.
    void drop_idle() {
        std::vector<ContextPtr> dropped;
        {
            std::lock_guard lock(mutex_);
            made_ -= idle_.size();
            dropped.swap(idle_);
        }
        idle_or_room_.notify_all();
    }

  private:
    void give_back(ContextPtr ctx) {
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
    std::vector<ContextPtr> idle_;
    std::size_t made_ = 0;
};

// The frame of `input` into `out`, which has room for it.
Result<std::size_t> compress_with(ZSTD_CCtx* ctx, int level, std::span<const std::uint8_t> input,
                                  std::vector<std::uint8_t>& out) {
    if (!ctx) return fail(zstd_error("failed to create a zstd compression context"));
    // Reset to the defaults each time, so every frame is made alike whoever used the context last.
    const std::size_t reset = ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters);
    if (ZSTD_isError(reset)) return fail(zstd_error(reset));
    const std::size_t set = ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(set)) return fail(zstd_error(set));
    const std::size_t written = ZSTD_compress2(ctx, out.data(), out.size(), input.data(), input.size());
    if (ZSTD_isError(written)) return fail(zstd_error(written));
    return written;
}

}  // namespace

Result<void> ZstdCompressor::compress_into(std::span<const std::uint8_t> input,
                                           std::vector<std::uint8_t>& out, std::size_t spare) const {
    // One pass into a buffer of the worst-case size: unlike the streaming call, it keeps no copy of
    // the input window in the context (about 2 MiB at this chunk size).
    const std::size_t bound = ZSTD_compressBound(input.size());
    out.clear();
    out.reserve(bound + spare);
    out.resize(bound);
    Result<std::size_t> written = 0;
    if (level == kDefaultLevel || ZSTD_estimateCCtxSize(level) <= ContextPool::workspace_size()) {
        auto ctx = ContextPool::instance().take();
        written = compress_with(ctx.get(), level, input, out);
    } else {
        // A level that needs more than the pooled contexts hold gets a context of its own, this once.
        const CCtxPtr ctx(ZSTD_createCCtx());
        written = compress_with(ctx.get(), level, input, out);
    }
    if (!written) {
        out.clear();
        return fail(std::move(written.error()));
    }
    out.resize(*written);
    return {};
}

std::size_t ZstdCompressor::max_contexts() {
    static const std::size_t count = std::min(kMaxContexts, foundation::ThreadPool::default_parallelism());
    return count;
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
