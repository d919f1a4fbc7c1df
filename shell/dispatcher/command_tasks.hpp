#pragma once

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <string>

// Where command invocations run: each one is a task of its own, so that no command waits for another,
// two calls of one command run side by side, and the thread that delivers the web view's messages
// never blocks.
namespace shell::dispatcher {

class TaskRunner {
  public:
    virtual ~TaskRunner() = default;
    // Starts `task` and returns at once; the error says why no task could be started.
    virtual std::expected<void, std::string> start(std::string name, std::function<void()> task) = 0;
};

// One named thread per task. Destroying the runner waits for the tasks still running, so that none
// outlives the state it was given.
class ThreadTasks final : public TaskRunner {
  public:
    ThreadTasks() = default;
    ThreadTasks(const ThreadTasks&) = delete;
    ThreadTasks& operator=(const ThreadTasks&) = delete;
    ~ThreadTasks() override;

    std::expected<void, std::string> start(std::string name, std::function<void()> task) override;

    std::size_t running() const;
    void wait_idle() const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;
    std::size_t running_ = 0;
};

}  // namespace shell::dispatcher
