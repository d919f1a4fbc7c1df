/*
 * Converts scheduler events to one flat JSON object and back, with the variant's position as the
 * link: writing indexes the name table by it, reading searches the table for the tag and takes the
 * position found. The read hands the whole object to the record codec of that variant.
 */
#include "api_types/scheduler.hpp"

#include <array>
#include <optional>

namespace api_types::scheduler {
namespace {

// Variant names in declaration order.
constexpr std::array<std::string_view, std::variant_size_v<SchedulerEvent::variant>> type_names = {
    "BackupStarting", "BackupCompleted", "BackupSkipped", "BackupFailed", "NextBackupAt", "StateChanged"};

}  // namespace

// The name table must keep the variant's order, or an event would be written under another one's
// name.
std::string_view SchedulerEvent::type_name() const {
    return type_names[index()];
}

}  // namespace api_types::scheduler

namespace foundation::json {
namespace {

using api_types::scheduler::SchedulerEvent;

// The variant's record reader sees the whole object and skips "type" like any key it does not list.
template <std::size_t I>
Result<SchedulerEvent> read_alternative(const Node::Object& members) {
    using A = std::variant_alternative_t<I, SchedulerEvent::variant>;
    auto r = Codec<A>::read_object(members);
    if (!r) return std::unexpected(r.error());
    // Built by position, so the event's index is the one whose name matched.
    return SchedulerEvent(std::in_place_index<I>, std::move(*r));
}

}  // namespace

Result<SchedulerEvent> Codec<SchedulerEvent>::read(const Node& n) {
    using api_types::scheduler::type_names;
    if (!n.is_object()) return std::unexpected(invalid_type(n, "internally tagged enum SchedulerEvent"));
    const Node* tag = nullptr;
    // The scan goes on after the first tag, so that a second one is reported as a duplicate.
    for (const Member& m : n.as_object()) {
        if (m.key != "type") continue;
        if (tag) return std::unexpected(duplicate_field("type"));
        tag = &m.value;
    }
    if (!tag) return std::unexpected(missing_field("type"));
    if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
    std::optional<Result<SchedulerEvent>> out;
    // The index arrives as a compile-time constant and can be a template argument: "BackupFailed"
    // matches at 3 and runs read_alternative<3>.
    detail::each_index<type_names.size()>([&](auto i) {
        if (type_names[i] != tag->as_string()) return true;
        out = read_alternative<i>(n.as_object());
        return false;
    });
    // Empty means no name matched; a match with bad fields has stored its own error.
    if (!out) return std::unexpected(unknown_variant(tag->as_string(), type_names));
    return std::move(*out);
}

nlohmann::ordered_json Codec<SchedulerEvent>::write(const SchedulerEvent& event) {
    auto out = nlohmann::ordered_json::object();
    out["type"] = std::string(event.type_name());
    std::visit(
        [&](const auto& alternative) {
            const auto fields = Codec<std::decay_t<decltype(alternative)>>::write(alternative);
            // Assignment is by key, so a record field called "type" would overwrite the tag.
            for (const auto& [key, value] : fields.items()) out[key] = value;
        },
        static_cast<const SchedulerEvent::variant&>(event));
    return out;
}

}  // namespace foundation::json
