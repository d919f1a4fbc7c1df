#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

// One value with a version: a single sender replaces it, any number of receivers read a copy and wait
// for a newer version. Each receiver remembers the version it has seen.
namespace foundation {

enum class WatchWait {
    Changed,     // a version newer than the one seen; it is now marked seen
    SenderGone,  // no newer version will come
    Stopped,     // the stop token was requested
    TimedOut,    // the deadline passed
};

namespace detail {
template <typename T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    mutable std::mutex mutex;
    std::condition_variable_any changed;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    std::size_t receivers = 0;
};
}  // namespace detail

template <typename T>
class WatchReceiver;
template <typename T>
class WatchSender;
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

template <typename T>
class WatchReceiver {
  public:
    // A copy starts from the same seen version as its original.
    WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) { attach(); }
    WatchReceiver& operator=(const WatchReceiver& other) {
        if (this != &other) {
            WatchReceiver copy(other);
            swap(copy);
        }
        return *this;
    }
    WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    WatchReceiver& operator=(WatchReceiver&& other) noexcept {
        if (this != &other) {
            detach();
            state_ = std::move(other.state_);
            seen_ = other.seen_;
        }
        return *this;
    }
    ~WatchReceiver() { detach(); }

    void swap(WatchReceiver& other) noexcept {
        state_.swap(other.state_);
        std::swap(seen_, other.seen_);
    }

    // A copy of the current value; does not mark it seen.
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A copy of the current value, marked seen.
    T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }

    bool sender_gone() const {
        std::lock_guard lock(state_->mutex);
        return !state_->sender_alive;
    }

    // Waits for a version newer than the one seen. An unseen version is reported even when the sender
    // is gone or `stop` is requested.
    WatchWait changed(std::stop_token stop = {}) {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, stop, [&] { return ready(); });
        return outcome(stop);
    }

    template <typename Clock, typename Duration>
    WatchWait changed_until(const std::chrono::time_point<Clock, Duration>& deadline,
                            std::stop_token stop = {}) {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_until(lock, stop, deadline, [&] { return ready(); });
        return outcome(stop);
    }

  private:
    friend class WatchSender<T>;
    friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);

    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {
        attach();
    }

    bool ready() const { return state_->version != seen_ || !state_->sender_alive; }

    WatchWait outcome(const std::stop_token& stop) {
        if (state_->version != seen_) {
            seen_ = state_->version;
            return WatchWait::Changed;
        }
        if (!state_->sender_alive) return WatchWait::SenderGone;
        return stop.stop_requested() ? WatchWait::Stopped : WatchWait::TimedOut;
    }

    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
    }
    void detach() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            --state_->receivers;
        }
        state_.reset();
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <typename T>
class WatchSender {
  public:
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    WatchSender(WatchSender&& other) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() { close(); }

    // Replaces the value with a new version and wakes every waiting receiver. The value is kept even
    // when no receiver remains (a later subscribe sees it); returns whether any receiver remains.
    bool send(T value) {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
        ++state_->version;
        state_->changed.notify_all();
        return state_->receivers > 0;
    }

    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A new receiver that has seen the current version.
    WatchReceiver<T> subscribe() const {
        std::uint64_t version;
        {
            std::lock_guard lock(state_->mutex);
            version = state_->version;
        }
        return WatchReceiver<T>(state_, version);
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

  private:
    friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
            state_->changed.notify_all();
        }
        state_.reset();
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

// The first receiver has seen `initial`.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace foundation
