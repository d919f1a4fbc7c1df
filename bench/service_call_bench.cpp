// The client's own cost of one service call: an authenticated call through the real service client
// (foundation/http over libcurl, JSON both ways, the bearer token) to the stand-in on loopback. The
// figure that counts is the CPU time of the calling thread per call; the wall time also holds the
// stand-in's share and the loopback round trip.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "core/adapters/sqlite_local_index.hpp"
#include "core/app_env/app_env.hpp"
#include "foundation/log/log.hpp"
#include "testing/fixtures.hpp"
#include "testing/service_standin_launcher.hpp"

namespace {

quillmere_testing::StandinOptions without_log() {
    quillmere_testing::StandinOptions options;
    options.request_log = false;  // the bench's calls would all be kept
    return options;
}

struct SignedIn {
    quillmere_testing::ServiceStandin standin{without_log()};
    quillmere_testing::TempDir tmp;
    std::optional<quillmere_core::app_env::AppEnv> env;

    SignedIn() {
        env.emplace(*foundation::url::Url::parse(standin.url()),
                    std::make_shared<quillmere_core::adapters::SqliteLocalIndex>(
                        quillmere_core::adapters::SqliteLocalIndex::open(tmp / "index.db").value()));
        (void)env->user_api.create_user({"Bench", "bench@example.com", "correct horse battery"});
        standin.confirm_address("bench@example.com");
        (void)env->user_api.login({"bench@example.com", "correct horse battery"});
    }
};

void BM_ServiceCallOverLoopback(benchmark::State& state) {
    foundation::log::install({foundation::log::Filter(foundation::log::Level::Error)}, {});
    SignedIn client;
    if (!client.env->remote_storage_api.list()) {
        state.SkipWithError("the stand-in did not answer");
        return;
    }
    for (auto _ : state) {
        auto listed = client.env->remote_storage_api.list();
        benchmark::DoNotOptimize(listed);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServiceCallOverLoopback)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The same calls from as many threads as a run keeps calls in flight, through one client and one
// token store: what they cost each other (locks, the shared connection cache). The stand-in is
// started from the main thread, since it stops when the thread that started it ends.
std::optional<SignedIn> shared_client;
void start_shared_client(const benchmark::State&) {
    if (shared_client) return;
    foundation::log::install({foundation::log::Filter(foundation::log::Level::Error)}, {});
    shared_client.emplace();
}
void BM_ServiceCallsFromManyThreads(benchmark::State& state) {
    for (auto _ : state) {
        auto listed = shared_client->env->remote_storage_api.list();
        if (!listed) state.SkipWithError(listed.error().debug().c_str());
        benchmark::DoNotOptimize(listed);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServiceCallsFromManyThreads)
    ->Setup(start_shared_client)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0)
    ->Threads(32)
    ->UseRealTime();

}  // namespace
