#include "foundation/secret/secret_bytes.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace foundation {
namespace {

void wipe(std::vector<std::uint8_t>& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace

// Every path that shrinks or drops the contents wipes them first, so the spare capacity of the
// vector never holds old key bytes either.

SecretBytes::SecretBytes(std::size_t size) : bytes_(size) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

SecretBytes::SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        wipe(bytes_);
        bytes_ = other.bytes_;
    }
    return *this;
}

// The buffer itself changes hands; the source is left empty and holds no copy.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::exchange(other.bytes_, {})) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe(bytes_);
        bytes_ = std::exchange(other.bytes_, {});
    }
    return *this;
}

SecretBytes::~SecretBytes() {
    wipe(bytes_);
}

void SecretBytes::append(std::span<const std::uint8_t> more) {
    if (more.empty()) return;
    const std::size_t old_size = bytes_.size();
    const std::size_t new_size = old_size + more.size();
    if (new_size > bytes_.capacity()) {
        // Grow by hand: a reallocating vector would free the old buffer without wiping it.
        std::vector<std::uint8_t> grown;
        grown.reserve(std::max(new_size, 2 * bytes_.capacity()));
        grown.resize(new_size);
        if (old_size > 0) std::memcpy(grown.data(), bytes_.data(), old_size);
        std::memcpy(grown.data() + old_size, more.data(), more.size());  // `more` may point into bytes_
        wipe(bytes_);
        bytes_.swap(grown);
    } else {
        // No reallocation, so `more` stays valid even when it views our own bytes.
        bytes_.resize(new_size);
        std::memmove(bytes_.data() + old_size, more.data(), more.size());
    }
}

void SecretBytes::clear() {
    wipe(bytes_);
    bytes_.clear();
}

bool SecretBytes::operator==(const SecretBytes& other) const {
    if (bytes_.size() != other.bytes_.size()) return false;
    return bytes_.empty() || CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

}  // namespace foundation
