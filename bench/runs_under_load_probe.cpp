// Probes of runs that end half-way under load. Counts, not times: each prints what it saw.
//
//   runs_under_load_probe refresh ROUNDS
//       128 authenticated calls at once meet an access token about to expire (by the client's clock),
//       then 128 meet one the service refuses (401), against the service stand-in, which rotates refresh
//       tokens. Prints the refreshes sent and the calls that failed.
//   runs_under_load_probe descriptors FILES ROUNDS [LIMIT]
//       FILES files in as many folders, backed up, then restored whole from a source that answers each
//       read in 5-120 ms, with 128 reader threads and 128 service calls in flight, under a descriptor
//       limit of LIMIT (default 1,024; soft and hard). Prints each restore's outcome and the files
//       missing after it. Run it from a build without -fsanitize=vptr (a release build): whenever its
//       cache misses, that check writes the vtable into a pipe to learn whether it can be read, and
//       once no descriptor is left it reports "invalid vptr" on sound objects, even on libstdc++'s own
//       error categories.
//   runs_under_load_probe throws ROUNDS
//       A body that throws: in ThreadPool::for_each_index; while a backup builds its storage (its own
//       thread); in a file's storage write (the call threads); while a restore builds its storage. Prints
//       each run's last result, or "hung" when it has not ended within 20 s.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "core/adapters/api/http_api_with_auth.hpp"
#include "core/applications/backup/backup_job.hpp"
#include "core/applications/restore/restore_run.hpp"
#include "foundation/concurrency/thread_pool.hpp"
#include "foundation/json/codec.hpp"
#include "foundation/log/log.hpp"
#include "testing/backup_fixture.hpp"
#include "testing/fixtures.hpp"
#include "testing/service_standin_launcher.hpp"

namespace {

namespace fs = std::filesystem;
namespace rr = api_types::restore;
namespace rj = api_types::restore_job;
using quillmere_core::adapters::api::HttpApi;
using quillmere_core::adapters::api::HttpApiOptions;

struct Whoami {
    std::string user_id;
    std::string email;
};
QM_JSON_RECORD(Whoami, QM_FIELD(user_id), QM_FIELD(email))

std::uint64_t real_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

void refresh_probe(int rounds) {
    constexpr std::size_t kCalls = 128;
    const quillmere_testing::ServiceStandin standin;
    for (int round = 0; round < rounds; ++round) {
        for (const bool service_expires : {false, true}) {
            standin.reset();
            const std::uint64_t now = real_now();
            const HttpApi api(*foundation::url::Url::parse(standin.url()), HttpApiOptions{});
            standin.set_token_exp(static_cast<std::int64_t>(now) + (service_expires ? 3600 : 30));
            httplib::Client raw("127.0.0.1", standin.port());
            const std::string email = "ada@example.test";
            raw.Post("/auth/signup",
                     R"({"name":"Ada","email":")" + email + R"(","password":"correct horse battery staple"})",
                     "application/json");
            standin.confirm_address(email);
            if (!api.login({email, "correct horse battery staple"})) {
                std::puts("sign-in failed");
                std::exit(1);
            }
            standin.set_token_exp(std::nullopt);
            if (service_expires) standin.expire_tokens();
            standin.control("requests");
            std::atomic<std::size_t> failed{0};
            std::string reason;
            std::mutex reason_mutex;
            {
                std::vector<std::jthread> callers;
                for (std::size_t i = 0; i < kCalls; ++i) {
                    callers.emplace_back([&] {
                        auto r = api.send_with_auth<Whoami>(
                            HttpApi::get_request(*api.get_url("api/standin/whoami")));
                        if (r) return;
                        ++failed;
                        std::lock_guard lock(reason_mutex);
                        reason = r.error().to_string();
                    });
                }
            }
            fmt::print("refresh round {} {}: {} calls, {} refreshes sent, {} failed{}\n", round,
                       service_expires ? "401 from the service" : "expiring by the client's clock", kCalls,
                       standin.requests_to("auth/refresh").size(), failed.load(),
                       reason.empty() ? "" : " (\"" + reason + "\")");
        }
    }
}

// A far source over the fixture's store: each read holds a descriptor (its connection) and answers after
// 5-120 ms; reads run many at once.
class FarStorage final : public quillmere_core::ports::StoragePort {
  public:
    explicit FarStorage(quillmere_core::ports::BoxedStoragePort near) : near_(std::move(near)) {}
    using Bytes = std::vector<std::uint8_t>;
    using Key = quillmere_core::ports::ObjectKey;
    quillmere_core::Result<void> put(const Key& key, Bytes data) override {
        return near_->put(key, std::move(data));
    }
    quillmere_core::Result<Bytes> get(const Key& key) override {
        thread_local std::minstd_rand random(std::hash<std::thread::id>{}(std::this_thread::get_id()));
        const int connection = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (connection < 0)
            return quillmere_core::fail(
                quillmere_core::AppError::from_io(std::error_code(errno, std::system_category())));
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 116));
        auto got = near_->get(key);
        ::close(connection);
        return got;
    }
    quillmere_core::Result<void> delete_(const Key& key) override { return near_->delete_(key); }
    quillmere_core::Result<std::vector<Key>> list(const Key& prefix) override { return near_->list(prefix); }
    quillmere_core::Result<bool> exists(const Key& key) override { return near_->exists(key); }
    bool concurrent() const override { return true; }

  private:
    quillmere_core::ports::BoxedStoragePort near_;
};

