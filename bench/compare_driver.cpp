// The project's side of bench/compare.sh: a first backup of a folder into a local storage folder, an
// unchanged rerun and a restore of everything, through the real engines with the service faked in
// process. The page cache is dropped before each step (as root); prints one line of seconds and peak
// memory. With --standin the same steps go to the service stand-in over loopback HTTP instead, so that
// the process holds only the client and its memory figures are the client's alone. There
// QM_STANDIN_DELAY_MS delays every service call by so many milliseconds, as a far-away service would,
// and QM_CALLS_IN_FLIGHT sets how many service calls a run keeps in flight; QM_STANDIN_ON_FILE=1 starts
// the stand-in on a data file (as scripts/run does) instead of in memory. With --s3 ENDPOINT BUCKET
// the storage is that bucket of an S3 server, over the stand-in as with --standin; QM_S3_ACCESS_KEY and
// QM_S3_SECRET give its key (default "bench" for both). Over the stand-in QM_RETRY_FILES=N instead backs
// the folder up, forgets in the local index that N of its files (spread evenly) were backed up, as a run
// that failed them leaves them, and backs it up again: the second run retries them under numbers the
// stand-in refuses. QM_RESTORE_THREADS sets how many chunks of local files a restore works on at once.
// Each step's CPU time (user + system, all threads) is printed beside its seconds. QM_FIRST_ONLY=1 ends
// after the first backup (its figures only), for profiling.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/app_env/app_env.hpp"
#include "core/applications/backup/backup_job.hpp"
#include "core/applications/backup/browse.hpp"
#include "core/applications/config/tasks.hpp"
#include "core/domain/dek.hpp"
#include "foundation/log/log.hpp"
#include "foundation/memory/allocator.hpp"
#include "testing/service_standin_launcher.hpp"

