/*
 * Creates recovery secrets, writes them as grouped Base32 text with a checksum, reads such text
 * back, and derives from a secret the key that wraps the data key. Text is first normalised, then
 * checked for prefix, Base32 form, length and checksum in that order, so each kind of typing
 * mistake gets its own message. Wrapping uses the derived key and not the secret itself. Secret
 * bytes are mostly held in wiping containers, and the checksum digests are cleansed by hand.
 */
#include "core/domain/recovery_key.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstddef>

#include <fmt/format.h>

#include "core/domain/crypto.hpp"
#include "core/domain/key_wrap.hpp"
#include "foundation/random/random.hpp"

namespace quillmere_core::domain {
namespace {

constexpr std::string_view kPrefix = "QMRK";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// The 32 secret bytes followed by 2 checksum bytes. Those 272 bits take 55 Base32 symbols.
constexpr std::size_t kPayloadSize = 34;

// The inverse of kAlphabet: letters give 0 to 25 and the digits 2 to 7 give 26 to 31. The two must
// change together.
int base32_value(std::uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

// Strict unpadded RFC 4648 Base32, with the decoder's own fault descriptions ("{fault} at {position}")
// that the user sees inside the parse error.
std::expected<foundation::SecretBytes, std::string> decode_base32(std::span<const std::uint8_t> text) {
    const std::size_t len = text.size();
    // Five or more bits left over after the last whole byte mean that the final symbol adds
    // nothing. One symbol leaves 5 bits, so the length is refused at position 0; 55 symbols leave
    // 275 % 8 = 3 and pass.
    const std::size_t trailing_symbols = (5 * len % 8) / 5;
    if (trailing_symbols != 0)
        return std::unexpected(fmt::format("invalid length at {}", len - trailing_symbols));
    foundation::SecretBytes out(5 * len / 8);
    auto bytes = out.mutable_bytes();
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t written = 0;
    for (std::size_t i = 0; i < len; ++i) {
        const int value = base32_value(text[i]);
        if (value < 0) {
            acc = 0;
            return std::unexpected(fmt::format("invalid symbol at {}", i));
        }
        acc = (acc << 5) | static_cast<std::uint32_t>(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            bytes[written++] = static_cast<std::uint8_t>(acc >> bits);
        }
        // Drops the bits already written. Fewer than 8 remain, so the accumulator never holds more
        // than 12 bits.
        acc &= (1u << bits) - 1;
    }
    // The leftover bits must be zero, or several texts would decode to the same bytes. An empty
    // text ends with a zero accumulator, so the len - 1 below is not reached for it.
    const bool clean = acc == 0;
    acc = 0;
    if (!clean) return std::unexpected(fmt::format("non-zero trailing bits at {}", len - 1));
    return out;
}

// Does not check for room; the caller's buffer must be large enough, which normalise ensures.
void append_utf8(foundation::SecretBytes& out, std::size_t& used, std::string_view text) {
    auto bytes = out.mutable_bytes();
    for (char c : text) bytes[used++] = static_cast<std::uint8_t>(c);
}

// The Unicode White_Space set, so spaces picked up from formatted documents are dropped too. A
// zero-width space (U+200B) is not in it and is later refused as an invalid symbol.
bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// The letters outside ASCII whose full upper case lies wholly inside it; every other non-ASCII
// character is left as it is, since no upper case of it can be a Base32 symbol.
const char* ascii_upper_case_of(char32_t cp) {
    // No replacement is longer than the UTF-8 form of its character: U+00DF takes two bytes and
    // becomes SS, U+FB03 takes three and becomes FFI. The buffer size in normalise relies on this.
    switch (cp) {
        case 0x00DF:
            return "SS";
        case 0x0131:
            return "I";
        case 0x017F:
            return "S";
        case 0xFB00:
            return "FF";
        case 0xFB01:
            return "FI";
        case 0xFB02:
            return "FL";
        case 0xFB03:
            return "FFI";
        case 0xFB04:
            return "FFL";
        case 0xFB05:
            return "ST";
        case 0xFB06:
            return "ST";
        default:
            return nullptr;
    }
}

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 when the bytes there are not UTF-8.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<std::uint8_t>(text[i]);
    std::size_t len = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as not UTF-8.
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<std::uint8_t>(text[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range. For example, E0 80 80
    // decodes to 0, which is below 0x800.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
        return 0;
    }
    return len;
}

// Drops white space and "-", upper-cases the rest. Nothing here grows the text.
foundation::SecretBytes normalise(std::string_view text, std::size_t& used) {
    // As large as the input, which is enough because no step lengthens the text. The caller must
    // read only the first `used` bytes.
    foundation::SecretBytes out(text.size());
    used = 0;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8(text, i, cp);
        if (len == 0) {  // not UTF-8: kept as it is, and refused by the decoder
            out.mutable_bytes()[used++] = static_cast<std::uint8_t>(text[i]);
            // Skips one byte, so decoding can pick up again at the next valid sequence.
            ++i;
            continue;
        }
        if (cp == '-' || is_white_space(cp)) {
            // dropped
        } else if (cp < 0x80) {
            out.mutable_bytes()[used++] =
                static_cast<std::uint8_t>(cp >= 'a' && cp <= 'z' ? cp - 'a' + 'A' : cp);
        } else if (const char* upper = ascii_upper_case_of(cp)) {
            append_utf8(out, used, upper);
        } else {
            append_utf8(out, used, text.substr(i, len));
        }
        i += len;
    }
    return out;
}

}  // namespace

Result<RecoverySecret> RecoverySecret::generate() {
    foundation::SecretArray<32> secret;
    if (auto drawn = foundation::random::fill(secret.mutable_bytes()); !drawn) {
        return fail(AppError::from_random(drawn.error()));
    }
    return RecoverySecret(std::move(secret));
}

std::string RecoverySecret::to_display_string() const {
    foundation::SecretArray<kPayloadSize> payload;
    auto bytes = payload.mutable_bytes();
    std::copy(secret_.bytes().begin(), secret_.bytes().end(), bytes.begin());
    // Its first two bytes follow the secret, which lets mistyped text be noticed when it is read
    // back.
    auto checksum = crypto::sha256(secret_.bytes());
    bytes[32] = checksum[0];
    bytes[33] = checksum[1];
    OPENSSL_cleanse(checksum.data(), checksum.size());

    std::string text;
    // 4 prefix characters, 55 symbols and 14 dashes. Reserving them all avoids reallocation, which
    // would leave parts of the secret text in freed memory.
    text.reserve(73);
    text += kPrefix;
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t position = 0;
    const auto put = [&](std::uint32_t value) {
        // Puts a dash before every fourth symbol, including the first, so one also separates the
        // prefix. The last group has 3 symbols.
        if (position++ % 4 == 0) text += '-';
        text += kAlphabet[value & 31];
    };
    for (std::uint8_t b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        // Up to 4 bits carry over from the previous byte, so one byte yields one or two symbols;
        // put masks off the higher bits.
        while (bits >= 5) {
            bits -= 5;
            put(acc >> bits);
        }
        acc &= (1u << bits) - 1;
    }
    // 272 bits make 54 symbols with 2 bits over. Shifting those left by 3 gives zero low bits,
    // which decode_base32 insists on.
    if (bits > 0) put(acc << (5 - bits));
    acc = 0;
    return text;
}

Result<RecoverySecret> RecoverySecret::from_display_string(std::string_view text) {
    std::size_t used = 0;
    const auto cleaned = normalise(text, used);
    // A view into `cleaned`, which must therefore live as long as it does.
    const auto normalised = cleaned.bytes().first(used);
    // The size test comes first because std::equal reads four bytes of the text unconditionally.
    if (normalised.size() < kPrefix.size() ||
        !std::equal(kPrefix.begin(), kPrefix.end(), normalised.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
        return fail(AppError::internal("Recovery key must start with QMRK prefix"));
    }
    // Fault positions count from the first symbol after the prefix, with dashes and spaces already
    // removed.
    auto decoded = decode_base32(normalised.subspan(kPrefix.size()));
    if (!decoded) {
        return fail(
            AppError::internal(fmt::format("Invalid Base32 encoding in recovery key: {}", decoded.error())));
    }
    // Well-formed Base32 can still have the wrong length: 56 symbols decode to 35 bytes, and the
    // prefix alone gives 0. The fixed offsets below depend on this check.
    if (decoded->size() != kPayloadSize) {
        return fail(AppError::internal(fmt::format("Invalid recovery key length: expected {} bytes, got {}",
                                                   kPayloadSize, decoded->size())));
    }
    const auto secret = decoded->bytes().first<32>();
    auto checksum = crypto::sha256(secret);
    // Compares the two stored bytes with the start of a fresh digest. With 16 bits, a random error
    // slips through about once in 65536 times.
    const bool matches = CRYPTO_memcmp(checksum.data(), decoded->bytes().data() + 32, 2) == 0;
    OPENSSL_cleanse(checksum.data(), checksum.size());
    if (!matches) return fail(AppError::internal("Recovery key checksum verification failed"));
    return RecoverySecret(std::span<const std::uint8_t, 32>(secret));
}

Result<RecoveryKey> RecoveryKey::derive(const RecoverySecret& secret) {
    // HKDF with an empty salt: the same secret always gives the same key, so the display text is
    // enough to recover it. The label in the expand step separates this key from others derived
    // from the same secret.
    const auto prk = crypto::hkdf_sha256_extract({}, secret.bytes());
    RecoveryKey key;
    if (auto ok = crypto::hkdf_sha256_expand(prk.bytes(), "quillmere-recovery-v1", key.key_.mutable_bytes());
        !ok) {
        return fail(AppError::internal(fmt::format("HKDF expand failed for recovery key: {}", ok.error())));
    }
    return key;
}

Result<model::EncryptedData> RecoveryKey::encrypt_dek(const Dek& dek) const {
    return key_wrap::wrap(bytes(), dek.bytes());
}

Result<Dek> RecoveryKey::decrypt_dek(const model::EncryptedData& wrapped) const {
    // Opens through the data key's raw-key route, since the recovery key acts there as a plain
    // 32-byte wrapping key.
    return Dek::decrypt_dek_with_raw_key(bytes(), wrapped);
}

}  // namespace quillmere_core::domain
