#include "foundation/uuid/uuid.hpp"

#include <chrono>
#include <cstdlib>
#include <functional>

#include "foundation/random/random.hpp"

namespace foundation {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Uuid::Bytes random_bytes() {
    Uuid::Bytes bytes{};
    // A UUID cannot be made without random bytes; a broken system generator is not recoverable here.
    if (!random::fill(bytes)) std::abort();
    return bytes;
}

}  // namespace

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::unexpected("invalid UUID length " + std::to_string(text.size()));
    Bytes bytes{};
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return std::unexpected(std::string("invalid UUID: expected '-' at position ") +
                                       std::to_string(i));
            ++i;
            continue;
        }
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::unexpected("invalid UUID character at position " +
                                   std::to_string(hi < 0 ? i : i + 1));
        bytes[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return Uuid(bytes);
}

Uuid Uuid::new_v4() {
    Bytes b = random_bytes();
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return Uuid(b);
}

Uuid Uuid::new_v7() {
    Bytes b = random_bytes();
    const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count());
    for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x70);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return Uuid(b);
}

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    // Written in place: a backup formats several identifiers a file, and a character at a time (with
    // the length checked for each) cost five times as much.
    std::string out(36, '-');
    std::size_t at = 0;
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
        out[at++] = digits[bytes_[i] >> 4];
        out[at++] = digits[bytes_[i] & 0x0F];
    }
    return out;
}

bool Uuid::is_nil() const {
    for (auto b : bytes_)
        if (b != 0) return false;
    return true;
}

}  // namespace foundation

std::size_t std::hash<foundation::Uuid>::operator()(const foundation::Uuid& u) const noexcept {
    std::size_t h = 0;
    for (auto b : u.bytes()) h = h * 131 + b;
    return h;
}
