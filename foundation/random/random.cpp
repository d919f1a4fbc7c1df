#include "foundation/random/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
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
    if (!installed) return openssl_fill(out);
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
