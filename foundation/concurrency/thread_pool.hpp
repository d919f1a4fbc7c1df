#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Up to a fixed number of named threads, running submitted tasks in submission order. A thread is made
// when a task would otherwise wait with none free, and kept until the pool ends: a pool sized for a far
// service costs only the threads its load needs. Tasks carry the submitter's log spans. A task that
// throws is logged and the thread goes on.
namespace foundation {

class ThreadPool {
  public:
    using Task = std::move_only_function<void()>;

    // Up to `threads` threads. Threads that cannot be made are done without; with none at all,
    // `submit` runs each task on the caller.
    ThreadPool(std::size_t threads, std::string name);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    // Runs every task still queued, then joins the threads.
    ~ThreadPool();

    void submit(Task task);
    // The most threads the pool runs at once.
    std::size_t size() const { return capacity_.load(); }
    // The threads made so far.
    std::size_t started() const;

    // Calls `body(i)` for every i below `count` on the pool's threads, and returns once all are done.
    // The first exception a body throws is rethrown here, after the bodies under way have ended; the
    // indices not yet begun are left out. Not for tasks of this pool itself: those would wait for
    // themselves.
    void for_each_index(std::size_t count, const std::function<void(std::size_t)>& body) {
        for_each_index(count, count, body);
    }
    // The same on no more than `workers` threads at once.
    void for_each_index(std::size_t workers, std::size_t count, const std::function<void(std::size_t)>& body);

    // The count of cores this process may run on, at least 1.
    static std::size_t default_parallelism();

  private:
    void work();
    // With the lock held: makes a thread when the queue holds more tasks than free threads.
    void start_thread_if_needed();

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::atomic<std::size_t> capacity_;
    std::size_t idle_ = 0;  // threads waiting for a task
    std::string name_;
    std::vector<std::thread> threads_;
};

}  // namespace foundation
