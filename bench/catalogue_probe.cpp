// Probes of chunk objects parting from the catalogue: each backs up, restores every version reported
// completed and prints how many did not restore. Not a benchmark: the figures are counts, not times.
//
//   catalogue_probe barrier ROUNDS [fail]
//       1,100 unique files, then 1,024 copies of them, into a local folder through the real adaptor and
//       its syncfs (each sync slowed by 100 ms, as a busy disk's); with "fail" the sync of the second
//       batch fails. Counts chunk objects sealed more than once and completed versions that do not restore.
//   catalogue_probe fixup ROUNDS
//       50 files whose chunks storage holds but the service does not know; their metadata updates fail;
//       then another run with a copy of each. Counts completed versions that do not restore.
//   catalogue_probe writers ROUNDS FILES [ENDPOINT BUCKET]
//       Two processes (two devices of one account) back up the same new content at once to one storage
//       over the service stand-in: a local folder, or the S3 bucket at ENDPOINT (key from QM_S3_ACCESS_KEY
//       and QM_S3_SECRET, default "bench"). Counts completed versions that do not restore.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "core/app_env/app_env.hpp"
#include "core/applications/backup/backup_job.hpp"
#include "core/applications/backup/browse.hpp"
#include "core/applications/config/tasks.hpp"
#include "core/applications/restore/restore_run.hpp"
#include "core/domain/dek.hpp"
#include "foundation/encoding/encoding.hpp"
#include "foundation/log/log.hpp"
#include "testing/service_standin_launcher.hpp"
#include "testing/sync_faults.hpp"

namespace {

namespace fs = std::filesystem;
namespace backup = quillmere_core::applications::backup;
namespace restore = quillmere_core::applications::restore;
namespace ports = quillmere_core::ports;
using quillmere_core::Result;
using Bytes = std::vector<std::uint8_t>;

// A local folder that counts the puts of each key.
class CountingStorage final : public ports::StoragePort {
  public:
    // Takes over the adaptor it wraps. The barrier and capability calls are forwarded like the
    // rest, so that the run gets the real adaptor's answers.
    explicit CountingStorage(ports::BoxedStoragePort inner) : inner_(std::move(inner)) {}
    Result<void> put(const ports::ObjectKey& key, Bytes data) override {
        {
            // The lock covers the count alone, so puts on several threads still overlap in the
            // adaptor. A put is counted before it is tried, so a failed one counts too.
            std::lock_guard lock(mutex_);
            ++puts_[key.as_str()];
        }
        return inner_->put(key, std::move(data));
    }
    Result<Bytes> get(const ports::ObjectKey& key) override { return inner_->get(key); }
    Result<void> delete_(const ports::ObjectKey& key) override { return inner_->delete_(key); }
    Result<std::vector<ports::ObjectKey>> list(const ports::ObjectKey& p) override { return inner_->list(p); }
    Result<bool> exists(const ports::ObjectKey& key) override { return inner_->exists(key); }
    void defer_durability() override { inner_->defer_durability(); }
    Result<void> flush() override { return inner_->flush(); }
    ports::BarrierOutcome flush_objects(std::span<const ports::ObjectKey> keys) override {
        return inner_->flush_objects(keys);
    }
    bool concurrent() const override { return inner_->concurrent(); }
    bool lists_cheaply() const override { return inner_->lists_cheaply(); }

    // Puts beyond the first of each key: three puts of one key and one of another give 2 + 0 = 2.
    // A key enters the map with its first put, so no count is 0 here.
    static std::size_t sealed_again() {
        std::lock_guard lock(mutex_);
        std::size_t again = 0;
        for (const auto& [key, count] : puts_) again += count - 1;
        return again;
    }
    static void clear() {
        std::lock_guard lock(mutex_);
        puts_.clear();
    }

