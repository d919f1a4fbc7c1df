/*
 * Seals and opens file paths and other byte strings with a fresh random nonce for each seal, and
 * computes a keyed hash of a path for lookup. Sealing a path yields both the ciphertext and that
 * hash, under two separate keys. Opening a path also validates the result as UTF-8, whereas the
 * byte form returns whatever was sealed.
 */
#include "core/domain/metadata_crypto.hpp"

#include <optional>

#include <fmt/format.h>

#include "core/domain/crypto.hpp"

namespace quillmere_core::domain::metadata_crypto {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Bytes 80 to BF, whose top two bits are 10.
bool continuation(std::uint8_t b) {
    return (b & 0xC0) == 0x80;
}

// The first fault of a byte sequence that is not UTF-8, described by where the valid prefix ends and
// how long the bad sequence is ("incomplete" when the input ends inside a sequence).
std::optional<std::string> utf8_error(std::span<const std::uint8_t> s) {
    // Moves only past complete sequences, so at any fault it equals the length of the valid
    // prefix.
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t b = s[i];
        std::size_t width = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            width = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            width = 3;
            // These four narrowed bounds refuse overlong forms after E0 and F0, surrogates after
            // ED, and code points above U+10FFFF after F4.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            width = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        const auto invalid = [&](std::size_t length) {
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}", length, i);
        };
        const auto incomplete = [&] {
            return fmt::format("incomplete utf-8 byte sequence from index {}", i);
        };
        // Width is still 0 for a stray continuation byte (80 to BF), for C0 and C1, which only
        // begin overlong forms, and for F5 to FF.
        if (width == 0) return invalid(1);
        if (i + 1 >= s.size()) return incomplete();
        if (s[i + 1] < lo || s[i + 1] > hi) return invalid(1);
        for (std::size_t k = 2; k < width; ++k) {
            if (i + k >= s.size()) return incomplete();
            // The k bytes before this one were acceptable, so they form the bad sequence: E2 82 41
            // gives a length of 2, and checking resumes nowhere since the first fault ends the
            // scan.
            if (!continuation(s[i + k])) return invalid(k);
        }
        i += width;
    }
    return std::nullopt;
}

}  // namespace

Result<EncryptedMetadata> encrypt_file_path(std::string_view path, std::span<const std::uint8_t> metadata_key,
                                            std::span<const std::uint8_t> index_key) {
    if (auto ok = crypto::check_key(metadata_key); !ok) return fail(ok.error());
    // The index function returns a plain array and cannot report a bad key, so its key is checked
    // here, before anything is sealed.
    if (auto ok = crypto::check_key(index_key); !ok) return fail(ok.error());
    auto sealed = crypto::seal_with_random_nonce(metadata_key, as_bytes(path));
    if (!sealed) return fail(sealed.error());
    // Hashes the plain path, with no nonce involved, so equal paths give equal indexes.
    const auto index = compute_blind_index(as_bytes(path), index_key);
    return EncryptedMetadata{std::move(sealed->ciphertext), Bytes(sealed->nonce.begin(), sealed->nonce.end()),
                             Bytes(index.begin(), index.end())};
}

Result<std::string> decrypt_file_path(const EncryptedMetadata& sealed,
                                      std::span<const std::uint8_t> metadata_key) {
    auto plain = crypto::open(metadata_key, sealed.nonce, sealed.ciphertext);
    if (!plain) return fail(plain.error());
    if (auto fault = utf8_error(*plain)) {
        return fail(AppError::internal(fmt::format("Decrypted file path is not valid UTF-8: {}", *fault)));
    }
    return std::string(plain->begin(), plain->end());
}

std::array<std::uint8_t, 32> compute_blind_index(std::span<const std::uint8_t> data,
                                                 std::span<const std::uint8_t> index_key) {
    // Data comes first in this signature but the key comes first in the call. Both are byte spans,
    // so the compiler would not notice a swap.
    return crypto::hmac_sha256(index_key, data);
}

Result<std::pair<Bytes, Bytes>> encrypt_bytes(std::span<const std::uint8_t> plaintext,
                                              std::span<const std::uint8_t> metadata_key) {
    auto sealed = crypto::seal_with_random_nonce(metadata_key, plaintext);
    if (!sealed) return fail(sealed.error());
    return std::pair{std::move(sealed->ciphertext), Bytes(sealed->nonce.begin(), sealed->nonce.end())};
}

Result<Bytes> decrypt_bytes(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> nonce,
                            std::span<const std::uint8_t> metadata_key) {
    // The argument order is reversed here as well: the key goes first and the ciphertext last.
    return crypto::open(metadata_key, nonce, ciphertext);
}

}  // namespace quillmere_core::domain::metadata_crypto
