/*
 * Checks the Base64, Base32 and hex codecs in both directions: known vectors, round trips, a
 * comparison with the `openssl` tool, and inputs that must be refused. Decoders return either
 * bytes or an error text, and the refusal tests compare the whole text, so the kind of fault and
 * its position are both fixed. Changing an error's wording, or the order in which a decoder makes
 * its checks, therefore breaks these tests.
 */
#include "foundation/encoding/encoding.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace foundation::encoding {
namespace {

Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

TEST(Encoding, Rfc4648Vectors) {
    // Section 10 of RFC 4648; Base32 without its '=', hex in lower case.
    const struct {
        const char* plain;
        const char* base64;
        const char* base32;
        const char* hex;
    } vectors[] = {
        {"", "", "", ""},
        {"f", "Zg==", "MY", "66"},
        {"fo", "Zm8=", "MZXQ", "666f"},
        {"foo", "Zm9v", "MZXW6", "666f6f"},
        {"foob", "Zm9vYg==", "MZXW6YQ", "666f6f62"},
        {"fooba", "Zm9vYmE=", "MZXW6YTB", "666f6f6261"},
        {"foobar", "Zm9vYmFy", "MZXW6YTBOI", "666f6f626172"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.plain);
        const Bytes plain = bytes_of(v.plain);
        std::string unpadded = v.base64;
        // Derives the unpadded form: in "Zg==" the last other symbol is at 1, so everything from 2
        // on goes and "Zg" remains. For the empty text the search gives npos, which wraps to 0
        // when 1 is added, and nothing is erased.
        unpadded.erase(unpadded.find_last_not_of('=') + 1);

        EXPECT_EQ(base64_encode(plain), v.base64);
        EXPECT_EQ(base64_encode_unpadded(plain), unpadded);
        EXPECT_EQ(base64url_encode(plain), unpadded);  // these vectors use no '+' or '/'
        EXPECT_EQ(base32_encode(plain), v.base32);
        EXPECT_EQ(hex_encode(plain), v.hex);

        // An expected compares equal to plain bytes only when it holds a value, so a refusal fails
        // here as well as a wrong result.
        EXPECT_EQ(base64_decode(v.base64), plain);
        EXPECT_EQ(base64_decode_unpadded(unpadded), plain);
        EXPECT_EQ(base64url_decode(unpadded), plain);
        EXPECT_EQ(base32_decode(v.base32), plain);
        EXPECT_EQ(hex_decode(v.hex), plain);
    }
}

TEST(Encoding, UrlAlphabetDiffersOnlyInTwoSymbols) {
    // The four groups have the values 62, 63, 62 and 63, the two places where the Base64 alphabets
    // differ.
    const Bytes data = {0xfb, 0xff, 0xbf};  // 111110 111111 111110 111111
    EXPECT_EQ(base64_encode(data), "+/+/");
    EXPECT_EQ(base64url_encode(data), "-_-_");
    EXPECT_EQ(base64url_decode("-_-_"), data);
}

// Every byte value at every length up to a few groups survives each codec.
TEST(Encoding, RoundTripsAllLengthsAndByteValues) {
    // Lengths 0 to 40 pass several times through each remainder of the 3-byte Base64 group and the
    // 5-byte Base32 group.
    for (std::size_t n = 0; n <= 40; ++n) {
        SCOPED_TRACE(n);
        Bytes data(n);
        // The step 97 is odd, so bytes do not repeat within one buffer, and the length shifts the
        // start: for n = 2 the sums 317 and 414 are cut to 61 and 158.
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 97 + n * 31 + 255);
        EXPECT_EQ(base64_decode(base64_encode(data)), data);
        EXPECT_EQ(base64_decode_unpadded(base64_encode_unpadded(data)), data);
        EXPECT_EQ(base64url_decode(base64url_encode(data)), data);
        EXPECT_EQ(base32_decode(base32_encode(data)), data);
        EXPECT_EQ(hex_decode(hex_encode(data)), data);
        // Bits divided by 5, rounded up: one byte gives 12 / 5 = 2 symbols, five bytes give 44 / 5
        // = 8.
        EXPECT_EQ(base32_encode(data).size(), (n * 8 + 4) / 5);
    }
    // 256 is one more than a multiple of both 3 and 5, so this buffer also ends in a partial group
    // for Base64 and Base32.
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(base64_decode(base64_encode(all)), all);
    EXPECT_EQ(base64url_decode(base64url_encode(all)), all);
    EXPECT_EQ(base32_decode(base32_encode(all)), all);
    EXPECT_EQ(hex_decode(hex_encode(all)), all);
}

// `openssl base64` as an independent encoder over all 256 byte values at lengths that end in each
// padding state.
TEST(Encoding, Base64MatchesOpenssl) {
    const auto dir = std::filesystem::temp_directory_path();
    // The process id keeps test processes that run at the same time from writing each other's
    // files.
    const auto in = dir / ("qm_b64_in_" + std::to_string(::getpid()));
    const auto out = dir / ("qm_b64_out_" + std::to_string(::getpid()));
    // Modulo 3 these leave 2, 0 and 1 bytes, so the texts end in one '=', none and two.
    for (std::size_t n : {254u, 255u, 256u}) {
        Bytes data(n);
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(255 - i);
        // The stream is a temporary that closes at the end of this statement, so the bytes are in
        // the file before the command reads it.
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), n);
        // `-A` puts the output on a single line; without it the tool breaks lines and the texts
        // would differ.
        const std::string cmd = "openssl base64 -A -in '" + in.string() + "' -out '" + out.string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::ifstream result(out);
        // The extra parentheses around the first argument keep this from being parsed as a
        // function declaration.
        std::string expected((std::istreambuf_iterator<char>(result)), std::istreambuf_iterator<char>());
        EXPECT_EQ(base64_encode(data), expected) << n;
    }
    std::filesystem::remove(in);
    std::filesystem::remove(out);
}

