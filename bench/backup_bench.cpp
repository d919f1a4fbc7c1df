// One first backup of a generated folder (many small files and a few large ones) into a local storage
// folder, through the real chunker, zstd, AES-GCM, SQLite index and local-folder adaptor; the service
// ports are the in-memory fakes, so the figures are the client's own work.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <filesystem>
#include <memory>

#include "core/adapters/storage/local_fs/local_fs_storage_adaptor.hpp"
#include "core/applications/backup/backup_job.hpp"
#include "foundation/log/log.hpp"
#include "testing/backup_fixture.hpp"

namespace {

using quillmere_testing::BackupFixture;

// The process's peak resident memory so far, in MiB; it includes generating the 40 MiB inputs, so it is
// an upper bound on what the backup itself held.
double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}
using quillmere_testing::noise_bytes;

constexpr std::size_t kSmallFiles = 3000;
constexpr std::size_t kSmallSize = 6 * 1024;
constexpr std::size_t kLargeFiles = 3;
constexpr std::size_t kLargeSize = 40 * 1024 * 1024;

struct Setup {
    std::unique_ptr<BackupFixture> fx = std::make_unique<BackupFixture>();
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;

    Setup() {
        const auto root = fx->tmp / "storage";
        std::filesystem::create_directories(root);
        fx->env.factory = [root](const auto&, const foundation::Uuid&)
            -> quillmere_core::Result<quillmere_core::ports::BoxedStoragePort> {
            auto adaptor = quillmere_core::adapters::storage::LocalFsStorageAdaptor::create(root.string());
            if (!adaptor) return quillmere_core::fail(std::move(adaptor.error()));
            return std::make_unique<quillmere_core::adapters::storage::LocalFsStorageAdaptor>(
                std::move(*adaptor));
        };
        // Small files are half text-like (compressible), half noise.
        const std::vector<std::uint8_t> text(kSmallSize, 'a');
        for (std::size_t i = 0; i < kSmallFiles; ++i) {
            auto content = i % 2 ? noise_bytes(kSmallSize, static_cast<std::uint32_t>(i + 1)) : text;
            content[0] = static_cast<std::uint8_t>(i);
            content[1] = static_cast<std::uint8_t>(i >> 8);
            fx->write("small/" + std::to_string(i / 100) + "/f" + std::to_string(i), content);
        }
        for (std::size_t i = 0; i < kLargeFiles; ++i) {
            fx->write("large/l" + std::to_string(i),
                      noise_bytes(kLargeSize, static_cast<std::uint32_t>(90'000 + i)));
        }
        bytes = kSmallFiles * kSmallSize + kLargeFiles * kLargeSize;
        files = kSmallFiles + kLargeFiles;
    }
};

void BM_FirstBackupIntoLocalFolder(benchmark::State& state) {
    foundation::log::install({foundation::log::Filter(foundation::log::Level::Error)}, {});
    std::uint64_t bytes = 0, files = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto setup = std::make_unique<Setup>();
        state.ResumeTiming();

        const auto results = setup->fx->run();
        if (quillmere_testing::result_name(results.back()) != "CleanupCompleted") {
            state.SkipWithError("backup did not complete");
            return;
        }
        bytes += setup->bytes;
        files += setup->files;

        state.PauseTiming();
        setup.reset();
        state.ResumeTiming();
    }
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_FirstBackupIntoLocalFolder)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The same folder again, unchanged: the scan and the candidate query, nothing else.
void BM_UnchangedRerun(benchmark::State& state) {
    foundation::log::install({foundation::log::Filter(foundation::log::Level::Error)}, {});
    Setup setup;
    setup.fx->run();
    std::uint64_t files = 0;
    for (auto _ : state) {
        const auto results = setup.fx->run();
        benchmark::DoNotOptimize(results.size());
        files += setup.files;
    }
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UnchangedRerun)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
