#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

// "The first of several events": a condition, a deadline and a stop request, whichever comes first.
namespace foundation {

// Waits on `cv` (with `lock` held) until `pred()` holds, `stop` is requested or `deadline` passes.
// Returns pred()'s last value, as condition_variable_any::wait_until does.
template <typename Lock, typename Clock, typename Duration, typename Predicate>
bool wait_for_stop_or(std::condition_variable_any& cv, Lock& lock,
                      const std::chrono::time_point<Clock, Duration>& deadline, std::stop_token stop,
                      Predicate pred) {
    return cv.wait_until(lock, std::move(stop), deadline, std::move(pred));
}

// Sleeps until `deadline` unless `stop` is requested first. Returns true when `stop` was requested
// (a request at the deadline counts as cancelled).
template <typename Clock, typename Duration>
bool sleep_until(const std::chrono::time_point<Clock, Duration>& deadline, std::stop_token stop) {
    if (!stop.stop_possible()) {
        std::this_thread::sleep_until(deadline);
        return false;
    }
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    (void)cv.wait_until(lock, stop, deadline, [] { return false; });
    return stop.stop_requested();
}

template <typename Rep, typename Period>
bool sleep_for(const std::chrono::duration<Rep, Period>& duration, std::stop_token stop) {
    return sleep_until(std::chrono::steady_clock::now() + duration, std::move(stop));
}

}  // namespace foundation
