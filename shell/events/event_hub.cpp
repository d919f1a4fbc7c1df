/*
 * Keeps the page's listeners by event name and turns one emitted event into a delivery for each
 * listener of that name. Listening and unlistening change the map under the mutex; emit goes
 * through emit_beside, which builds the deliveries under the same mutex and hands them to the
 * target after releasing it. The recording emitter skips listeners and stores the event with its
 * payload as text.
 */
#include "shell/events/event_hub.hpp"

#include <algorithm>
#include <utility>

#include "foundation/json/codec.hpp"

namespace shell::events {

std::uint32_t EventHub::listen(std::string event, nlohmann::json target, std::uint32_t handler) {
    std::lock_guard lock(mutex_);
    const std::uint32_t id = next_id_++;
    listeners_[std::move(event)].push_back(Listener{id, handler, std::move(target)});
    return id;
}

void EventHub::unlisten(std::string_view event, std::uint32_t listener_id) {
    std::lock_guard lock(mutex_);
    const auto it = listeners_.find(event);
    if (it == listeners_.end()) return;
    std::erase_if(it->second, [&](const Listener& l) { return l.id == listener_id; });
    // Drops a name with its last listener, so the map does not grow with unused names and
    // emit_beside can return before it serialises anything.
    if (it->second.empty()) listeners_.erase(it);
}

void EventHub::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    emit_beside(event, payload, nlohmann::json());
}

void EventHub::emit_beside(std::string_view event, const nlohmann::ordered_json& payload,
                           const nlohmann::json& beside) {
    // Holds copies, so the target may call back into the hub during delivery without a deadlock. A
    // listener removed after the copy was made still gets this event.
    std::vector<Delivery> out;
    {
        std::lock_guard lock(mutex_);
        const auto it = listeners_.find(event);
        if (it == listeners_.end()) return;
        const std::string text = foundation::json::dump(payload);
        // Null, which emit passes, and an empty object both become the empty text that stands for
        // no extra fields.
        const std::string fields = beside.is_object() && !beside.empty() ? beside.dump() : std::string();
        for (const Listener& l : it->second)
            out.push_back(Delivery{std::string(event), l.id, l.handler, text, fields});
    }
    for (const Delivery& d : out) target_.deliver(d);
}

std::size_t EventHub::listener_count(std::string_view event) const {
    std::lock_guard lock(mutex_);
    const auto it = listeners_.find(event);
    return it == listeners_.end() ? 0 : it->second.size();
}

void RecordingEmitter::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    add(Emitted{std::string(event), foundation::json::dump(payload)});
}

}  // namespace shell::events
