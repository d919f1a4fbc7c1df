#include "foundation/random/random.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace foundation::random {
namespace {

std::expected<void, std::string> openssl_fill(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int count, so larger requests are served in pieces.
    constexpr std::size_t kMaxPiece = static_cast<std::size_t>(INT_MAX);
    while (!out.empty()) {
        const std::size_t piece = std::min(out.size(), kMaxPiece);
        if (RAND_bytes(out.data(), static_cast<int>(piece)) != 1) {
            const unsigned long code = ERR_get_error();
            if (code == 0) return std::unexpected(std::string("RAND_bytes failed"));
            char buf[256];
            ERR_error_string_n(code, buf, sizeof buf);
            return std::unexpected(std::string(buf));
        }
        out = out.subspan(piece);
    }
    return {};
}

// Small draws (nonces, UUIDs, names) are served from a block drawn for the thread at once: each
// RAND_bytes call costs a few microseconds of locking, parameter look-ups and the fork check, which a
// backup of many small files paid several times a file. Bytes served are wiped from the block at
// once, and a forked child drops the block it inherited: the parent serves those same bytes.
constexpr std::size_t kBlockBytes = 512;
constexpr std::size_t kLargestBuffered = 64;

std::atomic<std::uint64_t> fork_generation{0};

void after_fork_in_child() {
    fork_generation.fetch_add(1, std::memory_order_relaxed);
}

struct Block {
    std::array<std::uint8_t, kBlockBytes> bytes{};
    std::size_t used = kBlockBytes;
    std::uint64_t generation = 0;

    ~Block() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::expected<void, std::string> buffered_fill(std::span<std::uint8_t> out) {
    if (out.empty()) return {};
    static std::once_flag registered;
    std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, after_fork_in_child); });
    thread_local Block block;
    const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
    if (block.generation != generation) {
        OPENSSL_cleanse(block.bytes.data(), block.bytes.size());
        block.used = kBlockBytes;
        block.generation = generation;
    }
    if (kBlockBytes - block.used < out.size()) {
        if (auto drawn = openssl_fill(block.bytes); !drawn) return drawn;
        block.used = 0;
    }
    std::uint8_t* from = block.bytes.data() + block.used;
    std::memcpy(out.data(), from, out.size());
    OPENSSL_cleanse(from, out.size());
    block.used += out.size();
    return {};
}

// Never destroyed: a detached run may still draw while the process exits.
std::mutex& source_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

// Every live guard's source, oldest first; the newest is in use, none means the system generator.
// Each guard takes out only its own entry, so guards that end out of order never leave a source behind.
std::vector<std::shared_ptr<detail::InstalledSource>>& installed_sources() {
    static auto* sources = new std::vector<std::shared_ptr<detail::InstalledSource>>;
    return *sources;
}

}  // namespace

namespace detail {
struct InstalledSource {
    explicit InstalledSource(Source s) : source(std::move(s)) {}
    Source source;
    std::mutex calls;
};
}  // namespace detail

std::expected<void, std::string> fill(std::span<std::uint8_t> out) {
    std::shared_ptr<detail::InstalledSource> installed;
    {
        std::lock_guard lock(source_mutex());
        if (!installed_sources().empty()) installed = installed_sources().back();
    }
    if (!installed) return out.size() <= kLargestBuffered ? buffered_fill(out) : openssl_fill(out);
    // Held by pointer, so the guard may end meanwhile without pulling the source from under this call.
    std::lock_guard lock(installed->calls);
    return installed->source(out);
}

ScopedSource::ScopedSource(Source source)
    : mine_(std::make_shared<detail::InstalledSource>(std::move(source))) {
    std::lock_guard lock(source_mutex());
    installed_sources().push_back(mine_);
}

ScopedSource::~ScopedSource() {
    std::lock_guard lock(source_mutex());
    std::erase(installed_sources(), mine_);
}

}  // namespace foundation::random
