#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace foundation {

// A 128-bit identifier. Written as lower-case hyphenated text; read from hyphenated text in either case.
class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr Uuid() = default;  // the nil UUID
    explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}

    static std::expected<Uuid, std::string> parse(std::string_view text);
    static Uuid new_v4();  // random bytes from foundation::random
    static Uuid new_v7();  // Unix milliseconds, then random bytes

    std::string to_string() const;
    const Bytes& bytes() const { return bytes_; }
    bool is_nil() const;
    int version() const { return bytes_[6] >> 4; }

    friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

}  // namespace foundation

template <>
struct std::hash<foundation::Uuid> {
    std::size_t operator()(const foundation::Uuid& u) const noexcept;
};
