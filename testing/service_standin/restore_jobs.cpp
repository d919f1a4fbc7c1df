// Restore jobs and their files under "api/restore_job/".
#include <limits>

#include "testing/service_standin/standin.hpp"

namespace standin {

namespace {

// Bounds that the file calls pass to integer(): total_chunks is held to the signed 32-bit range
// and the byte sizes to the signed 64-bit one. Negative numbers lie inside both ranges.
constexpr std::int64_t kI32Min = -2147483648LL;
constexpr std::int64_t kI32Max = 2147483647LL;
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// The short form of a job, used by list and latest. It leaves out the file rows, the succeeded and
// failed counts and the error message, which only detail gives.
json summary(const RestoreJob& job) {
    const JobTotals& t = job.totals;
    return {{"id", job.id},
            {"backup_config_id", job.backup_config_id},
            {"overwrite_behavior", job.overwrite_behavior},
            {"destination_type", job.destination_type},
            {"destination_storage_id", job.destination_storage_id},
            {"destination_prefix", job.destination_prefix},
            {"status", job.status},
            {"total_files", t.files},
            {"original_bytes", t.original},
            {"restored_bytes", t.restored},
            {"started_at", job.started_at},
            {"completed_at", job.completed_at}};
}

// The full form of a job. The rows come out in the order of file_ids, which is the order
// create_file added them.
json detail(const RestoreJob& job) {
    const JobTotals& t = job.totals;
    json files = json::array();
    for (const auto& id : job.file_ids) {
        // at() throws when an id in file_ids has no row, and dispatch turns that into a 500
        // answer. Whoever removes file rows has to keep file_ids in step.
        const RestoreJobFile& f = state.store.restore_job_files.at(id);
        files.push_back({{"id", f.id},
                         {"encrypted_name", f.encrypted_name},
                         {"name_nonce", f.name_nonce},
                         {"blind_index", f.blind_index},
                         {"destination_path", f.destination_path},
                         {"original_size", f.original_size},
                         {"restored_size", f.restored_size},
                         {"total_chunks", f.total_chunks},
                         {"chunks_completed", f.chunks_completed},
                         {"status", f.status},
                         {"error_message", f.error_message}});
    }
    return {{"id", job.id},
            {"backup_config_id", job.backup_config_id},
            {"overwrite_behavior", job.overwrite_behavior},
            {"destination_type", job.destination_type},
            {"destination_storage_id", job.destination_storage_id},
            {"destination_prefix", job.destination_prefix},
            {"status", job.status},
            {"total_files", t.files},
            {"total_files_succeeded", t.succeeded},
            {"total_files_failed", t.failed},
            {"original_bytes", t.original},
            {"restored_bytes", t.restored},
            {"error_message", job.error_message},
            {"started_at", job.started_at},
            {"completed_at", job.completed_at},
            {"files", files}};
}

// An absent text becomes JSON null, while a present but empty one stays an empty string.
json optional_text(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

// A job the call changes; it is written back when the call ends.
RestoreJob& open_job(const Call& call, const char* key) {
    RestoreJob& job = owned(state.store.restore_jobs, call.body.uuid(key), call, "restore job");
    // This guards both callers: a completed job takes no further files and cannot be completed a
    // second time.
    if (job.completed) refuse_conflict("This restore job is already completed.");
    // Marking the row before the caller edits it is enough, because dispatch writes the changes
    // only after the handler has ended, still under the same lock, and takes the row as memory
    // then holds it.
    changed(state.store.restore_jobs, job.id);
    return job;
}

// The job is built in a local and enters the store only after the last check, so a refused field
// leaves no half-filled job behind.
void create(Call& call) {
    RestoreJob job;
    job.id = state.next_id();
    job.user_id = call.uid();
    job.backup_config_id =
        owned(state.store.backup_configs, call.body.uuid("backup_config_id"), call, "backup configuration")
            .id;
    job.overwrite_behavior =
        call.body.choice("overwrite_behavior", {"Overwrite", "KeepBoth", "SkipIfExists"});
    job.destination_type = call.body.choice(
        "destination_type", {"original_path", "download_folder", "custom_path", "configured_storage"});
    const auto storage_id = call.body.opt_uuid("destination_storage_id");
    const auto prefix = call.body.opt_text("destination_prefix");
    // The destination fields go together as the destination type says.
    if (job.destination_type == "configured_storage") {
        // This test has to come before the next line, which dereferences storage_id.
        if (!storage_id) refuse_validation("destination_storage_id is required for configured_storage");
        // Called only for its refusal when the storage is unknown or belongs to another user; the
        // result is not needed.
        owned(state.store.storages, *storage_id, call, "storage");
        // An absent prefix compares unequal to any string, so it is refused here too. For a user
        // id of "u1" only "quillmere-restored/u1" passes.
        if (prefix != "quillmere-restored/" + call.uid())
            refuse_validation("destination_prefix must be \"quillmere-restored/{user_id}\"");
    } else {
        if (storage_id) refuse_validation("destination_storage_id is only for configured_storage");
        // Outside configured_storage the prefix goes with custom_path alone: that type must have
        // one, and the next check refuses one for original_path and download_folder.
        if (job.destination_type == "custom_path" && !prefix)
            refuse_validation("destination_prefix is required for custom_path");
        if (job.destination_type != "custom_path" && prefix)
            refuse_validation("destination_prefix is only for custom_path and configured_storage");
    }
    job.destination_storage_id = storage_id ? json(*storage_id) : json(nullptr);
    job.destination_prefix = optional_text(prefix);
    // The start time is the caller's, whereas complete takes the end time from timestamp_now().
    job.started_at = call.body.timestamp("started_at");
    state.store.restore_jobs[job.id] = job;
    changed(state.store.restore_jobs, job.id);
    call.ok({{"id", job.id}});
}

// open_job runs first, so a file can join only a job of the same user that is not completed yet.
// The file itself is stored after its last field has been read.
void create_file(Call& call) {
    RestoreJob& job = open_job(call, "job_id");
    RestoreJobFile f;
    f.id = state.next_id();
    f.user_id = call.uid();
    f.job_id = job.id;
    f.remote_file_version_id =
        owned(state.store.versions, call.body.uuid("remote_file_version_id"), call, "file version").id;
    f.encrypted_name = call.body.bytes("encrypted_name");
    f.name_nonce = call.body.bytes("name_nonce", 12);
    f.blind_index = call.body.bytes("blind_index", 32);
    f.original_size = call.body.integer("original_size", kI64Min, kI64Max);
    state.store.restore_job_files[f.id] = f;
    changed(state.store.restore_job_files, f.id);
    // This list is what ties the file to the job's detail answer; a file stored without it would
    // not appear there.
    job.file_ids.push_back(f.id);
    // The totals are kept up to date as files come in, so summary and detail copy them without
    // going through the files.
    count_in(job.totals, f, 1);
    call.ok({{"id", f.id}});
}

void complete_file(Call& call) {
    RestoreJobFile& f = owned(state.store.restore_job_files, call.body.uuid("id"), call, "restore job file");
    // The flag decides, not the status: a file that ended as "failed" or "skipped" cannot be
    // completed again either.
    if (f.completed) refuse_conflict("This restore job file is already completed.");
    RestoreJob& job = state.store.restore_jobs.at(f.job_id);
    count_in(job.totals, f, -1);
    f.restored_size = call.body.integer("restored_size", kI64Min, kI64Max);
    f.total_chunks = call.body.integer("total_chunks", kI32Min, kI32Max);
    // The call brings no separate count of finished chunks, so the total serves for both: 7 is
    // stored as 7 of 7.
    f.chunks_completed = f.total_chunks;
    f.status = call.body.choice("status", {"completed", "skipped", "failed"});
    f.destination_path = optional_text(call.body.opt_text("destination_path"));
    f.error_message = optional_text(call.body.opt_text("error_message"));
    f.completed = true;
    count_in(job.totals, f, 1);
    changed(state.store.restore_job_files, f.id);
    call.ok_empty();
}

void complete(Call& call) {
    RestoreJob& job = open_job(call, "id");
    // The caller chooses the final status; it is not worked out from the statuses of the files.
    job.status = call.body.choice("status", {"completed", "failed"});
    job.error_message = optional_text(call.body.opt_text("error_message"));
    job.completed_at = timestamp_now();
    // This is the flag open_job tests, so from here on create_file and complete answer with a
    // conflict for this job.
    job.completed = true;
    call.ok_empty();
}

// Walks the table from its end: entries A, B, C of one user come back as C, B, A, and both list
// and latest rely on that order. The pointers lead into the store, so they hold only while the
// call has the lock and no job is erased.
std::vector<const RestoreJob*> jobs_of(const Call& call) {
    std::vector<const RestoreJob*> jobs;
    for (auto it = state.store.restore_jobs.rbegin(); it != state.store.restore_jobs.rend(); ++it)
        if (it->second.user_id == call.uid()) jobs.push_back(&it->second);
    return jobs;
}

void list(Call& call) {
    const auto jobs = jobs_of(call);
    // The window is half open: with 25 jobs, first 10 and last 20 give ten rows, while total_count
    // stays 25.
    const auto [first, last] = page_window(call.body, jobs.size());
    json rows = json::array();
    for (std::size_t i = first; i < last; ++i) rows.push_back(summary(*jobs[i]));
    call.ok({{"jobs", rows}, {"total_count", jobs.size()}});
}

void get_detail(Call& call) {
    // Goes through owned and not open_job, so completed jobs can be read as well.
    call.ok({{"job", detail(owned(state.store.restore_jobs, call.body.uuid("id"), call, "restore job"))}});
}

// A user without jobs gets a successful answer with a null job, not a refusal.
void latest(Call& call) {
    const auto jobs = jobs_of(call);
    call.ok({{"job", jobs.empty() ? json(nullptr) : summary(*jobs.front())}});
}

}  // namespace

// Has to run before the server starts, since dispatch looks routes up without the lock. For the
// Input::Object routes a body that is not a JSON object is refused before the handler runs.
void register_restore_jobs() {
    add_route("POST", "api/restore_job/create", Input::Object, create);
    add_route("POST", "api/restore_job/file/create", Input::Object, create_file);
    add_route("POST", "api/restore_job/file/complete", Input::Object, complete_file);
    add_route("POST", "api/restore_job/complete", Input::Object, complete);
    add_route("POST", "api/restore_job/list", Input::Object, list);
    add_route("POST", "api/restore_job/detail", Input::Object, get_detail);
    // With Input::None the handler is given an empty Body, so latest must not read fields from it.
    add_route("GET", "api/restore_job/latest", Input::None, latest);
}

}  // namespace standin
