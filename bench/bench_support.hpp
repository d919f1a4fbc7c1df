#pragma once

// What the engine benchmarks share: the generated folder (many small files, a few large ones) backed up
// into a local storage folder through the real chunker, zstd, AES-GCM, SQLite index and local-folder
// adaptor, with the service ports faked so the figures are the client's own work; and the peak memory.
#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "core/adapters/storage/storage_factory.hpp"
#include "testing/backup_fixture.hpp"

namespace bench_support {

// Starts a fresh peak: the kernel's high-water mark is set back to what is resident now, after the heap
// has handed freed pages back, so generating inputs is not counted.
inline void reset_peak_rss() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The resident high-water mark since the last reset, in MiB.
inline double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;  // the line is in kB
    }
    return -1;
}

// The local-folder storage at `root`, built as the engines build it from a storage's settings.
inline quillmere_core::Result<quillmere_core::ports::BoxedStoragePort> local_storage(
    const std::filesystem::path& root, const foundation::Uuid& storage_id) {
    return quillmere_core::adapters::storage::create_storage_port(
        api_types::remote_storage::LocalFilesystemConfig{root.string()}, storage_id, false);
}

// The figures both engine benchmarks report.
inline void report(benchmark::State& state, std::uint64_t bytes, std::uint64_t files, double peak_mib) {
    state.counters["MB"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
    state.counters["files"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
    state.counters["peak_rss_MiB"] = peak_mib;
}

constexpr std::size_t kSmallFiles = 3000;
constexpr std::size_t kSmallSize = 6 * 1024;
constexpr std::size_t kLargeFiles = 3;
constexpr std::size_t kLargeSize = 40 * 1024 * 1024;

// The folder, not yet backed up, with its storage in `fx->tmp / "storage"`.
struct BenchFolder {
    std::unique_ptr<quillmere_testing::BackupFixture> fx =
        std::make_unique<quillmere_testing::BackupFixture>();
    std::filesystem::path storage_root = fx->tmp / "storage";
    std::uint64_t bytes = kSmallFiles * kSmallSize + kLargeFiles * kLargeSize;
    std::uint64_t files = kSmallFiles + kLargeFiles;

    BenchFolder() {
        std::filesystem::create_directories(storage_root);
        fx->service.with_state([](quillmere_testing::FakeServiceState& s) { return s.log_calls = false; });
        fx->env.factory = [root = storage_root](const auto&, const foundation::Uuid& id) {
            return local_storage(root, id);
        };
        // Small files are half text-like (compressible), half noise.
        const std::vector<std::uint8_t> text(kSmallSize, 'a');
        for (std::size_t i = 0; i < kSmallFiles; ++i) {
            auto content =
                i % 2 ? quillmere_testing::noise_bytes(kSmallSize, static_cast<std::uint32_t>(i + 1)) : text;
            content[0] = static_cast<std::uint8_t>(i);
            content[1] = static_cast<std::uint8_t>(i >> 8);
            fx->write("small/" + std::to_string(i / 100) + "/f" + std::to_string(i), content);
        }
        for (std::size_t i = 0; i < kLargeFiles; ++i) {
            fx->write("large/l" + std::to_string(i),
                      quillmere_testing::noise_bytes(kLargeSize, static_cast<std::uint32_t>(90'000 + i)));
        }
    }
};

}  // namespace bench_support
