#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Strict RFC 4648 codecs. Decoders refuse anything a matching encoder would not have produced:
// wrong alphabet, wrong padding, non-zero trailing bits, bad lengths, whitespace.
namespace foundation::encoding {

using Bytes = std::vector<std::uint8_t>;
using DecodeResult = std::expected<Bytes, std::string>;

std::string base64_encode(std::span<const std::uint8_t> data);           // standard, padded
std::string base64_encode_unpadded(std::span<const std::uint8_t> data);  // standard, no '='
std::string base64url_encode(std::span<const std::uint8_t> data);        // url-safe, no '='
DecodeResult base64_decode(std::string_view text);                        // standard, padded
DecodeResult base64_decode_unpadded(std::string_view text);               // standard, no '='
DecodeResult base64url_decode(std::string_view text);                     // url-safe, no '='

std::string base32_encode(std::span<const std::uint8_t> data);  // RFC 4648 alphabet, no '='
DecodeResult base32_decode(std::string_view text);               // upper-case alphabet, no '='

std::string hex_encode(std::span<const std::uint8_t> data);  // lower case
DecodeResult hex_decode(std::string_view text);               // lower case only

}  // namespace foundation::encoding
