#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Buffers for key material: wiped with OPENSSL_cleanse when released or overwritten, never printable
// (no operator<<, no formatter), compared in constant time.
namespace foundation {

template <std::size_t N>
class SecretArray {
public:
    SecretArray() = default;
    explicit SecretArray(std::span<const std::uint8_t, N> bytes);
    SecretArray(const SecretArray& other);
    SecretArray& operator=(const SecretArray& other);
    SecretArray(SecretArray&& other) noexcept;
    SecretArray& operator=(SecretArray&& other) noexcept;
    ~SecretArray();

    static constexpr std::size_t size() { return N; }
    std::span<const std::uint8_t, N> bytes() const { return bytes_; }
    std::span<std::uint8_t, N> mutable_bytes() { return bytes_; }
    const std::uint8_t* data() const { return bytes_.data(); }

    bool operator==(const SecretArray& other) const;  // constant time

private:
    std::array<std::uint8_t, N> bytes_{};
};

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size);
    explicit SecretBytes(std::span<const std::uint8_t> bytes);
    SecretBytes(const SecretBytes& other);
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::span<const std::uint8_t> bytes() const { return bytes_; }
    std::span<std::uint8_t> mutable_bytes() { return bytes_; }
    const std::uint8_t* data() const { return bytes_.data(); }
    void append(std::span<const std::uint8_t> more);  // wipes the old storage when it grows
    void clear();                                     // wipes

    bool operator==(const SecretBytes& other) const;  // constant time over equal sizes

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace foundation

#include "foundation/secret/secret_bytes_impl.hpp"
