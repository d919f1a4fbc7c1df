// Storage descriptions under "api/remote_storage/": the sealed settings are kept exactly as received.
#include "testing/service_standin/standin.hpp"

namespace standin {

namespace {

const std::vector<std::string> kStorageTypes = {"Aws", "GoogleDrive", "LocalFilesystem", "Sftp", "OneDrive"};

// Checks before it returns, so a missing, null or malformed value is refused by a throw and never
// reaches a record. The copy it returns does not depend on the call's body.
json sealed_member(const Call& call, const char* key) {
    const json& config = call.body.member(key);
    check_sealed(config, key);
    return config;
}

// The record is built in a local and stored only after the last check, so a refused request leaves
// no storage behind.
void create(Call& call) {
    Storage s;
    s.id = state.next_id();
    s.user_id = call.uid();
    s.name = call.body.name("name");
    s.storage_type = call.body.choice("storage_type", kStorageTypes);
    s.config = sealed_member(call, "config");
    s.created_at = s.updated_at = timestamp_now();
    state.store.storages[s.id] = s;
    // With a data file this marks the row for writing; without it the new storage would be gone
    // after a restart.
    changed(state.store.storages, s.id);
    call.ok({{"id", s.id}});
}

void get(Call& call) {
    const Storage& s = owned(state.store.storages, call.body.uuid("id"), call, "storage");
    // The sealed settings are answered here but not by `list`, while the status is answered only
    // by `list`.
    call.ok({{"storage",
              {{"id", s.id},
               {"user_id", s.user_id},
               {"name", s.name},
               {"storage_type", s.storage_type},
               {"config", s.config},
               {"created_at", s.created_at},
               {"updated_at", s.updated_at}}}});
}

void list(Call& call) {
    json rows = json::array();
    // The map holds the storages of all users, so the owner is checked per row; a user with none
    // gets an empty list.
    for (const auto& [id, s] : state.store.storages)
        if (s.user_id == call.uid())
            rows.push_back({{"id", s.id},
                            {"name", s.name},
                            {"storage_type", s.storage_type},
                            {"status", s.status},
                            {"created_at", s.created_at}});
    call.ok({{"list", rows}});
}

void update_status(Call& call) {
    Storage& s = owned(state.store.storages, call.body.uuid("id"), call, "storage");
    // A refused status throws before the assignment, so the stored record keeps its old status and
    // time.
    s.status = call.body.choice("status", {"Active", "AuthTokenExpired"});
    s.updated_at = timestamp_now();
    changed(state.store.storages, s.id);
    call.ok({{"success", true}});
}

void reauth(Call& call) {
    Storage& s = owned(state.store.storages, call.body.uuid("id"), call, "storage");
    // Refused settings throw here, before the status is touched: an "AuthTokenExpired" storage
    // stays so until valid ones arrive.
    s.config = sealed_member(call, "config");
    s.status = "Active";  // new credentials make the storage usable again
    s.updated_at = timestamp_now();
    changed(state.store.storages, s.id);
    call.ok({{"success", true}});
}

}  // namespace

void register_storages() {
    add_route("POST", "api/remote_storage/create", Input::Object, create);
    add_route("POST", "api/remote_storage/get", Input::Object, get);
    // The list depends only on the signed-in user, so no body is read.
    add_route("POST", "api/remote_storage/list", Input::None, list);
    add_route("POST", "api/remote_storage/update_status", Input::Object, update_status);
    add_route("POST", "api/remote_storage/reauth", Input::Object, reauth);
}

}  // namespace standin
