/*
 * Looks up embedded files by key and unpacks them on each request, and joins the script hashes
 * that apply to a page. The table is only pointed to, so it must outlive the set. Decompression
 * streams through two fixed buffers into a growing result, and a failed stream gives no partial
 * bytes.
 */
#include "shell/desktop/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace shell::desktop {

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> stream,
                                                           std::size_t size_hint) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;
    constexpr std::size_t kBuffer = 4096;
    std::vector<std::uint8_t> out;
    // Only a reservation: a wrong hint, even 0, costs reallocations but does not change the
    // result.
    out.reserve(size_hint);
    std::uint8_t input[kBuffer];
    std::uint8_t output[kBuffer];
    std::size_t offset = 0;
    std::size_t available_in = 0;
    const std::uint8_t* next_in = input;
    for (;;) {
        // Refilled only once the decoder has used up the chunk, because `next_in` still points
        // into `input` until then.
        if (available_in == 0 && offset < stream.size()) {
            const std::size_t take = std::min(kBuffer, stream.size() - offset);
            std::copy_n(stream.data() + offset, take, input);
            offset += take;
            available_in = take;
            next_in = input;
        }
        // Each round starts with an empty output buffer. When the decoder needs more room, what it
        // wrote is appended below and the loop calls it again.
        std::size_t available_out = kBuffer;
        std::uint8_t* next_out = output;
        const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                          &available_out, &next_out, nullptr);
        out.insert(out.end(), output, next_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
        if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && offset >= stream.size() && available_in == 0)
            return std::nullopt;  // the stream ended before its last block
    }
}

std::optional<std::vector<std::uint8_t>> AssetSet::get(std::string_view key) const {
    for (const auto& asset : table_->assets) {
        // An entry with an empty key is never served, even when an empty key is asked for.
        if (asset.key == key && !asset.key.empty())
            return brotli_decompress(asset.brotli, asset.brotli.size());
    }
    return std::nullopt;
}

std::vector<std::string> AssetSet::csp_hashes(std::string_view page_key) const {
    // A key with no page entry still gets the global hashes.
    std::vector<std::string> hashes(table_->global_hashes.begin(), table_->global_hashes.end());
    for (const auto& page : table_->pages) {
        // The scan does not stop at a match, so several entries for one page add up in table
        // order.
        if (page.key == page_key && !page.key.empty())
            hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
    }
    return hashes;
}

}  // namespace shell::desktop
