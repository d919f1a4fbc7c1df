/*
 * Runs each task on a detached thread and counts the ones not yet finished. The count, guarded by
 * the mutex, is what stands in for joining: wait_idle and the destructor block until it is back at
 * zero.
 */
#include "shell/dispatcher/command_tasks.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include "foundation/concurrency/spawn.hpp"

namespace shell::dispatcher {
namespace {
constexpr std::string_view log_target = "shell::dispatcher";
}  // namespace

ThreadTasks::~ThreadTasks() {
    wait_idle();
}

std::expected<void, std::string> ThreadTasks::start(std::string name, std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        // Counted before the thread exists; counted inside it, wait_idle could see zero and let
        // the runner be destroyed under a task about to start.
        ++running_;
    }
    auto started = foundation::spawn_detached(std::move(name), [this, task = std::move(task)]() mutable {
        try {
            task();
        } catch (const std::exception& e) {
            foundation::log::error(log_target, "Command task failed", {{"error", e.what()}});
        } catch (...) {
            foundation::log::error(log_target, "Command task failed", {{"error", "unknown exception"}});
        }
        // Release what the task holds before the runner may be destroyed.
        task = nullptr;
        std::lock_guard lock(mutex_);
        --running_;
        // Notified under the lock, so a waiter in the destructor cannot go on and destroy idle_
        // during this call.
        idle_.notify_all();
    });
    if (!started) {
        std::lock_guard lock(mutex_);
        // No thread will take this count back, and without this wait_idle would never return.
        --running_;
        idle_.notify_all();
        return std::unexpected(started.error().message());
    }
    return {};
}

std::size_t ThreadTasks::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

// A task must not call this on its own runner: it is itself counted, so the count could not reach
// zero.
void ThreadTasks::wait_idle() const {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace shell::dispatcher