// Changing an unused low bit of the last symbol must be refused, for every length that has such bits.
TEST(Encoding, NonZeroTrailingBitsRefusedAtLastSymbol) {
    constexpr std::string_view b32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    constexpr std::string_view b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t n = 1; n <= 10; ++n) {
        SCOPED_TRACE(n);
        const Bytes data(n, 0xa5);
        // Five and ten bytes fill whole Base32 symbols, leaving no unused bits to change.
        if (n * 8 % 5 != 0) {
            std::string text = base32_encode(data);
            // Flips the lowest bit of the last symbol's value. One byte 0xa5 encodes as "UU",
            // whose last symbol is 20 with two unused bits; 21 turns it into "UV", which must fail
            // at position 1.
            text.back() = b32[b32.find(text.back()) ^ 1];
            EXPECT_EQ(base32_decode(text).error(),
                      "non-zero trailing bits at " + std::to_string(text.size() - 1));
        }
        // Whole groups of three bytes have no unused bits in Base64. One byte 0xa5 gives "pQ", and
        // the flip makes it "pR".
        if (n % 3 != 0) {
            std::string text = base64_encode_unpadded(data);
            text.back() = b64[b64.find(text.back()) ^ 1];
            EXPECT_EQ(base64_decode_unpadded(text).error(),
                      "non-zero trailing bits at " + std::to_string(text.size() - 1));
        }
    }
}

TEST(Encoding, RefusesNonCanonicalInput) {
    using Decoder = DecodeResult (*)(std::string_view);
    // The position depends on the fault: the symbol's index for a bad symbol or misplaced '=', the
    // text's length for a bad length, and the last symbol for trailing bits. Padded Base64 checks
    // its length first, then strips at most two '=', so "Z===" is cut to "Z=" and fails at 1. The
    // shared decoder looks at symbols before length, which is why "M0" is a bad symbol.
    const struct {
        const char* codec;
        Decoder decode;
        // A view and not a C string, so that the case with a zero byte inside keeps its full
        // length of 4.
        std::string_view text;
        const char* error;
    } cases[] = {
        {"base64", base64_decode, "Zg", "invalid length at 2"},  // padding missing
        {"base64", base64_decode, "Zg=", "invalid length at 3"},
        {"base64", base64_decode, "Zg===", "invalid length at 5"},
        {"base64", base64_decode, "Z===", "invalid padding at 1"},
        {"base64", base64_decode, "====", "invalid padding at 0"},
        {"base64", base64_decode, "Zg=A", "invalid padding at 2"},
        {"base64", base64_decode, "Zg==Zg==", "invalid padding at 2"},
        {"base64", base64_decode, "Zh==", "non-zero trailing bits at 1"},
        {"base64", base64_decode, "Zm9=", "non-zero trailing bits at 2"},
        {"base64", base64_decode, "Zm9v YmE", "invalid symbol at 4"},
        {"base64", base64_decode, "Zm9v\nYmE", "invalid symbol at 4"},
        {"base64", base64_decode, "Zm9v-_==", "invalid symbol at 4"},
        {"base64", base64_decode, "Zm9\xc3", "invalid symbol at 3"},
        {"base64", base64_decode, std::string_view("Zm\0v", 4), "invalid symbol at 2"},
        {"base64 unpadded", base64_decode_unpadded, "Zg==", "invalid symbol at 2"},
        {"base64 unpadded", base64_decode_unpadded, "Z", "invalid length at 1"},
        {"base64 unpadded", base64_decode_unpadded, "Zm9vY", "invalid length at 5"},
        {"base64 unpadded", base64_decode_unpadded, "Zh", "non-zero trailing bits at 1"},
        {"base64 unpadded", base64_decode_unpadded, " Zg", "invalid symbol at 0"},
        {"base64 unpadded", base64_decode_unpadded, "Zg\r\n", "invalid symbol at 2"},
        {"base64url", base64url_decode, "+/8", "invalid symbol at 0"},
        {"base64url", base64url_decode, "Zg==", "invalid symbol at 2"},
        {"base64url", base64url_decode, "-_9", "non-zero trailing bits at 2"},
        {"base32", base32_decode, "my", "invalid symbol at 0"},
        {"base32", base32_decode, "MY======", "invalid symbol at 2"},
        {"base32", base32_decode, "M0", "invalid symbol at 1"},
        {"base32", base32_decode, "MZXW6 YQ", "invalid symbol at 5"},
        {"base32", base32_decode, "M", "invalid length at 1"},
        {"base32", base32_decode, "MZX", "invalid length at 3"},
        {"base32", base32_decode, "MZXW6Y", "invalid length at 6"},
        {"base32", base32_decode, "MZXW6YTBO", "invalid length at 9"},
        {"base32", base32_decode, "MZ", "non-zero trailing bits at 1"},
        {"hex", hex_decode, "666F", "invalid symbol at 3"},
        {"hex", hex_decode, "6g", "invalid symbol at 1"},
        {"hex", hex_decode, "0x66", "invalid symbol at 1"},
        {"hex", hex_decode, " 66", "invalid symbol at 0"},
        {"hex", hex_decode, "6", "invalid length at 1"},
        {"hex", hex_decode, "666", "invalid length at 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " \"" + std::string(c.text) + "\"");
        const auto result = c.decode(c.text);
        // Must stop the test here: the error may be read only from a result that holds no value.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
    }
}

}  // namespace
}  // namespace foundation::encoding