  private:
    ports::BoxedStoragePort inner_;
    // Static because the wrapper is handed to the run and the probe keeps no hold on it. Instances
    // share these counts, so a round must begin with clear().
    static inline std::mutex mutex_;
    static inline std::map<std::string, std::size_t> puts_;
};

// Restores the fixture's completed versions from the folder `root`; the number that did not restore
// byte for byte, and how many were tried.
std::pair<std::size_t, std::size_t> broken_versions(quillmere_testing::BackupFixture& fx,
                                                    const std::optional<fs::path>& root) {
    auto selections = fx.latest_versions();
    const std::size_t tried = selections.size();
    // A new, empty folder, so a file found in it later was put there by this restore.
    quillmere_testing::TempDir into;
    std::optional<restore::RestoreRunOptions> options;
    // With a root given, the restore opens its own adaptor on that folder, without the counting
    // wrapper. Otherwise no storage is named and the fixture's arrangement is used.
    if (root) {
        options.emplace();
        options->make_storage = [root](const auto&, const foundation::Uuid& id, bool) {
            return bench_support::local_storage(*root, id);
        };
    }
    (void)fx.restore(selections, api_types::restore_job::CustomPath{into.path().string()},
                     api_types::restore_job::OverwriteBehavior::Overwrite, options);
    // The restore's own result is dropped above; a version is judged by its file on disk alone.
    std::size_t broken = 0;
    for (const auto& s : selections) {
        // A chosen folder receives the files by their paths below the backed-up folder.
        const auto restored = into.path() / fs::relative(s.file_path, fx.source);
        // The existence test comes first, so that a missing file is counted and not read.
        if (!fs::exists(restored) ||
            quillmere_testing::read_file(restored) != quillmere_testing::read_file(s.file_path))
            ++broken;
    }
    return {broken, tried};
}

std::size_t completed_files(const std::vector<api_types::backup::BackupResult>& results) {
    return quillmere_testing::all_of<api_types::backup::FileCompleted>(results).size();
}

// A round builds a new fixture, backs it up once through the counting storage and then restores
// what completed. With `failing`, a helper thread arms one sync failure while the backup is
// running.
int probe_barrier(int rounds, bool failing) {
    // Set once for the whole process. It lengthens the time in which a chunk object is written but
    // its batch is not yet synced.
    quillmere_testing::delay_syncs(std::chrono::milliseconds(100));
    for (int round = 0; round < rounds; ++round) {
        quillmere_testing::BackupFixture fx;
        const fs::path root = fx.tmp / "storage";
        fs::create_directories(root);
        fx.env.factory = [root](const auto&, const foundation::Uuid& id) -> Result<ports::BoxedStoragePort> {
            auto inner = bench_support::local_storage(root, id);
            // An error is passed on as it is; just a storage that opened gets wrapped.
            if (!inner) return inner;
            return ports::BoxedStoragePort(std::make_unique<CountingStorage>(std::move(*inner)));
        };
        fx.service.with_state([](quillmere_testing::FakeServiceState& s) { return s.log_calls = false; });
        // Seeds are 10,000 apart per round: round 1 uses 10000 to 11099 and repeats none of round
        // 0. The files under b/ have the same bytes as their namesakes under a/, so a second put
        // of a chunk shows up in sealed_again.
        for (int i = 0; i < 1100; ++i) {
            const auto bytes =
                quillmere_testing::noise_bytes(4096, static_cast<std::uint32_t>(round * 10000 + i));
            fx.write(fmt::format("a/{:04}", i), bytes);
            if (i < 1024) fx.write(fmt::format("b/{:04}", i), bytes);
        }
        CountingStorage::clear();
        // Declared outside the branch so that the thread lives through the run; it stays empty
        // when nothing is to fail.
        std::jthread arm;
        if (failing) {
            // The first batch's barrier makes two syncs; the next one (the second batch's) fails.
            const std::size_t base = quillmere_testing::syncs_returned();
            arm = std::jthread([base](std::stop_token stop) {
                while (!stop.stop_requested() && quillmere_testing::syncs_returned() < base + 2)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // Also reached when the stop request ends the wait, which leaves a failure armed
                // after the run is over.
                quillmere_testing::fail_next_syncs(1, EIO);
            });
        }
        const auto results = fx.run();
        // Assigning an empty thread asks the old one to stop and joins it. Only then can the
        // failure be disarmed without being armed again.
        arm = {};
        // A failure not yet used up would otherwise hit a sync of the next round.
        quillmere_testing::fail_next_syncs(0, 0);
        const auto [broken, tried] = broken_versions(fx, root);
        std::printf("round=%d completed=%zu sealed_again=%zu completed_not_restoring=%zu of %zu\n", round,
                    completed_files(results), CountingStorage::sealed_again(), broken, tried);
    }
    // The exit code does not depend on the counts; the printed figures are the result.
    return 0;
}

// The first run meets planted objects while metadata updates fail, the second meets the same
// contents with updates working again. Both runs share one fixture, so the second builds on what
// the first left behind.
int probe_fixup(int rounds) {
    for (int round = 0; round < rounds; ++round) {
        quillmere_testing::BackupFixture fx;
        fx.service.with_state([](quillmere_testing::FakeServiceState& s) { return s.log_calls = false; });
        std::vector<Bytes> contents;
        for (int i = 0; i < 50; ++i) {
            contents.push_back(
                quillmere_testing::noise_bytes(3000, static_cast<std::uint32_t>(round * 100 + i)));
            fx.write(fmt::format("f{:02}", i), contents.back());
            // The hash is taken over the whole file, so the key fits as long as the 3,000 bytes
            // are one chunk. The planted object is three bytes and no sealed chunk: a version
            // completed on its mere presence will not restore.
            quillmere_core::model::Chunk c;
            EVP_Digest(contents.back().data(), contents.back().size(), c.hash.data(), nullptr, EVP_sha256(),
                       nullptr);
            (void)fx.storage.put(ports::ObjectKey(fx.user_id.to_string() + "/" + c.hash_string()), {1, 2, 3});
        }
        // Stays in force for the whole first run, until the faults are cleared below.
        fx.service.fail_always("chunk.update_storage_meta", quillmere_testing::transport_failure());
        const auto first = fx.run();
        fx.service.with_state([](quillmere_testing::FakeServiceState& s) {
            s.always_faults.clear();
            return 0;
        });
        // Same bytes under new names, so the second run has new files made of chunks the first has
        // already dealt with.
        for (int i = 0; i < 50; ++i)
            fx.write(fmt::format("g{:02}", i), contents[static_cast<std::size_t>(i)]);
        const auto second = fx.run();
        // No root here: the planted objects are in the fixture's own storage.
        const auto [broken, tried] = broken_versions(fx, std::nullopt);
        std::printf("round=%d first_completed=%zu second_completed=%zu completed_not_restoring=%zu of %zu\n",
                    round, completed_files(first), completed_files(second), broken, tried);
    }
    return 0;
}

// The two writers' shared account and storage.
struct Account {
    std::string url, email = "probe@example.com", password = "probe password";
    std::string dek_hex;
    // Set for an S3 run only; a writer receives "-" in its place when it is empty.
    std::optional<std::string> s3_endpoint;
};

// Opens an environment on its own index file and logs in. A null result means the login was
// refused, which both callers turn into exit code 3.
std::unique_ptr<quillmere_core::app_env::AppEnv> signed_in(const Account& account, const fs::path& index) {
    auto env = std::make_unique<quillmere_core::app_env::AppEnv>(
        *foundation::url::Url::parse(account.url),
        std::make_shared<quillmere_core::adapters::SqliteLocalIndex>(
            quillmere_core::adapters::SqliteLocalIndex::open(index).value()));
    env->storage_options.s3_endpoint = account.s3_endpoint;
    if (!env->user_api.login({account.email, account.password})) return nullptr;
    return env;
}

// One writer process: backs up its configuration once; prints the files completed.
int writer(const std::vector<std::string>& args) {
    // The order is service address, key in hex, device, configuration, endpoint or "-", index
    // path, and must match the execl call in probe_writers. Email and password are not passed, so
    // they must equal the ones used there to create the account.
    Account account{args[0], "probe@example.com", "probe password", args[1], std::nullopt};
    if (args[4] != "-") account.s3_endpoint = args[4];
    const auto raw = foundation::encoding::hex_decode(account.dek_hex).value();
    // Checked first because a span of fixed extent 32 may be built only over exactly 32 bytes.
    if (raw.size() != 32) return 3;
    const quillmere_core::domain::Dek dek(std::span<const std::uint8_t, 32>(raw.data(), 32));
    const auto keys = quillmere_core::domain::DerivedKeys::derive(dek).value();
    auto env = signed_in(account, args[5]);
    if (!env) return 3;
    const auto device = foundation::Uuid::parse(args[2]).value();
    const auto config = foundation::Uuid::parse(args[3]).value();
    // Both start together: the parent lets them go by closing the pipe on stdin.
    char c;
    (void)::read(0, &c, 1);
    // Login and key derivation are done before the wait, so the two processes differ less in when
    // their backups begin.
    auto results = backup::start_backup(env->clone_env(), foundation::SecretArray<32>(dek.bytes()), keys,
                                        device, config);
    std::size_t completed = 0;
    // The loop ends when the channel has no more results, which keeps the process alive until the
    // backup is over.
    while (auto result = results.recv()) {
        if (std::holds_alternative<api_types::backup::FileCompleted>(*result)) ++completed;
        // A failed file is no loss (its version stays unfinished and the next run retries it), but
        // its reason says which race it met.
        if (const auto* failed = std::get_if<api_types::backup::FileFailed>(&*result))
            std::fprintf(stderr, "writer %s: file failed: %s\n", args[2].c_str(), failed->reason.c_str());
        if (const auto* failed = std::get_if<api_types::backup::Failed>(&*result))
            std::fprintf(stderr, "writer %s: run failed: %s\n", args[2].c_str(), failed->reason.c_str());
    }
    // The parent reads this one number from the pipe, so the messages above go to stderr.
    std::printf("%zu\n", completed);
    return 0;
}

// Sets up one service, account and storage, then in each round prepares two folders of equal
// content, lets two processes back them up together and restores the outcome. `self` must be a
// path execl can open, as it does not search PATH.
int probe_writers(const char* self, int rounds, int files,
                  std::optional<std::pair<std::string, std::string>> s3) {
    namespace tasks = quillmere_core::applications::config::tasks;
    quillmere_testing::ServiceStandin standin;
    quillmere_testing::TempDir state;
    Account account{standin.url(), "probe@example.com", "probe password", {}, std::nullopt};
    const auto dek = quillmere_core::domain::Dek::generate().value();
    account.dek_hex = foundation::encoding::hex_encode(dek.bytes());
    const auto keys = quillmere_core::domain::DerivedKeys::derive(dek).value();
    const foundation::SecretArray<32> key(dek.bytes());
    {
        // An environment just for the sign-up, with its own index; it is gone before the account
        // logs in.
        quillmere_core::app_env::AppEnv first(
            *foundation::url::Url::parse(account.url),
            std::make_shared<quillmere_core::adapters::SqliteLocalIndex>(
                quillmere_core::adapters::SqliteLocalIndex::open(state / "setup.db").value()));
        if (!first.user_api.create_user({"Probe", account.email, account.password})) return 3;
    }
    // Comes after the sign-up, which makes the address known to the service, and before the first
    // login.
    standin.confirm_address(account.email);
    if (s3) account.s3_endpoint = s3->first;
    auto env = signed_in(account, state / "coordinator.db");
    if (!env) return 3;
    const fs::path local_root = state / "storage";
    fs::create_directories(local_root);
    api_types::remote_storage::RemoteStorageConfig settings =
        api_types::remote_storage::LocalFilesystemConfig{local_root.string()};
    if (s3) {
        // An unset variable gives a null pointer, which must not reach std::string.
        const auto from_env = [](const char* name) {
            const char* value = std::getenv(name);
            return std::string(value ? value : "bench");
        };
        settings = api_types::remote_storage::S3Credentials{
            from_env("QM_S3_ACCESS_KEY"), from_env("QM_S3_SECRET"), "us-east-1", s3->second};
    }
    // Added once and used by both configurations of each round, so the writers meet in one
    // storage.
    auto storage = tasks::add_storage(*env, key, "probe", settings);
    if (!storage) {
        std::fprintf(stderr, "storage refused: %s\n", storage.error().to_string().c_str());
        return 3;
    }
    std::size_t total_broken = 0, total_completed = 0;
    for (int round = 0; round < rounds; ++round) {
        // One writer as the parent sees it: `release` is the write end of its stdin pipe, `out`
        // reads its stdout. Both stay unset until the process is started.
        struct Side {
            foundation::Uuid device, config;
            fs::path source;
            FILE* out = nullptr;
            int release = -1;
            pid_t pid = -1;
        };
        std::vector<Side> sides(2);
        // Both sides are fully prepared before the next loop starts a process, so neither writer
        // can run ahead while the other's files are still being generated.
        for (int w = 0; w < 2; ++w) {
            auto& side = sides[static_cast<std::size_t>(w)];
            side.source = state / fmt::format("r{}w{}", round, w);
            fs::create_directories(side.source);
            // The seed leaves out the writer, so both folders get the same 3,150,728 bytes in file
            // i. It includes the round: file 0 has seed 7 in round 0 and 100007 in round 1.
            for (int i = 0; i < files; ++i)
                quillmere_testing::write_file(
                    side.source / fmt::format("f{:04}", i),
                    quillmere_testing::noise_bytes(3 * 1024 * 1024 + 5000,
                                                   static_cast<std::uint32_t>(round * 100000 + i + 7)));
            // The machine name holds round and writer, so a round works with two devices of its
            // own.
            auto device = tasks::get_or_create_device(*env, fmt::format("probe {}", w),
                                                      fmt::format("probe-machine-{}-{}", round, w));
            if (!device) return 3;
            side.device = device->id;
            auto config = tasks::create_backup_config(
                *env, keys,
                {storage->id, fmt::format("r{}w{}", round, w), side.device, side.source.string(), {}, {}});
            if (!config) {
                std::fprintf(stderr, "config refused: %s\n", config.error().to_string().c_str());
                return 3;
            }
            side.config = config->id;
        }
        for (int w = 0; w < 2; ++w) {
            auto& side = sides[static_cast<std::size_t>(w)];
            int in[2], out[2];
            // Close-on-exec, so that a writer does not hold the other's release pipe open.
            if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return 3;
            // A separate index for each writer and round, so that one writer cannot learn of the
            // other's chunks from a local file.
            const std::string index = (state / fmt::format("r{}w{}.db", round, w)).string();
            side.pid = ::fork();
            if (side.pid == 0) {
                ::dup2(in[0], 0);
                ::dup2(out[1], 1);
                ::close(in[1]);
                ::close(out[0]);
                // Named variables, because execl takes bare pointers that must stay valid during
                // the call.
                const std::string device = side.device.to_string(), config = side.config.to_string();
                // An argument has to be some text, so "-" says that there is no endpoint.
                const std::string endpoint = account.s3_endpoint.value_or("-");
                ::execl(self, self, "writer", account.url.c_str(), account.dek_hex.c_str(), device.c_str(),
                        config.c_str(), endpoint.c_str(), index.c_str(), static_cast<char*>(nullptr));
                // Reached only if execl failed. _Exit ends the child without running the parent's
                // exit handlers or flushing its copied output buffers.
                std::_Exit(127);
            }
            ::close(in[0]);
            ::close(out[1]);
            // The parent has closed its copies of the child's ends, so reading `out` meets end of
            // file if the writer exits without printing.
            side.release = in[1];
            side.out = ::fdopen(out[0], "r");
        }
        for (auto& side : sides) ::close(side.release);  // both go at once
        std::size_t completed = 0;
        // Reading blocks until a writer prints its count or ends, so the child is reaped after
        // that. A writer that printed nothing adds 0 to the sum.
        for (auto& side : sides) {
            unsigned long n = 0;
            if (std::fscanf(side.out, "%lu", &n) == 1) completed += n;
            std::fclose(side.out);
            int status = 0;
            ::waitpid(side.pid, &status, 0);
        }
        // Every version the service holds complete, restored from the storage. A version left
        // unfinished by a failed file is no backup and is not counted.
        std::size_t broken = 0, tried = 0, unfinished = 0;
        for (auto& side : sides) {
            std::vector<restore::RestoreFileSelection> selections;
            auto page = backup::list_backed_up_files(*env, keys, side.config, std::nullopt, 1000);
            if (!page) return 3;
            for (const auto& file : page->files)
                for (const auto& v : file.versions) {
                    if (!backup::detail::is_complete(v.status)) {
                        ++unfinished;
                        continue;
                    }
                    selections.push_back(
                        {v.version_id, file.path, v.size, static_cast<std::int32_t>(v.version)});
                }
            tried += selections.size();
            // Each side restores into a new folder, as both use the same file names and one could
            // otherwise pass for the other.
            quillmere_testing::TempDir into;
            restore::RestoreRunOptions options;
            // Opened with the environment's options, so that an S3 restore reads from the same
            // endpoint. The lambda holds references, which stay valid because the results are
            // drained in this same block.
            options.make_storage = [&](const auto& s, const auto& id, bool restored) {
                return quillmere_core::adapters::storage::create_storage_port(s, id, restored,
                                                                              env->storage_options);
            };
            auto results =
                restore::start_restore(env->clone_env(), key.bytes(), side.config, selections,
                                       api_types::restore_job::CustomPath{into.path().string()},
                                       api_types::restore_job::OverwriteBehavior::Overwrite, options);
            // The values are not needed, but draining them waits for the restore to end; the files
            // can be compared only then.
            while (results.recv()) {
            }
            // The source folder still holds what was backed up, so it serves as the reference.
            for (const auto& s : selections) {
                const auto restored = into.path() / fs::relative(s.file_path, side.source);
                if (!fs::exists(restored) ||
                    quillmere_testing::read_file(restored) != quillmere_testing::read_file(s.file_path))
                    ++broken;
            }
        }
        total_broken += broken;
        total_completed += completed;
        // The first count comes from the writers' output, the next two from the service's listing,
        // so a file reported complete that the service does not hold complete shows as a
        // difference between them.
        std::printf(
            "round=%d reported_completed=%zu complete_at_service=%zu unfinished=%zu "
            "complete_not_restoring=%zu\n",
            round, completed, tried, unfinished, broken);
    }
    std::printf("total reported_completed=%zu complete_not_restoring=%zu\n", total_completed, total_broken);
    return 0;
}

}  // namespace

