/*
 * Exercises the stoppable sleeps and the wait on a condition, a deadline and a stop request,
 * letting each event come first in turn. Waits meant to be cut short get an hour's deadline, so
 * finishing within the 10-second bound shows that the event ended them, not the clock.
 */
#include "foundation/concurrency/stop_wait.hpp"

#include <future>

#include <gtest/gtest.h>

namespace foundation {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SleepUntil, RunsToTheDeadlineWithoutAStop) {
    std::stop_source stop;
    const auto deadline = Clock::now() + 30ms;
    EXPECT_FALSE(sleep_until(deadline, stop.get_token()));
    EXPECT_GE(Clock::now(), deadline);
    // An empty token takes the plain thread sleep, whereas the token above goes through the
    // condition variable.
    EXPECT_FALSE(sleep_for(1ms, std::stop_token{}));  // a token that can never stop
}

TEST(SleepUntil, StopEndsTheSleepEarly) {
    std::stop_source stop;
    auto sleeper = std::async(std::launch::async, [&] { return sleep_for(1h, stop.get_token()); });
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
    ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(sleeper.get());
    EXPECT_TRUE(sleep_for(1h, stop.get_token()));  // already requested: returns at once
}

TEST(WaitForStopOr, ReturnsOnTheFirstOfPredicateStopAndDeadline) {
    std::mutex mutex;
    std::condition_variable_any cv;
    // Shared by the three blocks below and guarded by the mutex while a waiter runs.
    bool ready = false;

    {  // deadline
        std::stop_source stop;
        std::unique_lock lock(mutex);
        EXPECT_FALSE(
            wait_for_stop_or(cv, lock, Clock::now() + 10ms, stop.get_token(), [&] { return ready; }));
    }
    {  // predicate
        std::stop_source stop;
        auto waiter = std::async(std::launch::async, [&] {
            std::unique_lock lock(mutex);
            return wait_for_stop_or(cv, lock, Clock::now() + 1h, stop.get_token(), [&] { return ready; });
        });
        std::this_thread::sleep_for(20ms);
        {
            // Changing the flag under the lock keeps it from slipping in between the waiter's
            // check and its sleep, where the notify would be lost.
            std::lock_guard lock(mutex);
            ready = true;
        }
        cv.notify_all();
        ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(waiter.get());
        // Without this reset the stop case would return true at once. The waiter has already
        // finished, so no lock is needed.
        ready = false;
    }
    {  // stop
        std::stop_source stop;
        auto waiter = std::async(std::launch::async, [&] {
            std::unique_lock lock(mutex);
            return wait_for_stop_or(cv, lock, Clock::now() + 1h, stop.get_token(), [&] { return ready; });
        });
        std::this_thread::sleep_for(20ms);
        // No notify follows: the stop request itself wakes the wait.
        stop.request_stop();
        ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
        // The result is the predicate's value, so a stop gives the same false as a deadline.
        EXPECT_FALSE(waiter.get());
    }
}

}  // namespace
}  // namespace foundation
