/*
 * Defines syncfs for the whole process and decides for each call whether to hold it, slow it, fail
 * it or pass it on. Tests set the shared state from their own threads while other threads sync, so
 * the counters and faults are atomics and the hold is guarded by a mutex and a condition variable.
 */
#include "testing/sync_faults.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillmere_testing {
namespace {

std::atomic<int> faults_left{0};
std::atomic<int> fault_error{0};
std::atomic<long long> fault_delay_ms{0};
std::atomic<std::size_t> calls{0};
std::atomic<std::size_t> returned{0};
std::atomic<long long> every_delay_ms{0};

struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool waiting = false;
    bool released = false;
};
Hold& hold() {
    static auto* held = new Hold;  // used by syncs during static teardown too
    return *held;
}

// True when this call was the held one.
bool wait_if_held() {
    Hold& h = hold();
    std::unique_lock lock(h.mutex);
    if (!h.armed) return false;
    // Cleared under the lock, so that of several calls arriving together only one is held.
    h.armed = false;
    h.waiting = true;
    h.changed.notify_all();
    h.changed.wait(lock, [&] { return h.released; });
    h.waiting = false;
    return true;
}

}  // namespace

void delay_syncs(std::chrono::milliseconds delay) {
    every_delay_ms = delay.count();
}

void hold_next_sync() {
    Hold& h = hold();
    std::lock_guard lock(h.mutex);
    h.armed = true;
    h.released = false;
}

void wait_for_held_sync() {
    Hold& h = hold();
    std::unique_lock lock(h.mutex);
    h.changed.wait(lock, [&] { return h.waiting; });
}

void release_held_sync() {
    Hold& h = hold();
    {
        std::lock_guard lock(h.mutex);
        h.released = true;
    }
    h.changed.notify_all();
}

void fail_next_syncs(int count, int error, std::chrono::milliseconds delay) {
    fault_error = error;
    fault_delay_ms = delay.count();
    // Stored last, so that a call which reads this count finds its error and delay already set.
    faults_left = count;
}

std::size_t syncs_called() {
    return calls.load();
}

std::size_t syncs_returned() {
    return returned.load();
}

}  // namespace quillmere_testing

extern "C" int syncfs(int fd) noexcept {
    using namespace quillmere_testing;
    ++calls;
    // The destructor counts every way out of the function, including the failures.
    struct Returned {
        ~Returned() { ++returned; }
    } counted;
    const bool held = wait_if_held();
    if (const long long ms = every_delay_ms.load(); ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // A held call starts at 0 and skips the faults. A failed exchange reloads left and tries
    // again, so with two faults armed and three calls at once, exactly two fail.
    for (int left = held ? 0 : faults_left.load(); left > 0;) {
        if (!faults_left.compare_exchange_weak(left, left - 1)) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(fault_delay_ms.load()));
        errno = fault_error.load();
        return -1;
    }
    using Sync = int (*)(int);
    // RTLD_NEXT finds the definition after this one; calling syncfs by name would come back here.
    static const auto real = reinterpret_cast<Sync>(::dlsym(RTLD_NEXT, "syncfs"));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd);
}
