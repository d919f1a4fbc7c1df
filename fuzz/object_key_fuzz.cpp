// Object keys named by the service. An accepted key is never empty, never starts with a separator and
// holds no "\", NUL or ".." segment; a chunk record is accepted only for the owner's object of that
// very hash. The input is the key; when it holds a line break, the rest is the record's hash in hex.
#include "core/applications/restore/restore_file.hpp"
#include "core/ports/storage.hpp"
#include "foundation/encoding/encoding.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

bool has_dot_dot_segment(std::string_view key) {
    std::size_t start = 0;
    while (start <= key.size()) {
        const std::size_t end = std::min(key.find('/', start), key.size());
        if (key.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

bool unsafe(std::string_view key) {
    return key.starts_with('/') || key.starts_with('\\') || key.find('\\') != std::string_view::npos ||
           key.find('\0') != std::string_view::npos || has_dot_dot_segment(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmere_core;
    const std::string_view input = fuzz::text(data, size);
    const auto [key, hash_hex] = fuzz::split(input, '\n');

    if (ports::check_object_key(ports::ObjectKey(std::string(input)))) {
        fuzz::check(!input.empty() && !unsafe(input), "an unsafe object key is accepted");
    }
    if (ports::check_object_prefix(ports::ObjectKey(std::string(input)))) {
        fuzz::check(!unsafe(input), "an unsafe object prefix is accepted");
    }

    static const foundation::Uuid owner = *foundation::Uuid::parse("6f1c3a52-7d0e-4b8a-9c2f-1e5d4b3a2f10");
    api_types::restore_file_info::RestoreChunkInfo chunk;
    chunk.hash = foundation::encoding::hex_decode(hash_hex).value_or(std::vector<std::uint8_t>{});
    chunk.storage_meta = api_types::chunk::ChunkObjectStoreMeta{std::string(key), std::string(hash_hex), {}};
    if (applications::restore::check_chunk_key(chunk, owner)) {
        fuzz::check(chunk.hash.size() == 32, "a chunk key is accepted for a hash that is not 32 bytes");
        fuzz::check(key == owner.to_string() + "/" + foundation::encoding::hex_encode(chunk.hash),
                    "a chunk key is accepted that is not the owner's object of its hash");
    }
    return 0;
}
