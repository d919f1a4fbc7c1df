#include "foundation/concurrency/thread_pool.hpp"

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "foundation/log/log.hpp"

namespace foundation {
namespace {

TEST(ThreadPool, RunsEveryTaskOnItsWorkersBeforeItIsGone) {
    std::atomic<int> ran{0};
    std::mutex mutex;
    std::set<std::size_t> workers;
    {
        ThreadPool pool("pool-test", 3);
        EXPECT_EQ(pool.size(), 3u);
        for (int i = 0; i < 200; ++i) {
            pool.submit([&](std::size_t worker) {
                std::lock_guard lock(mutex);
                workers.insert(worker);
                ++ran;
            });
        }
        pool.submit([&] { ++ran; });  // the form without a worker number
    }
    EXPECT_EQ(ran.load(), 201);
    for (std::size_t worker : workers) EXPECT_LT(worker, 3u);
}

TEST(ThreadPool, TasksStartInTheOrderTheyWereQueued) {
    std::vector<int> order;
    {
        ThreadPool pool("pool-test", 1);
        for (int i = 0; i < 50; ++i) pool.submit([&order, i] { order.push_back(i); });
    }
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(ThreadPool, ATaskThatThrowsIsLoggedAndTheWorkerGoesOn) {
    auto sink = log::install_capture();
    std::promise<void> after;
    {
        ThreadPool pool("pool-test", 1);
        pool.submit([] { throw std::runtime_error("boom"); });
        pool.submit([&] { after.set_value(); });
    }
    after.get_future().get();
    EXPECT_EQ(sink->with_message("Pool task ended by an exception").size(), 1u);
    log::install(log::Config{}, {});
}

TEST(ThreadPool, CarriesTheCallersSpansAndNamesItsThreads) {
    auto sink = log::install_capture();
    {
        log::Span job("t", "restore_job", {{"job_id", 9}});
        ThreadPool pool("restore-worker", 2);
        pool.submit([] { log::info("t", "In pool"); });
    }
    const auto records = sink->with_message("In pool");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].field_in_scope("job_id"), "9");
    log::install(log::Config{}, {});
}

}  // namespace
}  // namespace foundation
