// Backup configurations under "api/backup_config/", joined to their storage and device when listed.
#include "testing/service_standin/standin.hpp"

namespace standin {

// Outside the anonymous namespace, unlike the handlers below. Both lookups use at(), which throws
// on an unknown id, so a configuration may only be joined while its storage and device rows exist;
// create takes both ids from rows it has just found. The configuration's own id goes out as
// "config_id" here, but as "id" in the other answers.
json backup_config_joined(const BackupConfig& c) {
    const Storage& storage = state.store.storages.at(c.storage_id);
    const Device& device = state.store.devices.at(c.local_device_id);
    return {{"storage_id", c.storage_id},
            {"encrypted_source_dir", c.encrypted_source_dir},
            {"source_dir_nonce", c.source_dir_nonce},
            {"config_id", c.id},
            {"display_name", c.display_name},
            {"storage_type", storage.storage_type},
            {"config", storage.config},
            {"local_device_id", c.local_device_id},
            {"physical_device_id", device.physical_device_id},
            {"is_active", c.is_active},
            {"cleanup_type", c.cleanup_type},
            {"encrypted_exclusion_config", c.encrypted_exclusion_config},
            {"exclusion_config_nonce", c.exclusion_config_nonce}};
}

namespace {

// member() refuses a missing or null value, and the check then lets through "NoCleanup" or an
// object such as {"DaysAfterLastBackup": 30}. The value is returned as JSON, so it is stored and
// sent back in the form the client gave.
json cleanup_member(const Call& call) {
    const json& cleanup = call.body.member("cleanup_type");
    check_cleanup_type(cleanup, "cleanup_type");
    return cleanup;
}

// The sealed exclusion configuration and its nonce come together or not at all.
std::pair<json, json> exclusion_members(const Call& call, bool required) {
    // opt_bytes accepts null but refuses a missing key, so a client without exclusions must still
    // send both members, each as null.
    const auto sealed = call.body.opt_bytes("encrypted_exclusion_config");
    const auto nonce = call.body.opt_bytes("exclusion_config_nonce", 12);
    // A 40-byte configuration with a null nonce is refused, and so is a nonce on its own. After
    // this line, testing one of the two is enough to know about both.
    if (sealed.has_value() != nonce.has_value())
        refuse_validation("encrypted_exclusion_config and exclusion_config_nonce must come together");
    if (required && !sealed) refuse_validation("null for required field: encrypted_exclusion_config");
    // The 16 bytes are the authentication tag, so a value of exactly 16 bytes, sealed from empty
    // content, still passes.
    if (sealed && sealed->size() < 16)
        refuse_validation("encrypted_exclusion_config is shorter than its tag");
    // Absence becomes a JSON null rather than a missing member, so get and the joined rows show
    // both keys with null.
    return {sealed ? *sealed : json(nullptr), nonce ? *nonce : json(nullptr)};
}

// The row is filled in a local object and put into the store after the last check. A refusal
// anywhere above that point throws out of the handler and leaves no half-made configuration, only
// a gap in the ids, because next_id has already counted.
void create(Call& call) {
    BackupConfig c;
    c.id = state.next_id();
    c.user_id = call.uid();
    // Only the id of the row that was found is kept, so later readers look the storage up again
    // and see its current values.
    c.storage_id = owned(state.store.storages, call.body.uuid("storage_id"), call, "storage").id;
    c.display_name = call.body.name("display_name");
    c.local_device_id = owned(state.store.devices, call.body.uuid("local_device_id"), call, "device").id;
    c.encrypted_source_dir = call.body.bytes("encrypted_source_dir");
    if (c.encrypted_source_dir.size() < 16) refuse_validation("encrypted_source_dir is shorter than its tag");
    c.source_dir_nonce = call.body.bytes("source_dir_nonce", 12);
    c.source_dir_blind_index = call.body.bytes("source_dir_blind_index", 32);
    c.cleanup_type = cleanup_member(call);
    std::tie(c.encrypted_exclusion_config, c.exclusion_config_nonce) = exclusion_members(call, false);
    c.created_at = timestamp_now();
    state.store.backup_configs[c.id] = c;
    changed(state.store.backup_configs, c.id);
    call.ok({{"id", c.id}});
}

// Answers with the plain row under "config". Unlike the joined form it carries
// source_dir_blind_index, created_at and user_id, and no storage or device details.
void get(Call& call) {
    const BackupConfig& c =
        owned(state.store.backup_configs, call.body.uuid("id"), call, "backup configuration");
    call.ok({{"config",
              {{"id", c.id},
               {"user_id", c.user_id},
               {"storage_id", c.storage_id},
               {"local_device_id", c.local_device_id},
               {"encrypted_source_dir", c.encrypted_source_dir},
               {"source_dir_nonce", c.source_dir_nonce},
               {"source_dir_blind_index", c.source_dir_blind_index},
               {"created_at", c.created_at},
               {"cleanup_type", c.cleanup_type},
               {"encrypted_exclusion_config", c.encrypted_exclusion_config},
               {"exclusion_config_nonce", c.exclusion_config_nonce}}}});
}

// Serves both list routes. An empty physical_device_id means no device filter, while a given one
// that matches nothing yields an empty list rather than an error.
void list(Call& call, const std::optional<std::string>& physical_device_id) {
    json rows = json::array();
    for (const auto& [id, c] : state.store.backup_configs) {
        // The map holds the configurations of all users, so this test is what keeps other users'
        // rows out of the answer.
        if (c.user_id != call.uid()) continue;
        if (physical_device_id &&
            state.store.devices.at(c.local_device_id).physical_device_id != *physical_device_id)
            continue;
        rows.push_back(backup_config_joined(c));
    }
    call.ok({{"list", rows}});
}

// The configuration a change names; it is written back when the call ends.
BackupConfig& target(const Call& call) {
    // The reference points into the store, so the handlers below change the row in place. Each
    // reads and checks its new value before assigning it, so a refused value leaves the row's
    // fields as they were.
    BackupConfig& c = owned(state.store.backup_configs, call.body.uuid("id"), call, "backup configuration");
    changed(state.store.backup_configs, c.id);
    return c;
}

void toggle(Call& call) {
    BackupConfig& c = target(call);
    c.is_active = call.body.boolean("is_active");
    call.ok({{"id", c.id}, {"is_active", c.is_active}});
}

void rename(Call& call) {
    BackupConfig& c = target(call);
    c.display_name = call.body.name("display_name");
    call.ok({{"id", c.id}, {"display_name", c.display_name}});
}

void update_cleanup(Call& call) {
    BackupConfig& c = target(call);
    c.cleanup_type = cleanup_member(call);
    call.ok({{"id", c.id}, {"cleanup_type", c.cleanup_type}});
}

void update_exclusions(Call& call) {
    BackupConfig& c = target(call);
    // The pair is complete before either member is assigned, so ciphertext and nonce change
    // together. Passing true refuses null, which means this route can replace the exclusions but
    // not remove them.
    std::tie(c.encrypted_exclusion_config, c.exclusion_config_nonce) = exclusion_members(call, true);
    call.ok({{"id", c.id}});
}

}  // namespace

void register_backup_configs() {
    add_route("POST", "api/backup_config/create", Input::Object, create);
    add_route("POST", "api/backup_config/get", Input::Object, get);
    // text() refuses a missing or null physical_device_id, so this route cannot fall back to the
    // unfiltered list; list_all, which takes no input, is the one that passes nullopt.
    add_route("POST", "api/backup_config/list_config_with_storage", Input::Object,
              [](Call& call) { list(call, call.body.text("physical_device_id")); });
    add_route("GET", "api/backup_config/list_all", Input::None, [](Call& call) { list(call, std::nullopt); });
    add_route("POST", "api/backup_config/toggle-active", Input::Object, toggle);
    add_route("POST", "api/backup_config/rename", Input::Object, rename);
    add_route("POST", "api/backup_config/update-cleanup-type", Input::Object, update_cleanup);
    add_route("POST", "api/backup_config/update-exclusions", Input::Object, update_exclusions);
}

}  // namespace standin