// Picks the probe by its first word. The exit code is 2 for wrong usage and 3 when a writer or the
// setup of its probe fails.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Done before the mode is chosen, because a writer is a newly executed program and needs the
    // log set up again.
    foundation::log::install({foundation::log::Filter(foundation::log::Level::Error)}, {});
    // Mode for the child processes of probe_writers, left out of the usage text. Seven words are
    // the mode and the six values that writer reads as 0 to 5, so it can index them without a
    // check.
    if (args.size() == 7 && args[0] == "writer") return writer({args.begin() + 1, args.end()});
    if (args.size() >= 2 && args[0] == "barrier") return probe_barrier(std::stoi(args[1]), args.size() > 2);
    if (args.size() == 2 && args[0] == "fixup") return probe_fixup(std::stoi(args[1]));
    // Endpoint and bucket come as a pair, so three or five words fit and four do not.
    if ((args.size() == 3 || args.size() == 5) && args[0] == "writers") {
        std::optional<std::pair<std::string, std::string>> s3;
        if (args.size() == 5) s3.emplace(args[3], args[4]);
        return probe_writers(argv[0], std::stoi(args[1]), std::stoi(args[2]), s3);
    }
    std::fprintf(stderr,
                 "usage: %s barrier ROUNDS [fail] | fixup ROUNDS | writers ROUNDS FILES [ENDPOINT BUCKET]\n",
                 argv[0]);
    return 2;
}
