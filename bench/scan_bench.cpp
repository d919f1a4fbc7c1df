// Files per second of the filesystem scan over a folder of 10,000 small files (100 folders of 100),
// into a real SQLite index: a first scan (every file sealed and stored) and an unchanged re-scan (one
// lookup per file, no seal, no write). QM_BENCH_SCAN_FILES changes the count for a quick run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/adapters/sqlite_local_index.hpp"
#include "core/applications/backup/filesystem_scan.hpp"

namespace {

namespace stdfs = std::filesystem;
using quillmere_core::adapters::SqliteLocalIndex;
using quillmere_core::applications::backup::ScanOptions;
using quillmere_core::applications::backup::sync_filesystem_to_index;

// Times the same scan call in two states over one generated folder tree, which both benchmarks
// share and which is built on first use. The first-scan case opens a separately named index each
// round and expects every file to be counted as new; the re-scan case fills one index before its
// loop and expects every file to be unchanged. A count that differs from the tree's ends the
// benchmark with an error, so a scan that did other work yields no figure.
std::size_t file_count() {
    if (const char* text = std::getenv("QM_BENCH_SCAN_FILES")) return std::stoull(text);
    return 10'000;
}

// Bytes 0 to 31 form one fixed key, used for all three derived keys.
quillmere_core::domain::DerivedKeys bench_keys() {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    const foundation::SecretArray<32> key{std::span<const std::uint8_t, 32>(bytes)};
    return {key, key, key};
}

class Tree {
  public:
    Tree() {
        std::string pattern = (stdfs::temp_directory_path() / "qm-scan-bench-XXXXXX").string();
        // mkdtemp replaces the X's in place, so dir_ can be set only after it returns.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
        for (std::size_t i = 0; i < files_; ++i) {
            const stdfs::path folder = source() / ("d" + std::to_string(i / 100));
            // Files 200 to 299 go into d2, which is created at i = 200, before the first of them
            // is opened.
            if (i % 100 == 0) stdfs::create_directories(folder);
            std::ofstream(folder / ("file-" + std::to_string(i) + ".txt")) << "content " << i;
        }
    }
    ~Tree() {
        // The error_code overload reports a failed removal without throwing, which would end the
        // process from a destructor.
        std::error_code ignored;
        stdfs::remove_all(dir_, ignored);
    }
    stdfs::path source() const { return dir_ / "src"; }
    // Index files sit beside src, not in it, so the scan never meets them as input.
    stdfs::path db(const std::string& name) const { return dir_ / "db" / name; }
    std::size_t files() const { return files_; }

  private:
    std::size_t files_ = file_count();
    stdfs::path dir_;
};

Tree& tree() {
    // Built by the first call, which both benchmarks make outside timed code.
    static Tree t;
    return t;
}

// One id for the whole process, so a re-scan looks under the id that filled the index.
const foundation::Uuid kConfig = foundation::Uuid::new_v4();
const ScanOptions kOptions{.exclusions = {}, .follow_links = true};

void BM_FirstScan(benchmark::State& state) {
    const auto keys = bench_keys();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto index = SqliteLocalIndex::open(tree().db("first-" + std::to_string(round++) + ".db"));
        if (!index) return state.SkipWithError("cannot open the index");
        state.ResumeTiming();
        auto r = sync_filesystem_to_index(*index, keys, kConfig, tree().source(), kOptions);
        if (!r || r->new_files != tree().files())
            return state.SkipWithError("first scan did not add every file");
    }
    // Three iterations over 10,000 files count as 30,000 items, which makes the rate files per
    // second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tree().files()));
}

void BM_UnchangedRescan(benchmark::State& state) {
    const auto keys = bench_keys();
    auto index = SqliteLocalIndex::open(tree().db("rescan.db"));
    if (!index) return state.SkipWithError("cannot open the index");
    // Fills the index before the clock starts; without it the first iteration would find new
    // files.
    if (!sync_filesystem_to_index(*index, keys, kConfig, tree().source(), kOptions))
        return state.SkipWithError("first scan failed");
    for (auto _ : state) {
        auto r = sync_filesystem_to_index(*index, keys, kConfig, tree().source(), kOptions);
        if (!r || r->unchanged != tree().files()) return state.SkipWithError("re-scan saw changes");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tree().files()));
}

BENCHMARK(BM_FirstScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnchangedRescan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
