#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Events from the program to the interface. Commands and background tasks emit by name; the page
// listens through the "plugin:event|listen" command, and each emitted event reaches every listener of
// its name through the web view, which calls the page's handler.
namespace shell::events {

// What commands and tasks use to reach the interface.
class EventEmitter {
  public:
    virtual ~EventEmitter() = default;
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
    // The same, with fields that the page reads beside the payload (e.g. the configuration a run's record
    // is about), the payload keeping its own shape. An emitter without a page drops them.
    virtual void emit_beside(std::string_view event, const nlohmann::ordered_json& payload,
                             const nlohmann::json& beside) {
        (void)beside;
        emit(event, payload);
    }
};

// One event on its way to one listener of the page.
struct Delivery {
    std::string event;
    std::uint32_t listener_id = 0;
    std::uint32_t handler = 0;  // the page's callback for this listener
    std::string payload;        // compact JSON text
    std::string beside;         // compact JSON object of fields beside the payload, or empty

    bool operator==(const Delivery&) const = default;
};

// The web view's side: calls the page's handler with the event.
class EventTarget {
  public:
    virtual ~EventTarget() = default;
    virtual void deliver(const Delivery& delivery) = 0;
};

// The page's listeners, and emitting to them. Safe to use from any thread; deliveries happen outside
// the lock, in listening order for one emit.
class EventHub final : public EventEmitter {
  public:
    explicit EventHub(EventTarget& target) : target_(target) {}

    // `target` is what the page named as the receiver; there is one window, so every listener hears
    // every event of its name. Returns the listener's id.
    std::uint32_t listen(std::string event, nlohmann::json target, std::uint32_t handler);
    // An id that is not listening to `event` is no error: the page may stop a listener twice.
    void unlisten(std::string_view event, std::uint32_t listener_id);
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void emit_beside(std::string_view event, const nlohmann::ordered_json& payload,
                     const nlohmann::json& beside) override;

    std::size_t listener_count(std::string_view event) const;

  private:
    struct Listener {
        std::uint32_t id;
        std::uint32_t handler;
        nlohmann::json target;
    };

    EventTarget& target_;
    mutable std::mutex mutex_;
    std::uint32_t next_id_ = 1;
    std::map<std::string, std::vector<Listener>, std::less<>> listeners_;
};

// A list that one side appends to and a test reads, waiting for what it expects.
template <class T>
class Recorded {
  public:
    void add(T item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        changed_.notify_all();
    }
    std::vector<T> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    // Waits at most `timeout_ms` for at least `count` items; returns what arrived.
    std::vector<T> wait_for(std::size_t count, int timeout_ms = 5000) const {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return items_.size() >= count; });
        return items_;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<T> items_;
};

// For tests: keeps every delivery.
class RecordingTarget final : public EventTarget, public Recorded<Delivery> {
  public:
    void deliver(const Delivery& delivery) override { add(delivery); }
};

struct Emitted {
    std::string event;
    std::string payload;  // compact JSON text

    bool operator==(const Emitted&) const = default;
};

// For tests of commands: keeps every emitted event, listened to or not.
class RecordingEmitter final : public EventEmitter, public Recorded<Emitted> {
  public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
};

}  // namespace shell::events
