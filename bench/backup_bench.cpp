// One first backup of the generated folder into a local storage folder, and an unchanged rerun.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

#include "bench/bench_support.hpp"
#include "foundation/log/log.hpp"

namespace {

using bench_support::BenchFolder;

// Only the run itself is timed. A new folder and storage for each iteration keep it a first
// backup.
void BM_FirstBackupIntoLocalFolder(benchmark::State& state) {
    foundation::log::install({foundation::log::Filter(foundation::log::Level::Error)}, {});
    std::uint64_t bytes = 0, files = 0;
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<BenchFolder>();
        bench_support::reset_peak_rss();
        state.ResumeTiming();

        const auto results = folder->fx->run();
        // A run that stopped early would give rates for work it did not do.
        if (quillmere_testing::result_name(results.back()) != "CleanupCompleted") {
            state.SkipWithError("backup did not complete");
            return;
        }
        // Summed over the iterations, because a rate counter divides the total by the whole
        // elapsed time.
        bytes += folder->bytes;
        files += folder->files;

        state.PauseTiming();
        // Read before the folder is torn down; the highest iteration counts.
        peak = std::max(peak, bench_support::peak_rss_mib());
        folder.reset();
        state.ResumeTiming();
    }
    bench_support::report(state, bytes, files, peak);
}
// Wall-clock time also covers other threads and waits for the disk.
BENCHMARK(BM_FirstBackupIntoLocalFolder)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The same folder again, unchanged: the scan and the candidate query, nothing else.
void BM_UnchangedRerun(benchmark::State& state) {
    foundation::log::install({foundation::log::Filter(foundation::log::Level::Error)}, {});
    BenchFolder folder;
    // This first backup is outside the loop and so untimed; the loop then finds the folder already
    // backed up.
    folder.fx->run();
    std::uint64_t files = 0;
    for (auto _ : state) {
        const auto results = folder.fx->run();
        benchmark::DoNotOptimize(results.size());
        files += folder.files;
    }
    state.counters["files"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UnchangedRerun)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
