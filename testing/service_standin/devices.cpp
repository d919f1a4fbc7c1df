// Devices under "api/local_device/": one device per physical device id and user.
#include "testing/service_standin/standin.hpp"

namespace standin {

namespace {

// The one form in which the handlers below answer a device. The owner's user id is left out.
json device_json(const Device& d) {
    return {{"id", d.id},
            {"physical_device_id", d.physical_device_id},
            {"display_name", d.display_name},
            {"platform", d.platform},
            {"created_at", d.created_at}};
}

// Compares the user as well as the physical id, so the same machine used by two users is two
// devices. The result points into the store, not at a copy, and is null when the user has no such
// device.
Device* find_device(const std::string& user_id, const std::string& physical_id) {
    for (auto& [id, d] : state.store.devices)
        if (d.user_id == user_id && d.physical_device_id == physical_id) return &d;
    return nullptr;
}

// Makes no check for an existing device: both callers look with `find_device` first, and that is
// what keeps one device per user and physical id. The reference returned is to the stored device,
// not to the local one.
Device& add_device(const Call& call) {
    Device d;
    d.id = state.next_id();
    d.user_id = call.uid();
    d.physical_device_id = call.body.text("physical_device_id");
    const auto name = call.body.opt_text("display_name");
    // A missing name is kept as JSON null, so that "display_name" is present in every answer.
    d.display_name = name ? json(*name) : json(nullptr);
    d.platform = call.body.text("platform");
    d.created_at = timestamp_now();
    changed(state.store.devices, d.id);
    return state.store.devices[d.id] = d;
}

void create(Call& call) {
    if (find_device(call.uid(), call.body.text("physical_device_id")))
        refuse_conflict("This device is already registered.");
    call.ok(device_json(add_device(call)));
}

void get(Call& call) {
    const Device* d = find_device(call.uid(), call.body.text("physical_device_id"));
    if (d == nullptr) refuse_not_found("device");
    call.ok(device_json(*d));
}

void get_or_create(Call& call) {
    const Device* d = find_device(call.uid(), call.body.text("physical_device_id"));
    // Decides both whether a device is added and what "was_created" says. A device that is found
    // is answered as it stands: a different name or platform in the request is not even read.
    const bool created = d == nullptr;
    json answer = device_json(created ? add_device(call) : *d);
    answer["was_created"] = created;
    call.ok(answer);
}

// Without a platform all of the user's devices are listed; with one, only exact matches. No match
// gives an empty list, not a refusal.
void list(Call& call, const std::optional<std::string>& platform) {
    json devices = json::array();
    for (const auto& [id, d] : state.store.devices)
        if (d.user_id == call.uid() && (!platform || d.platform == *platform))
            devices.push_back(device_json(d));
    call.ok({{"devices", devices}});
}

}  // namespace

void register_devices() {
    add_route("POST", "api/local_device/create", Input::Object, create);
    add_route("POST", "api/local_device/get", Input::Object, get);
    add_route("POST", "api/local_device/get-or-create", Input::Object, get_or_create);
    add_route("POST", "api/local_device/list-by-platform", Input::Object,
              [](Call& call) { list(call, call.body.text("platform")); });
    add_route("POST", "api/local_device/list-all", Input::None, [](Call& call) { list(call, std::nullopt); });
}

}  // namespace standin
