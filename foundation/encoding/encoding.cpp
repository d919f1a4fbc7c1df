#include "foundation/encoding/encoding.hpp"

#include <array>
#include <string>

// Error texts name the fault and the position only, never the input: decoders also read secrets
// (recovery keys), and an error text may end up in a log.
namespace foundation::encoding {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kHex[] = "0123456789abcdef";

using Table = std::array<std::int8_t, 256>;

constexpr Table reverse(const char* alphabet, std::size_t size) {
    Table table{};
    table.fill(-1);
    for (std::size_t i = 0; i < size; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr Table kBase64Rev = reverse(kBase64, 64);
constexpr Table kBase64UrlRev = reverse(kBase64Url, 64);
constexpr Table kBase32Rev = reverse(kBase32, 32);
constexpr Table kHexRev = reverse(kHex, 16);

std::unexpected<std::string> fault(const char* what, std::size_t position) {
    return std::unexpected(std::string(what) + " at " + std::to_string(position));
}

// Emits groups of `bits` bits (6 for Base64, 5 for Base32), most significant first; the last group is
// filled with zero bits.
std::string encode_bits(std::span<const std::uint8_t> data, const char* alphabet, unsigned bits) {
    std::string out;
    out.reserve((data.size() * 8 + bits - 1) / bits);
    const unsigned mask = (1u << bits) - 1;
    unsigned buffer = 0;
    unsigned held = 0;
    for (std::uint8_t byte : data) {
        buffer = (buffer << 8) | byte;
        held += 8;
        while (held >= bits) {
            held -= bits;
            out.push_back(alphabet[(buffer >> held) & mask]);
        }
        buffer &= (1u << held) - 1;
    }
    if (held > 0) out.push_back(alphabet[(buffer << (bits - held)) & mask]);
    return out;
}

// Decodes symbols without padding. `valid_remainder` tells which lengths modulo `group` a whole number
// of bytes produces; the bits left over after the last byte must be zero.
DecodeResult decode_bits(std::string_view text, const Table& table, unsigned bits, std::size_t group,
                         bool (*valid_remainder)(std::size_t)) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (table[static_cast<unsigned char>(text[i])] < 0) return fault("invalid symbol", i);
    if (!valid_remainder(text.size() % group)) return fault("invalid length", text.size());

    Bytes out;
    out.reserve(text.size() * bits / 8);
    unsigned buffer = 0;
    unsigned held = 0;
    for (char c : text) {
        buffer = (buffer << bits) | static_cast<unsigned>(table[static_cast<unsigned char>(c)]);
        held += bits;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> held));
            buffer &= (1u << held) - 1;
        }
    }
    if (buffer != 0) return fault("non-zero trailing bits", text.size() - 1);
    return out;
}

bool base64_remainder(std::size_t r) {
    return r != 1;
}
bool base32_remainder(std::size_t r) {
    return r != 1 && r != 3 && r != 6;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) {
    std::string out = encode_bits(data, kBase64, 6);
    out.append((4 - out.size() % 4) % 4, '=');
    return out;
}

std::string base64_encode_unpadded(std::span<const std::uint8_t> data) {
    return encode_bits(data, kBase64, 6);
}

std::string base64url_encode(std::span<const std::uint8_t> data) {
    return encode_bits(data, kBase64Url, 6);
}

DecodeResult base64_decode(std::string_view text) {
    // A padded text always comes in whole groups of four; '=' may fill only the last one or two places.
    if (text.size() % 4 != 0) return fault("invalid length", text.size());
    std::size_t body = text.size();
    while (body > 0 && text.size() - body < 2 && text[body - 1] == '=') --body;
    for (std::size_t i = 0; i < body; ++i)
        if (text[i] == '=') return fault("invalid padding", i);
    return decode_bits(text.substr(0, body), kBase64Rev, 6, 4, base64_remainder);
}

DecodeResult base64_decode_unpadded(std::string_view text) {
    return decode_bits(text, kBase64Rev, 6, 4, base64_remainder);
}

DecodeResult base64url_decode(std::string_view text) {
    return decode_bits(text, kBase64UrlRev, 6, 4, base64_remainder);
}

std::string base32_encode(std::span<const std::uint8_t> data) {
    return encode_bits(data, kBase32, 5);
}

DecodeResult base32_decode(std::string_view text) {
    return decode_bits(text, kBase32Rev, 5, 8, base32_remainder);
}

std::string hex_encode(std::span<const std::uint8_t> data) {
    return encode_bits(data, kHex, 4);
}

DecodeResult hex_decode(std::string_view text) {
    return decode_bits(text, kHexRev, 4, 2, [](std::size_t r) { return r == 0; });
}

}  // namespace foundation::encoding
