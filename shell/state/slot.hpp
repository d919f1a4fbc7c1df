#pragma once

#include <concepts>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

// One slot of the shell's shared state: an optional value behind its own reader-writer lock. Users copy
// the value out or replace it and release the lock at once; nothing holds a slot's lock while it waits
// for other work or takes another slot's lock.
namespace shell::state {

template <class T>
class Slot {
  public:
    Slot() = default;
    explicit Slot(T initial) : value_(std::move(initial)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // A copy of the value, or none.
    std::optional<T> get() const requires std::copy_constructible<T> {
        std::shared_lock lock(mutex_);
        return value_;
    }

    bool has_value() const {
        std::shared_lock lock(mutex_);
        return value_.has_value();
    }

    // Replaces the value. The old one is dropped after the lock is released; key material is wiped by its
    // own type, which the replacement first overwrites in place.
    void set(T value) { (void)replace(std::move(value)); }

    // Empties the slot.
    void clear() { (void)take(); }

    // Takes the value out, leaving the slot empty.
    std::optional<T> take() { return replace(std::nullopt); }

    // Puts `value` in and hands back what was there.
    std::optional<T> replace(std::optional<T> value) {
        std::unique_lock lock(mutex_);
        std::swap(value_, value);
        return value;
    }

    // Runs `f` on the value (a pointer, null when empty) under the read lock, for a quick use in place
    // that must not copy the value out.
    template <class F>
    decltype(auto) with_value(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(value_ ? &*value_ : static_cast<const T*>(nullptr));
    }

  private:
    mutable std::shared_mutex mutex_;
    std::optional<T> value_;
};

template <class T>
using SharedSlot = std::shared_ptr<Slot<T>>;

template <class T>
SharedSlot<T> make_slot() {
    return std::make_shared<Slot<T>>();
}

template <class T>
SharedSlot<T> make_slot(T initial) {
    return std::make_shared<Slot<T>>(std::move(initial));
}

}  // namespace shell::state
