#include "shell/desktop/main_thread.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace shell::desktop {
namespace {

// Runs the default main loop's pending turns on this thread, which plays the main thread.
void run_pending() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

struct Recorder {
    std::optional<std::thread::id>* released_on;
    ~Recorder() { *released_on = std::this_thread::get_id(); }
};

// Nobody holds the loop between its turns here, as in a test that drives it step by step: work sent from
// a worker must still wait for this thread, and so must the release of an object a worker held last.
TEST(MainThread, WorkAndReleasesFromAWorkerRunOnTheLoopsThreadEvenWhenNobodyHoldsTheLoop) {
    const std::thread::id main_id = std::this_thread::get_id();
    std::optional<std::thread::id> ran_on;
    std::optional<std::thread::id> released_on;
    auto shared = make_main_thread_shared<Recorder>(&released_on);

    std::thread worker([&ran_on, held = shared]() mutable {
        on_main_thread([&ran_on] { ran_on = std::this_thread::get_id(); });
        held.reset();
    });
    shared.reset();
    worker.join();
    EXPECT_FALSE(ran_on.has_value());
    EXPECT_FALSE(released_on.has_value());

    run_pending();
    EXPECT_EQ(ran_on, main_id);
    EXPECT_EQ(released_on, main_id);
}

}  // namespace
}  // namespace shell::desktop
