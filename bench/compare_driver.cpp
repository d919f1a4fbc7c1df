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
    const double first =
        timed([&] { ok = quillmere_testing::result_name(fx.run().back()) == "CleanupCompleted"; });
    const double rerun = timed([&] { fx.run(); });
    const auto selections = fx.latest_versions();
    quillmere_core::applications::restore::RestoreRunOptions options;
    options.make_storage = [storage](const auto&, const foundation::Uuid& id, bool) {
        return bench_support::local_storage(storage, id);
    };
    std::uint64_t restored = 0;
    const double restore = timed([&] {
        const auto results = fx.restore(selections, api_types::restore_job::CustomPath{into.string()},
                                        api_types::restore_job::OverwriteBehavior::Overwrite, options);
        if (const auto* done = std::get_if<api_types::restore::Completed>(&results.back()))
            restored = done->total_files;
    });
    if (!ok || restored != selections.size()) {
        std::fprintf(stderr, "backup or restore did not complete (%zu versions, %llu restored)\n",
                     selections.size(), static_cast<unsigned long long>(restored));
        return 1;
    }
    std::printf("first_backup=%.3f rerun=%.3f restore=%.3f files=%zu\n", first, rerun, restore,
                selections.size());
    return 0;
}
