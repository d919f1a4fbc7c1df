#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

// The one source of random bytes (nonces, salts, keys, recovery secrets, UUIDs). Production uses
// OpenSSL's generator; tests can install a deterministic source to pin known-answer vectors.
namespace foundation::random {

using Source = std::function<std::expected<void, std::string>(std::span<std::uint8_t>)>;

namespace detail {
struct InstalledSource;
}

// Fills `out`; the error text is the generator's own.
std::expected<void, std::string> fill(std::span<std::uint8_t> out);

// Replaces the source for the life of the guard (tests only): the newest live guard's source is used,
// and once every guard has ended the system generator is again, in whatever order they end. The
// installed source is called in place, one call at a time, so a stateful source (a counter, a list of
// pinned values) advances from draw to draw even when several threads draw.
class ScopedSource {
  public:
    explicit ScopedSource(Source source);
    ~ScopedSource();
    ScopedSource(const ScopedSource&) = delete;
    ScopedSource& operator=(const ScopedSource&) = delete;

  private:
    std::shared_ptr<detail::InstalledSource> mine_;
};

}  // namespace foundation::random
