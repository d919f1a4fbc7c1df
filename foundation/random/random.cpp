#include "foundation/random/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <mutex>
#include <utility>

namespace foundation::random {
namespace {

std::expected<void, std::string> openssl_fill(std::span<std::uint8_t> out) {
    if (out.empty()) return {};
    if (out.size() > static_cast<std::size_t>(INT_MAX) || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        char buf[256];
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        return std::unexpected(std::string(buf));
    }
    return {};
}

std::mutex& source_mutex() {
    static std::mutex m;
    return m;
}

Source& current_source() {
    static Source source = openssl_fill;
    return source;
}

}  // namespace

std::expected<void, std::string> fill(std::span<std::uint8_t> out) {
    Source source;
    {
        std::lock_guard lock(source_mutex());
        source = current_source();
    }
    return source(out);
}

ScopedSource::ScopedSource(Source source) {
    std::lock_guard lock(source_mutex());
    previous_ = std::exchange(current_source(), std::move(source));
}

ScopedSource::~ScopedSource() {
    std::lock_guard lock(source_mutex());
    current_source() = std::move(previous_);
}

}  // namespace foundation::random
