// Throughput of the backup side of the chunk pipeline: reading and hashing chunks, then compressing
// them, over one large file made of compressible and random stretches. The file is 1 GiB unless
// QM_BENCH_PIPELINE_BYTES says otherwise (for a quick run). The "MB" counter is a rate: 1e6 bytes/s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/adapters/fixed_size_chunker.hpp"
#include "core/adapters/zstd_compressor.hpp"

namespace {

using quillmere_core::adapters::FixedSizeChunker;
using quillmere_core::adapters::ZstdCompressor;

constexpr std::size_t kBackupChunkSize = 4 * 1024 * 1024;  // what the backup engine asks for
// Blocks alternate at a quarter of the backup chunk size, so a full 4 MiB chunk holds two
// text-like and two random blocks.
constexpr std::size_t kBlock = 1024 * 1024;

std::size_t file_bytes() {
    // The value is a plain decimal count of bytes. std::stoull throws when the text does not begin
    // with a number.
    if (const char* text = std::getenv("QM_BENCH_PIPELINE_BYTES")) return std::stoull(text);
    return std::size_t{1} << 30;
}

// Alternates text-like blocks (compress well) with random ones (do not compress at all).
void fill_block(std::vector<char>& block, std::size_t n, std::uint64_t& state) {
    if (n % 2 == 0) {
        static const std::string line =
            "2026-03-01T09:30:00Z INFO backup: stored chunk of /home/user/Documents\n";
        // Adding n shifts where the line begins, so block 0 starts at its first character and
        // block 2 at its third, and neighbouring text blocks are not identical.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = line[(i + n) % line.size()];
        return;
    }
    // Each step of this xorshift generator fills eight bytes, so the block size must be a multiple
    // of 8 for the whole block to be overwritten. The state must not be zero, which would stay
    // zero forever. It is carried over to the caller, so the next random block continues the
    // sequence instead of repeating it.
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(block.data() + i, &state, 8);
    }
}

class MixedFile {
  public:
    MixedFile() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
        // mkdtemp replaces the X's in place, so the directory's real name is in pattern only after
        // this call.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
        path_ = dir_ / "mixed.bin";
        std::ofstream out(path_, std::ios::binary);
        std::vector<char> block(kBlock);
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        // The last write is cut to what is left: for 2.5 MiB the writes are 1 MiB, 1 MiB and 0.5
        // MiB, and written ends at 3 MiB, which stops the loop.
        for (std::size_t written = 0, n = 0; written < size_; written += block.size(), ++n) {
            fill_block(block, n, state);
            out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size_ - written)));
        }
    }
    ~MixedFile() {
        std::error_code ignored;
        // The error_code overload reports failure without throwing a filesystem_error, which must
        // not leave a destructor.
        std::filesystem::remove_all(dir_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::size_t size() const { return size_; }

  private:
    // Set before the constructor's body runs, which relies on it for the length to write.
    std::size_t size_ = file_bytes();
    std::filesystem::path dir_;
    std::filesystem::path path_;
};

const MixedFile& mixed_file() {
    // Built on the first call and shared by the benchmarks that read it; they call this before
    // their timed loops, so writing the file is not measured.
    static const MixedFile file;
    return file;
}

void report(benchmark::State& state, std::size_t bytes_per_iteration, std::size_t compressed_bytes = 0) {
    const double total = static_cast<double>(bytes_per_iteration) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    state.counters["MB"] = benchmark::Counter(total / 1e6, benchmark::Counter::kIsRate);
    // Zero means that nothing was compressed, so no ratio is shown. Otherwise it is compressed
    // over original size: 0.5 means half the size.
    if (compressed_bytes != 0) {
        state.counters["ratio"] =
            static_cast<double>(compressed_bytes) / static_cast<double>(bytes_per_iteration);
    }
}

// Reading and SHA-256 of every chunk, as the chunker delivers them.
void BM_ChunkAndHash(benchmark::State& state) {
    const MixedFile& file = mixed_file();
    for (auto _ : state) {
        auto stream = FixedSizeChunker(kBackupChunkSize).stream_chunks(file.path());
        std::size_t seen = 0;
        while (auto item = stream.recv()) {
            if (!item->has_value()) {
                state.SkipWithError(item->error().to_string().c_str());
                // Returning here skips report, so a partly read file gives no throughput.
                return;
            }
            seen += (*item)->size;
        }
        benchmark::DoNotOptimize(seen);
    }
    report(state, file.size());
}

// The whole backup-side pipeline: chunk, hash and compress each chunk at level 4.
void BM_ChunkHashCompress(benchmark::State& state) {
    const MixedFile& file = mixed_file();
    const ZstdCompressor zstd(ZstdCompressor::kDefaultLevel);
    std::size_t compressed = 0;
    for (auto _ : state) {
        // Starts again with each pass, because report divides by the size of one pass; a sum over
        // two passes would double the ratio.
        compressed = 0;
        auto stream = FixedSizeChunker(kBackupChunkSize).stream_chunks(file.path());
        while (auto item = stream.recv()) {
            if (!item->has_value()) {
                state.SkipWithError(item->error().to_string().c_str());
                return;
            }
            auto packed = zstd.compress((*item)->data);
            if (!packed) {
                state.SkipWithError(packed.error().to_string().c_str());
                return;
            }
            compressed += packed->size();
        }
    }
    report(state, file.size(), compressed);
}

// Restore side: decompressing one compressible and one random 2 MiB chunk.
void BM_DecompressChunk(benchmark::State& state) {
    std::vector<char> block(kBlock);
    std::vector<std::uint8_t> chunk;
    std::uint64_t seed = 1;
    // Block 0 is text and block 1 random, which makes a single 2 MiB chunk, half of each kind.
    for (std::size_t n = 0; n < 2; ++n) {
        fill_block(block, n, seed);
        chunk.insert(chunk.end(), block.begin(), block.end());
    }
    const ZstdCompressor zstd;
    const auto packed = *zstd.compress(chunk);
    for (auto _ : state) benchmark::DoNotOptimize(zstd.decompress(packed));
    report(state, chunk.size());
}

// With UseRealTime the rates are taken over wall time instead of the main thread's CPU time, so
// time spent waiting for chunks counts. The fixed iteration count bounds the run to three passes
// over the file.
BENCHMARK(BM_ChunkAndHash)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ChunkHashCompress)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_DecompressChunk)->Unit(benchmark::kMillisecond);

}  // namespace
