#pragma once

#include <stop_token>
#include <thread>
#include <utility>

#include "core/applications/backup/scheduler.hpp"
#include "foundation/concurrency/watch.hpp"

namespace shell::state {

// The thread of a spawned loop. Its owner may wait for its end; released without that, the thread is
// detached, never stopped.
class JoinHandle {
  public:
    JoinHandle() = default;
    explicit JoinHandle(std::jthread thread) : thread_(std::move(thread)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&& other) noexcept {
        if (this != &other) {
            release();
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    ~JoinHandle() { release(); }

    // Waits for the thread to end; at once when there is none.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    // A jthread would ask its thread to stop and wait for it; detaching does neither.
    void release() {
        if (thread_.joinable()) thread_.detach();
    }
    std::jthread thread_;
};

// One running auto-backup scheduler. Releasing it without the scheduler stop closes the configuration
// channel, lets go of the token without cancelling and detaches the loop.
struct SchedulerHandle {
    foundation::WatchSender<quillmere_core::applications::backup::SchedulerConfig> config_tx;
    std::stop_source cancel_token;
    JoinHandle task;
};

}  // namespace shell::state
