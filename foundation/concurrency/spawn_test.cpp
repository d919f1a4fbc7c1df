/*
 * Checks that spawned threads carry a name, the caller's log spans and a stop token, and that an
 * exception ends the task but not the process. Results come back through promises, an atomic or a
 * capturing log sink. Tests that install the sink put a plain log configuration back at their end.
 */
#include "foundation/concurrency/spawn.hpp"

#include <future>
#include <new>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/concurrency/stop_wait.hpp"

namespace foundation {
namespace {

using namespace std::chrono_literals;

TEST(Spawn, NamesTheThreadAndCarriesTheSpans) {
    auto sink = log::install_capture();
    std::promise<std::string> name;
    {
        // The span must be open before spawn, which takes the log context on the calling thread
        // and not in the new one.
        log::Span job("t", "backup_job", {{"job_id", 4}});
        auto task = spawn("backup-scheduler-worker", [&] {
            name.set_value(thread_name());
            log::info("t", "In task");
        });
        ASSERT_TRUE(task.has_value());
    }                                                       // joined here
    EXPECT_EQ(name.get_future().get(), "backup-schedule");  // cut to the kernel's 15 bytes
    const auto records = sink->with_message("In task");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].field_in_scope("job_id"), "4");
    log::install(log::Config{}, {});
}

TEST(Spawn, JoiningTaskGetsAStopToken) {
    std::atomic<bool> cancelled{false};
    // sleep_for returns true when stop was requested, so the flag proves that the jthread's own
    // token reached the callable. A request made before the sleep begins counts too.
    auto task = spawn("ticker", [&](std::stop_token stop) { cancelled = sleep_for(1h, stop); });
    ASSERT_TRUE(task.has_value());
    task->request_stop();
    task->join();
    EXPECT_TRUE(cancelled.load());
}

TEST(Spawn, DetachedTaskRunsNamedWithTheGivenToken) {
    std::stop_source stop;
    std::promise<std::pair<std::string, bool>> seen;
    ASSERT_TRUE(spawn_detached(
                    "uploader",
                    [&](std::stop_token token) {
                        seen.set_value({thread_name(), sleep_for(1h, token)});
                    },
                    stop.get_token())
                    .has_value());
    // May run before the thread has started; the token remembers the request, so the order does
    // not matter.
    stop.request_stop();
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), std::pair(std::string("uploader"), true));
}

TEST(Spawn, AThrowingTaskIsLoggedAndTheProgramGoesOn) {
    auto sink = log::install_capture();
    {
        // bad_alloc takes the std::exception handler, while the int thrown below falls to the
        // catch-all. Leaving the block joins this task, so its record comes first.
        auto task = spawn("thrower", [] { throw std::bad_alloc(); });
        ASSERT_TRUE(task.has_value());
    }
    std::promise<void> done;
    ASSERT_TRUE(spawn_detached("thrower-2", [&] {
                    done.set_value();
                    throw 7;
                }).has_value());
    done.get_future().wait();
    // The promise is set before the throw, so the log record may come later, and a detached thread
    // cannot be joined. Polling gives it up to 500 × 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && sink->with_message("Task ended by an exception").size() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    const auto records = sink->with_message("Task ended by an exception");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, log::Level::Error);
    log::install(log::Config{}, {});
}

}  // namespace
}  // namespace foundation