void descriptors_probe(std::size_t files, int rounds, rlim_t most) {
    quillmere_testing::BackupFixture fx;
    for (std::size_t i = 0; i < files; ++i)
        fx.write(fmt::format("d{:05}/f.txt", i), quillmere_testing::noise_bytes(64, i + 1));
    fx.env.service_calls_in_flight = 128;
    const auto backed_up = fx.run();
    const auto selections = fx.latest_versions();
    fmt::print("backed up {} of {} files\n", selections.size(), files);
#if defined(__SANITIZE_ADDRESS__)
    std::fputs(
        "note: a sanitized build reports \"invalid vptr\" on sound objects once no descriptor is "
        "left; such a report here is not the restore's\n",
        stderr);
#endif
    rlimit limit{most, most};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::perror("setrlimit");
    fx.restore_env.service_calls_in_flight = 128;
    quillmere_core::applications::restore::RestoreRunOptions options;
    options.concurrency = 128;  // the fixture's settings name a local folder; the reads here are far
    options.make_storage = [store = fx.storage](const auto&, const auto&, bool) {
        return quillmere_core::Result<quillmere_core::ports::BoxedStoragePort>(
            std::make_unique<FarStorage>(store.boxed()));
    };
    for (int round = 0; round < rounds; ++round) {
        const fs::path into = fx.tmp / fmt::format("restored-{}", round);
        fs::create_directories(into);
        const auto results =
            fx.restore(selections, rj::CustomPath{into.string()}, rj::OverwriteBehavior::Overwrite, options);
        std::size_t missing = 0;
        for (const auto& s : selections) {
            const fs::path rel = fs::path(s.file_path).lexically_relative(fx.source);
            if (!fs::exists(into / rel)) ++missing;
        }
        std::string outcome = "no outcome";
        if (const auto* done = std::get_if<rr::Completed>(&results.back()))
            outcome = fmt::format("Completed ({} files)", done->total_files);
        if (const auto* failed = std::get_if<rr::Failed>(&results.back()))
            outcome = fmt::format("Failed \"{}\"", failed->reason);
        fmt::print("restore round {}: {}; {} of {} files missing\n", round, outcome, missing,
                   selections.size());
        fs::remove_all(into);
    }
}

