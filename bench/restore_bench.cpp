// The backup benchmark's folder, backed up once into a local storage folder, restored whole into a new
// folder: fetch, open, decompress, verify and write of every chunk, with the job bookkeeping faked.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <variant>

#include "bench/bench_support.hpp"
#include "foundation/log/log.hpp"

namespace {

using bench_support::BenchFolder;
namespace rj = api_types::restore_job;

// Times only the restore call. One backup is made before the loop, and each iteration restores all
// its selected versions into a folder of its own, with folder creation, the memory peak's reset
// and the clean-up done while the clock is paused. Bytes and files add up over the iterations
// while the peak keeps the highest one, and all three go to the report at the end.
void BM_RestoreWholeFolderFromLocalFolder(benchmark::State& state) {
    foundation::log::install({foundation::log::Filter(foundation::log::Level::Error)}, {});
    BenchFolder folder;
    if (quillmere_testing::result_name(folder.fx->run().back()) != "CleanupCompleted") {
        state.SkipWithError("backup did not complete");
        return;
    }
    const auto selections = folder.fx->latest_versions();
    // A partial backup would leave less to restore and make the figure look better than it is.
    if (selections.size() != folder.files) {
        state.SkipWithError("not every file was backed up");
        return;
    }
    quillmere_core::applications::restore::RestoreRunOptions options;
    options.make_storage = [root = folder.storage_root](const auto&, const foundation::Uuid& id, bool) {
        return bench_support::local_storage(root, id);
    };

    std::uint64_t bytes = 0, files = 0;
    double peak = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto into = folder.fx->tmp / ("restored-" + std::to_string(round++));
        std::filesystem::create_directories(into);
        bench_support::reset_peak_rss();
        state.ResumeTiming();

        const auto results = folder.fx->restore(selections, rj::CustomPath{into.string()},
                                                rj::OverwriteBehavior::Overwrite, options);
        // get_if gives null when the last result is any other alternative, so a run that ended
        // differently is reported as an error, not timed.
        const auto* done = std::get_if<api_types::restore::Completed>(&results.back());
        if (done == nullptr || done->total_files != folder.files) {
            state.SkipWithError("restore did not complete");
            return;
        }
        bytes += done->total_bytes;
        files += done->total_files;

        state.PauseTiming();
        peak = std::max(peak, bench_support::peak_rss_mib());
        std::filesystem::remove_all(into);
        state.ResumeTiming();
    }
    bench_support::report(state, bytes, files, peak);
}
// Wall time is the measure, so work done off the calling thread counts too.
BENCHMARK(BM_RestoreWholeFolderFromLocalFolder)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
