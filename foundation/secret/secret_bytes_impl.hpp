#pragma once

// Members of SecretArray<N>; included at the end of secret_bytes.hpp only.
#include <openssl/crypto.h>

#include <algorithm>

namespace foundation {

template <std::size_t N>
SecretArray<N>::SecretArray(std::span<const std::uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

template <std::size_t N>
SecretArray<N>::SecretArray(const SecretArray& other) : bytes_(other.bytes_) {}

template <std::size_t N>
SecretArray<N>& SecretArray<N>::operator=(const SecretArray& other) {
    bytes_ = other.bytes_;
    return *this;
}

// A move copies and wipes the source, so that key material never lives in two places after it.
template <std::size_t N>
SecretArray<N>::SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) {
    OPENSSL_cleanse(other.bytes_.data(), N);
}

template <std::size_t N>
SecretArray<N>& SecretArray<N>::operator=(SecretArray&& other) noexcept {
    if (this != &other) {
        bytes_ = other.bytes_;
        OPENSSL_cleanse(other.bytes_.data(), N);
    }
    return *this;
}

template <std::size_t N>
SecretArray<N>::~SecretArray() {
    OPENSSL_cleanse(bytes_.data(), N);
}

template <std::size_t N>
bool SecretArray<N>::operator==(const SecretArray& other) const {
    return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), N) == 0;
}

}  // namespace foundation
