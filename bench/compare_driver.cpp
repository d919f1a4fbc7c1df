// The project's side of bench/compare.sh: a first backup of a folder into a local storage folder, an
// unchanged rerun and a restore of everything, through the real engines with the service faked in
// process. The page cache is dropped before each step (as root); prints one line of seconds.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "bench/bench_support.hpp"
#include "foundation/log/log.hpp"

namespace {

void drop_page_cache() {
    ::sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3";
}

// Resident memory of this process in MiB: now, or the peak since the last reset_peak_rss.
double rss_mib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size())) / 1024.0;
    }
    return 0;
}
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

template <class F>
double timed(F&& step) {
    drop_page_cache();
    const auto started = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SOURCE STORAGE RESTORE_INTO\n", argv[0]);
        return 2;
    }
    foundation::log::install({foundation::log::Filter(foundation::log::Level::Error)}, {});
    const std::filesystem::path source = argv[1], storage = argv[2], into = argv[3];
    std::filesystem::create_directories(storage);
    std::filesystem::create_directories(into);

    quillmere_testing::BackupFixture fx;
    fx.config_id = fx.add_config(source.string());
    fx.env.factory = [storage](const auto&, const foundation::Uuid& id) {
        return bench_support::local_storage(storage, id);
    };
    bool ok = true;
    const double rss_start = rss_mib("VmRSS:");
    reset_peak_rss();
    const double first =
        timed([&] { ok = quillmere_testing::result_name(fx.run().back()) == "CleanupCompleted"; });
    const double backup_peak = rss_mib("VmHWM:");
    const double rerun = timed([&] { fx.run(); });
    const auto selections = fx.latest_versions();
    quillmere_core::applications::restore::RestoreRunOptions options;
    options.make_storage = [storage](const auto&, const foundation::Uuid& id, bool) {
        return bench_support::local_storage(storage, id);
    };
    std::uint64_t restored = 0;
    // The results are counted, not kept, so that the peak is the restore's own.
    const double rss_before = rss_mib("VmRSS:");
    reset_peak_rss();
    const double restore = timed([&] {
        auto results = quillmere_core::applications::restore::start_restore(
            fx.restore_env.clone_env(), fx.data_key.bytes(), fx.config_id, selections,
            api_types::restore_job::CustomPath{into.string()},
            api_types::restore_job::OverwriteBehavior::Overwrite, options);
        while (auto result = results.recv()) {
            if (const auto* done = std::get_if<api_types::restore::Completed>(&*result))
                restored = done->total_files;
        }
    });
    const double rss_peak = rss_mib("VmHWM:");
    if (!ok || restored != selections.size()) {
        std::fprintf(stderr, "backup or restore did not complete (%zu versions, %llu restored)\n",
                     selections.size(), static_cast<unsigned long long>(restored));
        return 1;
    }
    std::printf(
        "first_backup=%.3f rerun=%.3f restore=%.3f files=%zu rss_start_mib=%.1f backup_peak_rss_mib=%.1f "
        "rss_before_restore_mib=%.1f restore_peak_rss_mib=%.1f\n",
        first, rerun, restore, selections.size(), rss_start, backup_peak, rss_before, rss_peak);
    return 0;
}
