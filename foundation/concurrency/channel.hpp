#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

// A bounded channel: many senders, one receiver. `send` blocks while the channel is full and fails
// once the receiver is gone; the receiver sees the end (nullopt) after the last sender is gone and
// every queued item has been taken. A capacity of 0 is taken as 1.
namespace foundation {

// How long an item sent with `send_lazy` may wait for a receiver that sleeps.
inline constexpr std::chrono::milliseconds kLazyDelivery{20};

namespace detail {
template <typename T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex mutex;
    std::condition_variable_any not_full;
    std::condition_variable_any not_empty;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    bool lazy = false;  // an item was sent without waking the receiver
};
}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

template <typename T>
class Sender {
  public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            Sender copy(other);
            swap(copy);
        }
        return *this;
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { release(); }

    void swap(Sender& other) noexcept { state_.swap(other.state_); }

    // Blocks while full. Returns false (the value dropped) once the receiver is gone.
    bool send(T value) { return send(std::move(value), std::stop_token{}); }

    // As send, but also gives up (false) when `stop` is requested while waiting for room.
    bool send(T value, std::stop_token stop) { return push(std::move(value), stop, false); }

    // As send, but wakes a sleeping receiver only once the channel is half full: a receiver that sleeps
    // meanwhile finds the item within kLazyDelivery. Order is kept with every other send. For a sender
    // of many small events, whose waking the receiver for each would cost more than the event.
    bool send_lazy(T value) { return push(std::move(value), std::stop_token{}, true); }

    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

  private:
    // Only make_channel builds the first sender: the count of senders starts at one for it.
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    bool push(T&& value, std::stop_token stop, bool lazy) {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        const bool room = state_->not_full.wait(
            lock, stop, [&] { return !state_->receiver_alive || state_->items.size() < state_->capacity; });
        if (!room || !state_->receiver_alive) return false;
        state_->items.push_back(std::move(value));
        // The first lazy item wakes the receiver all the same, which from then on looks again by itself.
        const bool quiet = lazy && state_->lazy && 2 * state_->items.size() < state_->capacity;
        if (lazy) state_->lazy = true;
        if (!quiet) state_->not_empty.notify_one();
        return true;
    }
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->not_empty.notify_all();
        }
        state_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
  public:
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // The next item, or nullopt once every sender is gone and the queue is empty.
    std::optional<T> recv() { return recv(std::stop_token{}); }

    // As recv, but nullopt also when `stop` is requested while waiting.
    std::optional<T> recv(std::stop_token stop) {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        const auto ready = [&] { return !state_->items.empty() || state_->senders == 0; };
        while (!ready() && !stop.stop_requested()) {
            // A lazy item may come without a wake: look again after the time it may wait.
            if (state_->lazy) {
                state_->not_empty.wait_for(lock, stop, kLazyDelivery, ready);
            } else {
                state_->not_empty.wait(lock, stop, ready);
            }
        }
        if (state_->items.empty()) return std::nullopt;
        T value = std::move(state_->items.front());
        state_->items.pop_front();
        state_->not_full.notify_one();
        return value;
    }

    // Drops the receiving end: queued items are discarded and every later send fails.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->items);
            state_->not_full.notify_all();
        }
        // Items die outside the lock: an item may own a sender of this very channel (or of another
        // one), whose release takes a channel lock.
        dropped.clear();
        state_.reset();
    }

    // As close, then waits until every sender is gone, that is until the tasks that fed the channel
    // have let go of it. Their next send fails, so a sender that only sends ends soon.
    void close_and_wait() {
        if (!state_) return;
        auto state = state_;
        close();
        std::unique_lock lock(state->mutex);
        state->not_empty.wait(lock, [&] { return state->senders == 0; });
    }

  private:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace foundation
