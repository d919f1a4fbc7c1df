/*
 * Checks a thread pool from outside, through its public calls: which threads run the tasks, how
 * many run at once, what a throw does, and how indexed loops end. Tasks report through atomics,
 * locked sets or a promise, and the tests read these once the pool's destructor, a polled counter
 * or the return of the call shows that the work is done. The loop tests repeat with no thread, one
 * and four, because a pool without threads takes a different path and runs the work on the caller.
 */
#include "foundation/concurrency/thread_pool.hpp"

#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/concurrency/spawn.hpp"

namespace foundation {
namespace {

TEST(ThreadPool, RunsEveryTaskOnItsOwnNamedThreadsAndFinishesTheQueueBeforeJoining) {
    std::atomic<int> ran{0};
    std::mutex mutex;
    std::set<std::thread::id> ids;
    std::set<std::string> names;
    {
        // The inner block is what ends the pool: its destructor runs what is still queued and
        // joins the threads. After the closing brace no task is left, so `ids` and `names` can be
        // read without the lock.
        ThreadPool pool(3, "qm-test-pool");
        EXPECT_EQ(pool.size(), 3u);
        for (int i = 0; i < 200; ++i) {
            pool.submit([&] {
                std::lock_guard lock(mutex);
                ids.insert(std::this_thread::get_id());
                names.insert(thread_name());
                ++ran;
            });
        }
    }
    EXPECT_EQ(ran.load(), 200);
    // An upper bound and not an equality, since a thread is made only when a task would otherwise
    // wait. Tasks this short may be served by one or two threads.
    EXPECT_LE(ids.size(), 3u);
    EXPECT_FALSE(ids.contains(std::this_thread::get_id()));
    EXPECT_EQ(names, std::set<std::string>{"qm-test-pool"});
}

TEST(ThreadPool, TasksRunAtOnceUpToTheThreadCount) {
    ThreadPool pool(4, "qm-test-pool");
    std::atomic<int> running{0}, peak{0};
    std::atomic<int> done{0};
    for (int i = 0; i < 8; ++i) {
        pool.submit([&] {
            const int now = ++running;
            int seen = peak.load();
            // Raises `peak` to `now` unless another task has already stored more. A failed
            // exchange reloads `seen`, so with `now` 3 and `seen` 1, a rival storing 4 makes the
            // next comparison fail and the loop ends with 4 kept.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            // Holds the task open long enough for others to overlap with it; without the pause one
            // thread could finish all eight in turn and the peak would stay at 1.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            --running;
            ++done;
        });
    }
    while (done.load() < 8) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // How many tasks overlap depends on the scheduler, so the test asks for some overlap and for
    // no more than the bound of 4.
    EXPECT_GT(peak.load(), 1);
    EXPECT_LE(peak.load(), 4);
}

// Threads are made as the load needs them, and then as many run at once as the tasks need, up to the
// bound: here eight tasks that each wait until all eight have started.
TEST(ThreadPool, MakesThreadsOnlyAsTasksNeedThemUpToTheBound) {
    ThreadPool pool(8, "qm-test-pool");
    EXPECT_EQ(pool.started(), 0u);
    std::promise<void> ran;
    pool.submit([&] { ran.set_value(); });
    // The first task has surely run by now, so its thread exists, and with no other task submitted
    // the count must be exactly 1.
    ran.get_future().wait();
    EXPECT_EQ(pool.started(), 1u);

    std::mutex mutex;
    std::condition_variable all_in;
    int arrived = 0;
    std::atomic<int> done{0};
    for (int i = 0; i < 8; ++i) {
        pool.submit([&] {
            std::unique_lock lock(mutex);
            // `arrived` is guarded by `mutex`. The eighth task wakes the other seven and passes
            // its own wait at once, as the condition already holds. With seven threads the eighth
            // task would never start and none could go on, so finishing proves that eight ran
            // together.
            if (++arrived == 8) all_in.notify_all();
            all_in.wait(lock, [&] { return arrived == 8; });
            ++done;
        });
    }
    while (done.load() < 8) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(pool.started(), 8u);
    EXPECT_EQ(pool.size(), 8u);
}

TEST(ThreadPool, AThrowingTaskDoesNotEndItsThread) {
    std::atomic<int> ran{0};
    {
        // One thread must serve both tasks, so the second can run only if the pool caught the
        // first one's exception. An exception that leaves a std::thread's function ends the whole
        // process through std::terminate.
        ThreadPool pool(1, "qm-test-pool");
        pool.submit([] { throw std::runtime_error("boom"); });
        pool.submit([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 1);
}

TEST(ThreadPool, WithoutThreadsTasksRunOnTheCaller) {
    ThreadPool pool(0, "qm-test-pool");
    EXPECT_EQ(pool.size(), 0u);
    std::thread::id where;
    // `where` needs no lock: with no threads, `submit` runs the task on this thread before it
    // returns.
    pool.submit([&] { where = std::this_thread::get_id(); });
    EXPECT_EQ(where, std::this_thread::get_id());
    EXPECT_GE(ThreadPool::default_parallelism(), 1u);
}

// A process held to some of the machine's cores (taskset, a container) makes a thread for each core it
// may use, not for each the machine has. Checked on a thread of its own, whose cores are narrowed.
TEST(ThreadPool, DefaultParallelismIsTheCoresThisProcessMayRunOn) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    std::vector<int> cores;
    // Gathers the core numbers themselves, as the allowed set may have gaps: a process held to
    // cores 2 and 5 gives {2, 5}, and the narrowing below must pick from those.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cores.push_back(cpu);
    ASSERT_FALSE(cores.empty());
    EXPECT_EQ(ThreadPool::default_parallelism(), cores.size());
    for (const std::size_t keep : {std::size_t{1}, std::size_t{2}}) {
        if (keep > cores.size()) continue;
        std::size_t seen = 0;
        // On Linux an affinity call with pid 0 applies to the calling thread, so the test's own
        // thread keeps its cores. If the narrowing fails, `seen` stays 0 and the check after the
        // join reports it.
        std::thread narrowed([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (std::size_t i = 0; i < keep; ++i) CPU_SET(cores[i], &some);
            if (::sched_setaffinity(0, sizeof(some), &some) == 0) seen = ThreadPool::default_parallelism();
        });
        narrowed.join();
        EXPECT_EQ(seen, keep);
    }
}

TEST(ThreadPool, ForEachIndexCallsEveryIndexOnceAndReturnsWhenAllAreDone) {
    for (const std::size_t threads : {0u, 1u, 4u}) {
        SCOPED_TRACE(threads);
        ThreadPool pool(threads, "qm-test-pool");
        // Sized once at construction, because atomics can be neither copied nor moved; each starts
        // at 0.
        std::vector<std::atomic<int>> calls(1000);
        std::atomic<std::size_t> finished{0};
        pool.for_each_index(calls.size(), [&](std::size_t i) {
            // Eleven of the 1000 indices sleep (0, 97, up to 970), so threads drift apart and a
            // return before the slow ones end would show in `finished`.
            if (i % 97 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // uneven work
            ++calls[i];
            ++finished;
        });
        EXPECT_EQ(finished.load(), calls.size());
        for (const auto& c : calls) ASSERT_EQ(c.load(), 1);
        // An empty range must return without calling the body.
        pool.for_each_index(0, [](std::size_t) { FAIL(); });
    }
}

TEST(ThreadPool, ForEachIndexHandsABodysThrowToTheCallerOnceTheOthersEnd) {
    for (const std::size_t threads : {0u, 1u, 4u}) {
        SCOPED_TRACE(threads);
        ThreadPool pool(threads, "qm-test-pool");
        std::atomic<std::size_t> running{0};
        std::atomic<std::size_t> most_running{0};
        try {
            pool.for_each_index(100, [&](std::size_t i) {
                ++running;
                if (i == 3) {
                    // Index 3 takes itself out of the count before it throws; otherwise it would
                    // be counted as running for good.
                    --running;
                    throw std::runtime_error("body 3");
                }
                --running;
            });
            ADD_FAILURE() << "no throw reached the caller";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "body 3");
            // A snapshot taken as soon as the exception arrives, not a maximum. A body still under
            // way would leave it above 0.
            most_running = running.load();
        }
        // No body was still running when the throw arrived, and the pool goes on working.
        EXPECT_EQ(most_running.load(), 0u);
        std::atomic<int> after{0};
        // Ten calls out of ten show that the earlier failure left nothing behind that cuts a later
        // loop short.
        pool.for_each_index(10, [&](std::size_t) { ++after; });
        EXPECT_EQ(after.load(), 10);
    }
}

}  // namespace
}  // namespace foundation
