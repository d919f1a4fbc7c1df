// The strict codecs (Base64 padded and unpadded, Base64url, Base32, hex). The first byte picks the
// codec; the rest is decoded. Decoded bytes must encode to text that decodes to the same bytes, and the
// rest, taken as bytes, must survive a round trip through every codec.
#include <string>
#include <vector>

#include "foundation/encoding/encoding.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

namespace enc = foundation::encoding;

struct Codec {
    std::string (*encode)(std::span<const std::uint8_t>);
    enc::DecodeResult (*decode)(std::string_view);
};

constexpr Codec kCodecs[] = {
    {enc::base64_encode, enc::base64_decode},
    {enc::base64_encode_unpadded, enc::base64_decode_unpadded},
    {enc::base64url_encode, enc::base64url_decode},
    {enc::base32_encode, enc::base32_decode},
    {enc::hex_encode, enc::hex_decode},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Codec& picked = kCodecs[data[0] % std::size(kCodecs)];
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const std::string_view text = fuzz::text(rest.data(), rest.size());

    if (auto decoded = picked.decode(text)) {
        auto again = picked.decode(picked.encode(*decoded));
        fuzz::check(again.has_value() && *again == *decoded, "decoded bytes do not survive encoding");
    }
    for (const Codec& codec : kCodecs) {
        auto back = codec.decode(codec.encode(rest));
        fuzz::check(back.has_value() && std::equal(back->begin(), back->end(), rest.begin(), rest.end()),
                    "bytes do not survive a round trip");
    }
    return 0;
}
