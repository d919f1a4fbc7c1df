// Opening a chunk object as a restore does: fetched from storage, opened with AES-256-GCM under a fixed
// test key, decompressed, hashed. The first byte says what the rest is:
//   even: the chunk's compressed bytes, sealed here under the test key, so that the decoder is fuzzed;
//   odd:  the stored object itself (ciphertext and tag), opened under the test nonce.
// Whatever the object holds, the plain bytes of a chunk never exceed the largest chunk size.
#include <array>
#include <map>
#include <string>
#include <vector>

#include "core/adapters/aes_gcm_encryptor.hpp"
#include "core/adapters/fixed_size_chunker.hpp"
#include "core/adapters/zstd_compressor.hpp"
#include "core/applications/restore/restore_file.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

using namespace quillmere_core;
using Bytes = std::vector<std::uint8_t>;

// One object, held in memory.
class OneObject : public ports::StoragePort {
  public:
    std::string key;
    Bytes object;

    Result<void> put(const ports::ObjectKey&, Bytes) override { return {}; }
    Result<Bytes> get(const ports::ObjectKey& wanted) override {
        if (wanted.as_str() != key) return fail(AppError::not_found("no such object"));
        return object;
    }
    Result<void> delete_(const ports::ObjectKey&) override { return {}; }
    Result<std::vector<ports::ObjectKey>> list(const ports::ObjectKey&) override {
        return std::vector<ports::ObjectKey>{};
    }
    Result<bool> exists(const ports::ObjectKey& wanted) override { return wanted.as_str() == key; }
};

constexpr std::array<std::uint8_t, 32> kTestKey{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::array<std::uint8_t, 12> kTestNonce{0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5,
                                                  0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const auto encryptor = *adapters::AesGcmEncryptor::create(kTestKey);
    static const foundation::Uuid owner = *foundation::Uuid::parse("6f1c3a52-7d0e-4b8a-9c2f-1e5d4b3a2f10");
    static const std::string hash_hex(64, 'a');

    const Bytes rest(data + 1, data + size);
    api_types::restore_file_info::RestoreChunkInfo chunk;
    chunk.hash = Bytes(32, 0xaa);
    api_types::chunk::ChunkObjectStoreMeta meta{owner.to_string() + "/" + hash_hex, hash_hex, {}};

    OneObject storage;
    storage.key = meta.key;
    if (data[0] % 2 == 0) {
        auto sealed = encryptor.encrypt(rest);
        if (!sealed) fuzz::fail("sealing failed");
        meta.encryption = api_types::chunk::ChunkEncryptionMeta{sealed->nonce, {}};
        storage.object = std::move(sealed->ciphertext);
    } else {
        meta.encryption =
            api_types::chunk::ChunkEncryptionMeta{Bytes(kTestNonce.begin(), kTestNonce.end()), {}};
        storage.object = rest;
    }
    chunk.storage_meta = meta;

    const adapters::ZstdCompressor compressor;
    auto opened = applications::restore::restore_single_chunk(storage, encryptor, compressor, chunk, owner);
    if (opened) {
        fuzz::check(opened->plain.size() <= adapters::FixedSizeChunker::kMaxReadBytes,
                    "a chunk opens to more than the largest chunk size");
    }
    // The decoder alone, as the backup's verification uses it.
    if (auto plain = compressor.decompress(rest)) {
        fuzz::check(plain->size() <= compressor.max_output, "decompression passes its limit");
    }
    return 0;
}
