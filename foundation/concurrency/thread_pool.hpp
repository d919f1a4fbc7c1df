#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// A fixed set of worker threads, made once, that run queued tasks in the order they were queued.
namespace foundation {

class ThreadPool {
  public:
    // `threads` workers (at least one) named `name`, carrying the caller's log spans. A worker that
    // cannot be started leaves the pool with fewer; with none at all, `submit` runs tasks inline.
    ThreadPool(std::string name, std::size_t threads);
    // Runs every task still queued, then joins the workers.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues `task`, which is `fn()` or `fn(std::size_t worker)`; `worker` (below size()) tells tasks
    // apart that keep per-worker state. A task that throws is logged and dropped: tasks report their
    // own failures.
    template <typename F>
    void submit(F&& task) {
        if constexpr (std::is_invocable_v<std::decay_t<F>&, std::size_t>) {
            push(Task(std::forward<F>(task)));
        } else {
            push(Task([fn = std::forward<F>(task)](std::size_t) mutable { fn(); }));
        }
    }

    std::size_t size() const { return workers_.empty() ? 1 : workers_.size(); }

    // The default number of workers: the machine's cores (at least one).
    static std::size_t default_size();

  private:
    using Task = std::move_only_function<void(std::size_t)>;
    void push(Task task);
    void work(std::size_t worker);
    static void run(Task& task, std::size_t worker);

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::vector<std::jthread> workers_;  // last: started once the members above exist
};

}  // namespace foundation
