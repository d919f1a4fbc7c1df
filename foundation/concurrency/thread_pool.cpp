#include "foundation/concurrency/thread_pool.hpp"

#include <exception>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/log/log.hpp"

namespace foundation {

ThreadPool::ThreadPool(std::string name, std::size_t threads) {
    if (threads == 0) threads = 1;
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        auto started = spawn(name, [this, i] { work(i); });
        if (!started) {
            log::error(kTaskLogTarget, "Failed to start a pool worker",
                       {{"task", name}, {"error", started.error().message()}});
            break;
        }
        workers_.push_back(std::move(*started));
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    workers_.clear();  // joins, after the queue has run dry
    // Nothing ran the queue without workers: submit ran each task inline.
}

std::size_t ThreadPool::default_size() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

void ThreadPool::push(Task task) {
    if (workers_.empty()) {
        run(task, 0);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
}

void ThreadPool::run(Task& task, std::size_t worker) {
    try {
        task(worker);
    } catch (const std::exception& e) {
        log::error(kTaskLogTarget, "Pool task ended by an exception", {{"error", e.what()}});
    } catch (...) {
        log::error(kTaskLogTarget, "Pool task ended by an exception");
    }
}

void ThreadPool::work(std::size_t worker) {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;  // stopping, and nothing left to run
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        run(task, worker);
    }
}

}  // namespace foundation
