#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/encoding/encoding.hpp"
#include "foundation/random/random.hpp"

namespace testing_support {

inline std::vector<std::uint8_t> hex(std::string_view text) {
    return foundation::encoding::hex_decode(text).value();
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
    return foundation::encoding::hex_encode(bytes);
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// The error of a result that should have failed; a success shows up as a readable mismatch.
template <typename R>
std::string message_of(const R& result) {
    return result.has_value() ? std::string("(succeeded)") : result.error().message();
}

// 0, 1, 2, ... n-1: the pinned key and secret of the known-answer tests.
inline std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t first = 0) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// Serves the given byte strings, one per draw, so that known answers can be pinned.
class ScriptedRandom {
  public:
    explicit ScriptedRandom(std::vector<std::vector<std::uint8_t>> draws)
        : draws_(std::make_shared<std::deque<std::vector<std::uint8_t>>>(draws.begin(), draws.end())),
          guard_([d = draws_](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
              if (d->empty() || d->front().size() != out.size())
                  return std::unexpected(std::string("script ended"));
              std::copy(d->front().begin(), d->front().end(), out.begin());
              d->pop_front();
              return {};
          }) {}

  private:
    std::shared_ptr<std::deque<std::vector<std::uint8_t>>> draws_;
    foundation::random::ScopedSource guard_;
};

// A random source that always fails, as a broken operating-system source would.
class FailingRandom {
  public:
    FailingRandom()
        : guard_([](std::span<std::uint8_t>) -> std::expected<void, std::string> {
              return std::unexpected(std::string("entropy source unavailable"));
          }) {}

  private:
    foundation::random::ScopedSource guard_;
};

}  // namespace testing_support
