// Garbage collection under "api/gc/". A collection deletes the versions whose time in the bin has run
// out and hands out the chunks that no remaining version uses; the confirmation drops the ones the
// client deleted from storage.
//
// The client deletes the objects after the collection has answered, and another computer of the
// account may find one of them in storage meanwhile and register it for a new version. So a run holds
// what it hands out, for its lease: registering a held chunk is refused (chunks.cpp) until the run has
// confirmed it, which drops the row, or the lease has ended. Confirming a storage lets go of the run's
// other chunks there, which it did not delete. A run that never confirms (its computer
// stopped, or it stopped deleting in time) leaves nothing held past its lease; the rows it did not
// confirm are then lapsed: the object may be gone, so a registration counts the chunk as new and the
// object is written again, and a later collection hands out whatever is still unused. A confirmation
// after the lease is refused, since what it names may have been taken up again.
#include <set>

#include "testing/service_standin/standin.hpp"

namespace standin {

const char* const kChunkHeldMessage =
    "This chunk is held by a garbage-collection run that may be deleting its object; register it again "
    "once the run has ended.";

namespace {

// The hold of a chunk its run let go at a confirmation without deleting it: no run has that name, so
// the chunk counts as lapsed. It keeps the run's id, so that a later confirmation by the same run can
// still drop the row.
const std::string kLetGoPrefix = "let-go:";

std::string let_go_by(const std::string& run_id) {
    return kLetGoPrefix + run_id;
}

}  // namespace

ChunkHold chunk_hold(const Chunk& chunk) {
    if (chunk.reserved_by.empty()) return ChunkHold::None;
    const auto run = state.store.gc_runs.find(chunk.reserved_by);
    if (run == state.store.gc_runs.end()) return ChunkHold::Lapsed;
    return service_now() < run->second.lease_until ? ChunkHold::Held : ChunkHold::Lapsed;
}

namespace {

constexpr std::int64_t kDefaultRetentionDays = 30;

std::int64_t retention_days(const std::string& user_id) {
    const auto it = state.store.retention_days.find(user_id);
    return it == state.store.retention_days.end() ? kDefaultRetentionDays : it->second;
}

std::set<std::string> chunks_in_use() {
    std::set<std::string> used;
    for (const auto& [version_id, links] : state.store.version_chunks)
        for (const auto& [index, chunk_id] : links) used.insert(chunk_id);
    return used;
}

json run_summary(const GcRun& run) {
    return {{"id", run.id},
            {"status", run.status},
            {"versions_deleted", run.versions_deleted},
            {"chunks_deleted", run.chunks_deleted},
            {"storage_freed_bytes", run.storage_freed_bytes},
            {"error_message", run.error_message},
            {"started_at", run.started_at},
            {"completed_at", run.completed_at}};
}

void finish(GcRun& run) {
    run.status = "Completed";
    run.completed_at = timestamp_now();
}

// A run that confirmed nothing before its lease ended has failed; it is seen so when next looked at.
void settle_lapsed(GcRun& run) {
    if (run.status != "Running" || service_now() < run.lease_until) return;
    run.status = "Failed";
    run.error_message = "The run's lease ran out before it confirmed any deletion.";
    run.completed_at = rfc3339(run.lease_until);
    changed(state.store.gc_runs, run.id);
}

void collect(Call& call) {
    GcRun run;
    run.id = state.next_id();
    run.user_id = call.uid();
    run.started_at = timestamp_now();
    run.lease_until = service_now() + state.gc_lease;

    const std::int64_t deadline = service_now() - retention_days(call.uid()) * 86400;
    for (auto it = state.store.versions.begin(); it != state.store.versions.end();) {
        const FileVersion& v = it->second;
        if (v.user_id != call.uid() || v.status != "MovedToBin" || v.binned_at > deadline) {
            ++it;
            continue;
        }
        run.versions.push_back({{"file_version_id", v.id},
                                {"encrypted_name", v.encrypted_name},
                                {"name_nonce", v.name_nonce},
                                {"version", v.version},
                                {"size", v.size}});
        changed(state.store.version_chunks, v.id);
        changed(state.store.versions, v.id);
        std::erase(state.store.file_versions[v.file_id], &it->second);
        state.store.version_chunks.erase(v.id);
        it = state.store.versions.erase(it);
    }
    run.versions_deleted = static_cast<std::int64_t>(run.versions.size());

    const std::set<std::string> used = chunks_in_use();
    json orphans = json::array();
    for (auto& [id, chunk] : state.store.chunks) {
        if (chunk.user_id != call.uid() || used.contains(id)) continue;
        // Held by this run from now on, also when an earlier run still holds it: a deletion that failed
        // there is retried here, and only the newest holder's confirmation drops the row.
        chunk.reserved_by = run.id;
        changed(state.store.chunks, id);
        run.orphans.push_back(id);
        run.orphan_facts[id] = {chunk.storage_id, chunk.size};
        orphans.push_back({{"chunk_id", id},
                           {"storage_id", chunk.storage_id},
                           {"size", chunk.size},
                           {"storage_meta", chunk.storage_meta}});
    }
    // Nothing to delete means no confirmation will come.
    if (run.orphans.empty()) finish(run);
    state.store.gc_runs[run.id] = run;
    changed(state.store.gc_runs, run.id);
    call.ok(
        {{"gc_run_id", run.id}, {"versions_deleted", run.versions_deleted}, {"orphaned_chunks", orphans}});
}

void confirm(Call& call) {
    GcRun& run = owned(state.store.gc_runs, call.body.uuid("gc_run_id"), call, "garbage-collection run");
    settle_lapsed(run);
    if (service_now() >= run.lease_until)
        refuse_conflict(
            "This garbage-collection run's lease has run out; a later run hands its chunks out again.");
    if (run.status != "Running" && run.status != "Completed")
        refuse_conflict("This garbage-collection run is already completed.");
    const json& ids = call.body.member("chunk_ids");
    if (!ids.is_array()) refuse_validation("expected a list: chunk_ids");
    bool any_new = false;
    for (const auto& id : ids) {
        check_uuid(id, "chunk_ids[]");
        if (!run.orphan_facts.contains(id.get<std::string>()))
            refuse_validation("chunk " + id.get<std::string>() + " was not handed out by this run");
        any_new = any_new || !run.deleted.contains(id.get<std::string>());
    }
    // A client confirms storage by storage, so a completed run still takes the chunks of another
    // storage; a confirmation with nothing new for a completed run is a repeat.
    if (run.status == "Completed" && !any_new)
        refuse_conflict("This garbage-collection run is already completed.");
    // A chunk in use again keeps its row. While the run holds a chunk no registration takes it up, so
    // this is only a guard.
    const std::set<std::string> used = chunks_in_use();
    std::int64_t deleted = 0;
    std::int64_t freed = 0;
    std::set<std::string> storages;  // those this confirmation speaks for
    std::set<std::string> named;
    for (const auto& value : ids) {
        const std::string id = value.get<std::string>();
        named.insert(id);
        storages.insert(run.orphan_facts.at(id).first);
        if (run.deleted.contains(id) || used.contains(id)) continue;
        const auto chunk = state.store.chunks.find(id);
        if (chunk == state.store.chunks.end()) continue;  // dropped by an earlier run
        // Otherwise a later run holds it and confirms it.
        if (chunk->second.reserved_by != run.id && chunk->second.reserved_by != let_go_by(run.id)) continue;
        state.store.chunk_by_hash.erase({chunk->second.storage_id, chunk->second.hash_hex});
        freed += chunk->second.size;
        changed(state.store.chunks, id);
        state.store.chunks.erase(chunk);
        run.deleted.insert(id);
        ++deleted;
    }
    // A client confirms a storage once its deletions there are over, so the run's other chunks of that
    // storage were not deleted (the deletion failed, or the run stopped deleting): they are let go now
    // rather than at the lease's end. Their objects may be gone all the same (a deletion that failed
    // may have reached the storage), so they count as lapsed: a registration takes such a chunk as new
    // and its object is written again.
    for (const auto& [id, facts] : run.orphan_facts) {
        if (named.contains(id) || run.deleted.contains(id) || !storages.contains(facts.first)) continue;
        const auto chunk = state.store.chunks.find(id);
        if (chunk == state.store.chunks.end() || chunk->second.reserved_by != run.id) continue;
        chunk->second.reserved_by = let_go_by(run.id);
        changed(state.store.chunks, id);
    }
    run.chunks_deleted += deleted;
    run.storage_freed_bytes += freed;
    finish(run);
    changed(state.store.gc_runs, run.id);
    call.ok({{"chunks_deleted", deleted}, {"storage_freed_bytes", freed}});
}

void list_runs(Call& call) {
    const auto limit = call.body.opt_integer("limit", -2147483648LL, 2147483647LL);
    if (limit && *limit < 0) refuse_validation("limit must not be negative");
    const std::size_t most = limit ? static_cast<std::size_t>(*limit) : 20;
    json runs = json::array();
    for (auto it = state.store.gc_runs.rbegin(); it != state.store.gc_runs.rend() && runs.size() < most;
         ++it) {
        if (it->second.user_id != call.uid()) continue;
        settle_lapsed(it->second);
        runs.push_back(run_summary(it->second));
    }
    call.ok({{"runs", runs}});
}

void run_detail(Call& call) {
    GcRun& run = owned(state.store.gc_runs, call.body.uuid("gc_run_id"), call, "garbage-collection run");
    settle_lapsed(run);
    json chunks = json::array();
    for (const auto& id : run.orphans) {
        const auto& [storage_id, size] = run.orphan_facts.at(id);
        chunks.push_back({{"chunk_id", id},
                          {"storage_id", storage_id},
                          {"size", size},
                          {"deleted_from_storage", run.deleted.contains(id)}});
    }
    call.ok({{"run", run_summary(run)}, {"versions", run.versions}, {"chunks", chunks}});
}

void retention_settings(Call& call) {
    call.ok({{"bin_retention_days", retention_days(call.uid())}});
}

void update_retention_settings(Call& call) {
    state.store.retention_days[call.uid()] = call.body.integer("bin_retention_days", 0, 36500);
    changed(state.store.retention_days, call.uid());
    call.ok_empty();
}

}  // namespace

void register_gc() {
    add_route("POST", "api/gc/collect", Input::Object, collect);
    add_route("POST", "api/gc/confirm_chunk_deletions", Input::Object, confirm);
    add_route("POST", "api/gc/list_runs", Input::Object, list_runs);
    add_route("POST", "api/gc/run_detail", Input::Object, run_detail);
    add_route("POST", "api/gc/retention_settings", Input::None, retention_settings);
    add_route("POST", "api/gc/update_retention_settings", Input::Object, update_retention_settings);
}

}  // namespace standin