template <class F>
std::string within(F body) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto answer = done->get_future();
    std::thread([done, body = std::move(body)]() mutable {
        try {
            done->set_value(body());
        } catch (const std::exception& e) {
            done->set_value(std::string("threw to the caller: ") + e.what());
        }
    }).detach();
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "hung";
    return answer.get();
}

void throws_probe(int rounds) {
    for (int round = 0; round < rounds; ++round) {
        fmt::print("throws round {}\n", round);
        fmt::print("  for_each_index, body throws at 3 of 8: {}\n", within([] {
                       foundation::ThreadPool pool(4, "probe");
                       pool.for_each_index(8, [](std::size_t i) {
                           if (i == 3) throw std::runtime_error("thrown by the probe");
                       });
                       return std::string("returned");
                   }));
        auto backup_case = [](bool on_call_thread) {
            return within([on_call_thread] {
                // Kept alive beyond a hung run.
                auto fx = std::make_shared<quillmere_testing::BackupFixture>();
                fx->write("x", quillmere_testing::noise_bytes(10, 1));
                fx->write("y", quillmere_testing::noise_bytes(10, 2));
                if (on_call_thread) {
                    fx->storage.on_call(quillmere_testing::StorageOp::Put,
                                        [](std::size_t) { throw std::runtime_error("thrown by the probe"); });
                } else {
                    fx->env.factory =
                        [](const auto&,
                           const auto&) -> quillmere_core::Result<quillmere_core::ports::BoxedStoragePort> {
                        throw std::runtime_error("thrown by the probe");
                    };
                }
                const auto results = fx->run();
                if (results.empty()) return std::string("channel closed with nothing");
                const std::string last = quillmere_testing::result_name(results.back());
                const bool outcome = last == "Completed" || last == "Failed" || last == "CleanupCompleted";
                return fmt::format("last result {}{}", last, outcome ? "" : " (no outcome)");
            });
        };
        fmt::print("  backup, storage built throws (run's thread): {}\n", backup_case(false));
        fmt::print("  backup, storage write throws (call threads): {}\n", backup_case(true));
        fmt::print("  restore, storage built throws (run's thread): {}\n", within([] {
                       auto fx = std::make_shared<quillmere_testing::BackupFixture>();
                       fx->write("x", quillmere_testing::noise_bytes(10, 1));
                       fx->run();
                       quillmere_core::applications::restore::RestoreRunOptions options;
                       options.make_storage =
                           [](const auto&, const auto&,
                              bool) -> quillmere_core::Result<quillmere_core::ports::BoxedStoragePort> {
                           throw std::runtime_error("thrown by the probe");
                       };
                       const auto into = fx->tmp / "restored";
                       fs::create_directories(into);
                       const auto results = fx->restore(fx->latest_versions(), rj::CustomPath{into.string()},
                                                        rj::OverwriteBehavior::Overwrite, options);
                       if (results.empty()) return std::string("channel closed with nothing");
                       if (const auto* failed = std::get_if<rr::Failed>(&results.back()))
                           return "Failed \"" + failed->reason + "\"";
                       if (std::holds_alternative<rr::Completed>(results.back()))
                           return std::string("Completed");
                       return std::string("channel closed without an outcome");
                   }));
    }
}

}  // namespace

int main(int argc, char** argv) {
    foundation::log::install({foundation::log::Filter(foundation::log::Level::Error)}, {});
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "refresh") {
        refresh_probe(argc > 2 ? std::atoi(argv[2]) : 3);
    } else if (what == "descriptors") {
        descriptors_probe(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000,
                          argc > 3 ? std::atoi(argv[3]) : 3,
                          argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1024);
    } else if (what == "throws") {
        throws_probe(argc > 2 ? std::atoi(argv[2]) : 1);
    } else {
        std::fputs("usage: runs_under_load_probe refresh|descriptors|throws ...\n", stderr);
        return 2;
    }
    std::fflush(stdout);
    ::_exit(0);  // a hung run's threads are left as they are
}
