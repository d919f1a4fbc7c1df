#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A fixed set of named threads made once, running submitted tasks in submission order. Tasks carry the
// submitter's log spans. A task that throws is logged and the thread goes on.
namespace foundation {

class ThreadPool {
  public:
    using Task = std::move_only_function<void()>;

    // Starts up to `threads` threads (at least one asked for). Threads that cannot be made are done
    // without; with none at all, `submit` runs each task on the caller.
    ThreadPool(std::size_t threads, std::string name);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    // Runs every task still queued, then joins the threads.
    ~ThreadPool();

    void submit(Task task);
    std::size_t size() const { return threads_.size(); }

    // Calls `body(i)` for every i below `count` on the pool's threads, and returns once all are done.
    // Bodies must not throw. Not for tasks of this pool itself: those would wait for themselves.
    void for_each_index(std::size_t count, const std::function<void(std::size_t)>& body);

    // The machine's core count, at least 1.
    static std::size_t default_parallelism();

  private:
    void work();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::string name_;
    std::vector<std::thread> threads_;
};

}  // namespace foundation