namespace {

namespace restore = quillmere_core::applications::restore;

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

// CPU seconds of this process so far, every thread's, user and system.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

double last_cpu = 0;  // the CPU seconds of the last timed step

template <class F>
double timed(F&& step) {
    drop_page_cache();
    const double cpu = cpu_seconds();
    const auto started = std::chrono::steady_clock::now();
    step();
    last_cpu = cpu_seconds() - cpu;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Forgets that `count` files of the index (every k-th by path) were backed up; the number forgotten.
int forget_backed_up(const std::filesystem::path& index, int count) {
    sqlite3* db = nullptr;
    if (sqlite3_open(index.c_str(), &db) != SQLITE_OK) return -1;
    sqlite3_stmt* total = nullptr;
    int files = 0;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM files", -1, &total, nullptr) == SQLITE_OK &&
        sqlite3_step(total) == SQLITE_ROW)
        files = sqlite3_column_int(total, 0);
    sqlite3_finalize(total);
    const int every = std::max(1, files / std::max(1, count));
    const std::string sql =
        "UPDATE files SET last_backed_up_version = NULL, synced_at = NULL, remote_file_id = NULL WHERE path "
        "IN "
        "(SELECT path FROM (SELECT path, row_number() OVER (ORDER BY path) AS n FROM files) WHERE n % " +
        std::to_string(every) + " = 0 LIMIT " + std::to_string(count) + ")";
    const bool done = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    const int changed = done ? sqlite3_changes(db) : -1;
    sqlite3_close(db);
    return changed;
}

struct Figures {
    double first = 0, rerun = 0, restore = 0;
    double first_cpu = 0, rerun_cpu = 0, restore_cpu = 0;
    std::size_t files = 0;
    double rss_start = 0, backup_peak = 0, rss_before_restore = 0, restore_peak = 0;
    // Over the stand-in: its CPU seconds during the two backups, and during the listing and restore.
    double standin_backups_cpu = -1, standin_restore_cpu = -1;
};

// User and system CPU seconds of process `pid` so far.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis, the state being field 3: utime and stime are 14, 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The three steps around the caller's own backup, listing and restore.
template <class BackUp, class List, class Restore>
std::optional<Figures> measure(BackUp&& back_up, List&& list, Restore&& restore_all) {
    Figures f;
    bool ok = true;
    f.rss_start = rss_mib("VmRSS:");
    reset_peak_rss();
    f.first = timed([&] { ok = back_up(); });
    f.first_cpu = last_cpu;
    f.backup_peak = rss_mib("VmHWM:");
    // QM_FIRST_ONLY=1 stops after the first backup, for profiling it alone.
    if (const char* only = std::getenv("QM_FIRST_ONLY"); only != nullptr && std::string(only) == "1") {
        if (!ok) return std::nullopt;
        return f;
    }
    // Nothing to back up ends the rerun before any job or clean-up, so only the first run is checked.
    f.rerun = timed([&] { back_up(); });
    f.rerun_cpu = last_cpu;
    std::vector<restore::RestoreFileSelection> selections = list();
    f.files = selections.size();
    std::uint64_t restored = 0;
    f.rss_before_restore = rss_mib("VmRSS:");
    reset_peak_rss();
    f.restore = timed([&] { restored = restore_all(std::move(selections)); });
    f.restore_cpu = last_cpu;
    f.restore_peak = rss_mib("VmHWM:");
    if (!ok || restored != f.files) {
        std::fprintf(stderr, "backup or restore did not complete (%zu versions, %llu restored)\n", f.files,
                     static_cast<unsigned long long>(restored));
        return std::nullopt;
    }
    return f;
}

// The restore's options; QM_RESTORE_THREADS sets how many chunks of local files are restored at once.
restore::RestoreRunOptions restore_options() {
    restore::RestoreRunOptions options;
    if (const char* n = std::getenv("QM_RESTORE_THREADS")) options.concurrency = std::stoul(n);
    return options;
}

// Restores every selection into `into`; the number restored. The results are counted, not kept, so
// that the peak is the restore's own.
template <class E>
std::uint64_t restore_into(E env, std::span<const std::uint8_t, 32> key, const foundation::Uuid& config_id,
                           std::vector<restore::RestoreFileSelection> selections,
                           const std::filesystem::path& into, const restore::RestoreRunOptions& options) {
    std::uint64_t restored = 0;
    auto results = restore::start_restore(std::move(env), key, config_id, std::move(selections),
                                          api_types::restore_job::CustomPath{into.string()},
                                          api_types::restore_job::OverwriteBehavior::Overwrite, options);
    while (auto result = results.recv()) {
        if (const auto* done = std::get_if<api_types::restore::Completed>(&*result))
            restored = done->total_files;
        if (const auto* failed = std::get_if<api_types::restore::Failed>(&*result))
            std::fprintf(stderr, "restore failed: %s\n", failed->reason.c_str());
    }
    return restored;
}

std::optional<Figures> run_in_process(const std::filesystem::path& source,
                                      const std::filesystem::path& storage,
                                      const std::filesystem::path& into) {
    quillmere_testing::BackupFixture fx;
    fx.config_id = fx.add_config(source.string());
    if (const char* n = std::getenv("QM_PARALLEL")) fx.env.backup_parallelism = std::stoul(n);
    fx.service.with_state([](quillmere_testing::FakeServiceState& s) { return s.log_calls = false; });
    fx.env.factory = [storage](const auto&, const foundation::Uuid& id) {
        return bench_support::local_storage(storage, id);
    };
    restore::RestoreRunOptions options = restore_options();
    options.make_storage = [storage](const auto&, const foundation::Uuid& id, bool) {
        return bench_support::local_storage(storage, id);
    };
    return measure(
        [&] {
            // With QM_PHASES set, when each step of the run ended, to stderr.
            const bool phases = std::getenv("QM_PHASES") != nullptr;
            const auto started = std::chrono::steady_clock::now();
            auto results = quillmere_core::applications::backup::start_backup(
                fx.env.clone_env(), fx.data_key, fx.keys, fx.device_id, fx.config_id);
            std::string last;
            while (auto result = results.recv()) {
                last = quillmere_testing::result_name(*result);
                if (phases && last != "FileStarted" && last != "ChunkUploaded" && last != "FileCompleted")
                    std::fprintf(
                        stderr, "%8.3f %s\n",
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                        last.c_str());
            }
            return last == "CleanupCompleted";
        },
        [&] { return fx.latest_versions(); },
        [&](auto selections) {
            return restore_into(fx.restore_env.clone_env(), fx.data_key.bytes(), fx.config_id,
                                std::move(selections), into, options);
        });
}

// The storage the stand-in runs back up to: a local folder, or a bucket at another S3 endpoint.
struct StandinStorage {
    api_types::remote_storage::RemoteStorageConfig settings;
    std::optional<std::string> s3_endpoint;
};

std::optional<Figures> run_over_standin(const std::filesystem::path& source, const StandinStorage& storage,
                                        const std::filesystem::path& into) {
    namespace backup = quillmere_core::applications::backup;
    namespace tasks = quillmere_core::applications::config::tasks;
    quillmere_testing::TempDir state;
    // No request log: a run of 100,000 files would log half a million calls. QM_REQUEST_LOG=FILE keeps
    // it and writes it there at the end, the method and path of every call a line, to see the calls a
    // run makes (on a small folder).
    const char* request_log = std::getenv("QM_REQUEST_LOG");
    quillmere_testing::StandinOptions standin_options;
    standin_options.request_log = request_log != nullptr;
    if (const char* on_file = std::getenv("QM_STANDIN_ON_FILE");
        on_file != nullptr && std::string(on_file) == "1")
        standin_options.data = state / "service_standin.db";
    quillmere_testing::ServiceStandin standin(standin_options);
    quillmere_core::app_env::AppEnv env(
        *foundation::url::Url::parse(standin.url()),
        std::make_shared<quillmere_core::adapters::SqliteLocalIndex>(
            quillmere_core::adapters::SqliteLocalIndex::open(state / "local_index.db").value()));
    const auto dek = quillmere_core::domain::Dek::generate().value();
    const auto keys = quillmere_core::domain::DerivedKeys::derive(dek).value();
    const foundation::SecretArray<32> key(dek.bytes());
    const bool created =
        env.user_api.create_user({"Bench", "bench@example.com", "bench password"}).has_value();
    if (created) standin.confirm_address("bench@example.com");
    if (!created || !env.user_api.login({"bench@example.com", "bench password"})) {
        std::fprintf(stderr, "the stand-in refused the account\n");
        return std::nullopt;
    }
    auto device = tasks::get_or_create_device(env, "Bench", std::string("bench-machine"));
    env.storage_options.s3_endpoint = storage.s3_endpoint;
    auto added = tasks::add_storage(env, key, "bench", storage.settings);
    if (!device || !added) {
        std::fprintf(stderr, "the stand-in refused the device or the storage\n");
        return std::nullopt;
    }
    auto config =
        tasks::create_backup_config(env, keys, {added->id, "bench", device->id, source.string(), {}, {}});
    if (!config) {
        std::fprintf(stderr, "the stand-in refused the configuration\n");
        return std::nullopt;
    }
    if (const char* n = std::getenv("QM_CALLS_IN_FLIGHT")) env.service_calls_in_flight = std::stoul(n);
    if (const char* ms = std::getenv("QM_STANDIN_DELAY_MS"))
        standin.control("latency", {{"delay_ms", std::stoi(ms)}});
    const double cpu_at_start = cpu_seconds(standin.pid());
    double cpu_after_backups = 0;
    auto back_up = [&] {
        bool completed = false;
        auto results = backup::start_backup(env.clone_env(), foundation::SecretArray<32>(key.bytes()), keys,
                                            device->id, config->id);
        while (auto result = results.recv())
            completed = std::holds_alternative<api_types::backup::CleanupCompleted>(*result);
        return completed;
    };
    if (const char* retry = std::getenv("QM_RETRY_FILES")) {
        Figures f;
        bool ok = false;
        f.first = timed([&] { ok = back_up(); });
        f.first_cpu = last_cpu;
        const int forgotten = forget_backed_up(state / "local_index.db", std::stoi(retry));
        f.rerun = timed([&] { ok = ok && back_up(); });
        f.rerun_cpu = last_cpu;
        f.files = forgotten < 0 ? 0 : static_cast<std::size_t>(forgotten);
        if (!ok || forgotten <= 0) {
            std::fprintf(stderr, "the backups did not complete, or no file was forgotten (%d)\n", forgotten);
            return std::nullopt;
        }
        return f;
    }
    auto figures = measure(
        back_up,
        [&] {
            cpu_after_backups = cpu_seconds(standin.pid());
            std::vector<restore::RestoreFileSelection> selections;
            std::optional<std::vector<std::uint8_t>> cursor;
            do {
                auto page = backup::list_backed_up_files(env, keys, config->id, cursor, 1000);
                if (!page) break;
                for (const auto& file : page->files) {
                    if (file.versions.empty()) continue;
                    const auto& newest =
                        *std::max_element(file.versions.begin(), file.versions.end(),
                                          [](const auto& a, const auto& b) { return a.version < b.version; });
                    selections.push_back({newest.version_id, file.path, newest.size,
                                          static_cast<std::int32_t>(newest.version)});
                }
                cursor = page->has_more ? page->next_cursor : std::nullopt;
            } while (cursor);
            return selections;
        },
        [&](auto selections) {
            restore::RestoreRunOptions options = restore_options();
            options.make_storage = [&env](const auto& settings, const auto& id, bool restored) {
                return quillmere_core::adapters::storage::create_storage_port(settings, id, restored,
                                                                              env.storage_options);
            };
            return restore_into(env.clone_env(), key.bytes(), config->id, std::move(selections), into,
                                options);
        });
    if (request_log != nullptr) {
        std::ofstream out(request_log);
        for (const auto& call : standin.control("requests"))
            out << call["method"].get<std::string>() << ' ' << call["path"].get<std::string>() << '\n';
    }
    if (figures) {
        figures->standin_backups_cpu = cpu_after_backups - cpu_at_start;
        figures->standin_restore_cpu = cpu_seconds(standin.pid()) - cpu_after_backups;
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    foundation::memory::share_allocator_arenas();  // as the program does
    const std::vector<std::string> args(argv + 1, argv + argc);
    const bool over_standin = args.size() == 4 && args[0] == "--standin";
    const bool over_s3 = args.size() == 5 && args[0] == "--s3";
    if (args.size() != 3 && !over_standin && !over_s3) {
        std::fprintf(stderr,
                     "usage: %s [--standin] SOURCE STORAGE RESTORE_INTO\n"
                     "       %s --s3 ENDPOINT BUCKET SOURCE RESTORE_INTO\n",
                     argv[0], argv[0]);
        return 2;
    }
    foundation::log::install({foundation::log::Filter(foundation::log::Level::Error)}, {});
    const std::size_t at = over_s3 ? 3 : over_standin ? 1 : 0;
    const std::filesystem::path source = args[at];
    const std::filesystem::path into = args.back();
    std::filesystem::create_directories(into);
    std::optional<Figures> f;
    if (over_s3) {
        const auto from_env = [](const char* name) {
            const char* value = std::getenv(name);
            return std::string(value ? value : "bench");
        };
        f = run_over_standin(
            source,
            {api_types::remote_storage::S3Credentials{from_env("QM_S3_ACCESS_KEY"), from_env("QM_S3_SECRET"),
                                                      "us-east-1", args[2]},
             args[1]},
            into);
    } else {
        const std::filesystem::path storage = args[at + 1];
        std::filesystem::create_directories(storage);
        f = over_standin
                ? run_over_standin(
                      source, {api_types::remote_storage::LocalFilesystemConfig{storage.string()}, {}}, into)
                : run_in_process(source, storage, into);
    }
    if (!f) return 1;
    std::printf(
        "first_backup=%.3f rerun=%.3f restore=%.3f files=%zu rss_start_mib=%.1f backup_peak_rss_mib=%.1f "
        "rss_before_restore_mib=%.1f restore_peak_rss_mib=%.1f first_cpu=%.3f rerun_cpu=%.3f "
        "restore_cpu=%.3f",
        f->first, f->rerun, f->restore, f->files, f->rss_start, f->backup_peak, f->rss_before_restore,
        f->restore_peak, f->first_cpu, f->rerun_cpu, f->restore_cpu);
    if (f->standin_backups_cpu >= 0)
        std::printf(" standin_backups_cpu=%.2f standin_restore_cpu=%.2f", f->standin_backups_cpu,
                    f->standin_restore_cpu);
    std::printf("\n");
    return 0;
}
