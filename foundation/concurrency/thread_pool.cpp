#include "foundation/concurrency/thread_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <utility>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/log/log.hpp"

namespace foundation {

namespace {

void run_guarded(ThreadPool::Task& task, const std::string& name) {
    // A throw that left the thread would end the whole program; tasks report their own failures.
    try {
        task();
    } catch (const std::exception& e) {
        log::error(kTaskLogTarget, "Task ended by an exception", {{"task", name}, {"error", e.what()}});
    } catch (...) {
        log::error(kTaskLogTarget, "Task ended by an exception", {{"task", name}});
    }
}

}  // namespace

ThreadPool::ThreadPool(std::size_t threads, std::string name) : capacity_(threads), name_(std::move(name)) {
    threads_.reserve(threads);
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
}

std::size_t ThreadPool::started() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void ThreadPool::start_thread_if_needed() {
    // While stopping, the threads there are drain the queue, and the list they are joined from stays as
    // it is.
    if (stopping_ || tasks_.size() <= idle_ || threads_.size() >= capacity_) return;
    try {
        threads_.emplace_back([this] {
            set_thread_name(name_);
            work();
        });
    } catch (const std::system_error& e) {
        // Later tasks wait for the threads there are.
        log::warn(kTaskLogTarget, "Thread pool runs with fewer threads",
                  {{"pool", name_}, {"threads", threads_.size()}, {"error", e.what()}});
        capacity_ = threads_.size();
    }
}

void ThreadPool::submit(Task task) {
    // The submitter's spans go with the task, as with a spawned task.
    Task carried = [context = log::current_context(), task = std::move(task)]() mutable {
        log::ContextScope scope(std::move(context));
        task();
    };
    {
        std::lock_guard lock(mutex_);
        if (capacity_ != 0) {
            tasks_.push_back(std::move(carried));
            start_thread_if_needed();
            if (!threads_.empty()) {
                ready_.notify_one();
                return;
            }
            // Not one thread could be made: from now on the caller runs every task.
            capacity_ = 0;
            carried = std::move(tasks_.back());
            tasks_.pop_back();
        }
    }
    run_guarded(carried, name_);
}

void ThreadPool::for_each_index(std::size_t workers, std::size_t count,
                                const std::function<void(std::size_t)>& body) {
    if (count == 0) return;
    workers = std::max<std::size_t>(1, std::min({workers, count, capacity_.load()}));
    if (capacity_ == 0 || count == 1) {
        for (std::size_t i = 0; i < count; ++i) body(i);
        return;
    }
    // The indices are taken one at a time by however many threads are free, so uneven bodies even out.
    // The first throw stops the handing out and reaches the caller once every worker has let go.
    struct Shared {
        std::atomic<std::size_t> next{0};
        std::mutex mutex;
        std::condition_variable done;
        std::size_t running = 0;
        std::exception_ptr thrown;
    } shared;
    shared.running = workers;
    for (std::size_t w = 0; w < workers; ++w) {
        submit([&shared, &body, count] {
            std::exception_ptr thrown;
            try {
                for (std::size_t i; (i = shared.next.fetch_add(1)) < count;) body(i);
            } catch (...) {
                thrown = std::current_exception();
                shared.next.store(count);
            }
            std::lock_guard lock(shared.mutex);
            if (thrown && !shared.thrown) shared.thrown = std::move(thrown);
            if (--shared.running == 0) shared.done.notify_one();
        });
    }
    std::unique_lock lock(shared.mutex);
    shared.done.wait(lock, [&] { return shared.running == 0; });
    if (shared.thrown) std::rethrow_exception(shared.thrown);
}

void ThreadPool::work() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            --idle_;
            if (tasks_.empty()) return;  // stopping, and nothing left to run
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        run_guarded(task, name_);
    }
}

std::size_t ThreadPool::default_parallelism() {
    // The cores this process may run on (taskset, a container's cpuset), not all the machine has: a
    // thread per core it cannot use only holds another chunk's buffers and waits its turn.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

}  // namespace foundation
