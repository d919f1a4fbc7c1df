// Backup jobs and their files under "api/backup_job/". The totals are the service's: summed from the
// job files as they are completed.
#include <algorithm>
#include <limits>

#include "testing/service_standin/standin.hpp"

namespace standin {

namespace {

// Chunk counts are held to the 32-bit range and sizes to the 64-bit range. Body::integer takes
// both limits inclusively and refuses what lies outside with a validation error.
constexpr std::int64_t kI32Min = -2147483648LL;
constexpr std::int64_t kI32Max = 2147483647LL;
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// The short form used by list, latest and resumable. The succeeded and failed counts, the error
// message and the files appear only in detail.
json summary(const BackupJob& job) {
    const JobTotals& t = job.totals;
    return {{"id", job.id},
            {"backup_config_id", job.backup_config_id},
            {"status", job.status},
            {"total_files", t.files},
            {"original_bytes", t.original},
            {"uploaded_bytes", t.uploaded},
            {"deduplicated_bytes", t.deduplicated},
            {"started_at", job.started_at},
            {"completed_at", job.completed_at}};
}

// Files come out in the order of file_ids, which is the order they were created in. The at() below
// relies on each listed id having a row, which create_file ensures by storing the file before it
// appends the id.
json detail(const BackupJob& job) {
    const JobTotals& t = job.totals;
    json files = json::array();
    for (const auto& id : job.file_ids) {
        const BackupJobFile& f = state.store.backup_job_files.at(id);
        files.push_back({{"id", f.id},
                         {"encrypted_name", f.encrypted_name},
                         {"name_nonce", f.name_nonce},
                         {"blind_index", f.blind_index},
                         {"original_size", f.original_size},
                         {"uploaded_size", f.uploaded_size},
                         {"deduplicated_size", f.deduplicated_size},
                         {"total_chunks", f.total_chunks},
                         {"deduplicated_chunks", f.deduplicated_chunks},
                         {"status", f.status},
                         {"error_message", f.error_message}});
    }
    return {{"id", job.id},
            {"backup_config_id", job.backup_config_id},
            {"status", job.status},
            {"total_files", t.files},
            {"total_files_succeeded", t.succeeded},
            {"total_files_failed", t.failed},
            {"original_bytes", t.original},
            {"uploaded_bytes", t.uploaded},
            {"deduplicated_bytes", t.deduplicated},
            {"deduplicated_chunks", t.deduplicated_chunks},
            {"error_message", job.error_message},
            {"started_at", job.started_at},
            {"completed_at", job.completed_at},
            {"files", files}};
}

// A job the call changes; it is written back when the call ends.
BackupJob& open_job(const Call& call, const char* key) {
    // The key differs by route: create_file names the job in "job_id", complete names it in "id".
    BackupJob& job = owned(state.store.backup_jobs, call.body.uuid(key), call, "backup job");
    // The flag is also set by abandon_stale, so an interrupted job takes no new files and cannot
    // be completed afterwards either.
    if (job.completed) refuse_conflict("This backup job is already completed.");
    changed(state.store.backup_jobs, job.id);
    return job;
}

// Turns an absent text into an explicit JSON null, so the member stays present in the answers.
json optional_text(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

void create(Call& call) {
    BackupJob job;
    job.id = state.next_id();
    job.user_id = call.uid();
    job.backup_config_id =
        owned(state.store.backup_configs, call.body.uuid("backup_config_id"), call, "backup configuration")
            .id;
    // The start time is the client's own statement, whereas last_activity comes from the service
    // clock. Staleness is measured from the latter, so a client's clock has no influence on it.
    job.started_at = call.body.timestamp("started_at");
    job.last_activity = service_now();
    state.store.backup_jobs[job.id] = job;
    changed(state.store.backup_jobs, job.id);
    call.ok({{"id", job.id}});
}

void create_file(Call& call) {
    BackupJob& job = open_job(call, "job_id");
    BackupJobFile f;
    f.id = state.next_id();
    f.user_id = call.uid();
    f.job_id = job.id;
    f.encrypted_name = call.body.bytes("encrypted_name");
    f.name_nonce = call.body.bytes("name_nonce", 12);
    f.blind_index = call.body.bytes("blind_index", 32);
    f.original_size = call.body.integer("original_size", kI64Min, kI64Max);
    state.store.backup_job_files[f.id] = f;
    changed(state.store.backup_job_files, f.id);
    // The id list and the totals are derived data kept next to the rows. Store::reindex rebuilds
    // both from the job files with the same count_in, so a change to how a file is counted here
    // must hold there too.
    job.file_ids.push_back(f.id);
    count_in(job.totals, f, 1);
    // Each file created or completed restarts the idle time that abandon_stale looks at.
    job.last_activity = service_now();
    call.ok({{"id", f.id}});
}

void complete_file(Call& call) {
    BackupJobFile& f = owned(state.store.backup_job_files, call.body.uuid("id"), call, "backup job file");
    // Completing twice is a conflict, so the final figures of a file are taken once.
    if (f.completed) refuse_conflict("This backup job file is already completed.");
    BackupJob& job = state.store.backup_jobs.at(f.job_id);
    count_in(job.totals, f, -1);
    f.uploaded_size = call.body.integer("uploaded_size", kI64Min, kI64Max);
    f.deduplicated_size = call.body.integer("deduplicated_size", kI64Min, kI64Max);
    f.total_chunks = call.body.integer("total_chunks", kI32Min, kI32Max);
    f.deduplicated_chunks = call.body.integer("deduplicated_chunks", kI32Min, kI32Max);
    f.status = call.body.choice("status", {"completed", "failed"});
    // The member must be present, but may be null when there is nothing to report.
    f.error_message = optional_text(call.body.opt_text("error_message"));
    f.completed = true;
    // The file was counted out with its old values before they were overwritten and is counted in
    // here with the new ones, so the totals move by the difference. For a 1000-byte file whose
    // uploaded_size goes from 0 to 300 with status "completed", files and original stay the same,
    // succeeded rises by 1 and uploaded by 300.
    count_in(job.totals, f, 1);
    job.last_activity = service_now();
    changed(state.store.backup_job_files, f.id);
    changed(state.store.backup_jobs, job.id);
    call.ok_empty();
}

// The client decides the final status; it is not worked out from the counts of failed files. The
// completed flag, not the status text, is what open_job, resumable and abandon_stale test.
void complete(Call& call) {
    BackupJob& job = open_job(call, "id");
    job.status = call.body.choice("status", {"completed", "completed_with_errors", "failed"});
    job.error_message = optional_text(call.body.opt_text("error_message"));
    job.completed_at = timestamp_now();
    job.completed = true;
    call.ok_empty();
}

// Newest first.
std::vector<const BackupJob*> jobs_of(const Call& call) {
    // The pointers lead into the store's map, so they are good only while no job is removed. The
    // callers use them within one call and only read through them.
    std::vector<const BackupJob*> jobs;
    // Walking the map backwards gives newest first because next_id writes a rising counter at a
    // fixed width, which makes the order of the id strings the order of creation.
    for (auto it = state.store.backup_jobs.rbegin(); it != state.store.backup_jobs.rend(); ++it)
        if (it->second.user_id == call.uid()) jobs.push_back(&it->second);
    return jobs;
}

void list(Call& call) {
    const auto jobs = jobs_of(call);
    // The window is half open: with 25 jobs, page 3 and page_size 10 the rows are 20 to 24.
    // total_count below stays 25, the number over all pages.
    const auto [first, last] = page_window(call.body, jobs.size());
    json rows = json::array();
    for (std::size_t i = first; i < last; ++i) rows.push_back(summary(*jobs[i]));
    call.ok({{"jobs", rows}, {"total_count", jobs.size()}});
}

void get_detail(Call& call) {
    call.ok({{"job", detail(owned(state.store.backup_jobs, call.body.uuid("id"), call, "backup job"))}});
}

void latest(Call& call) {
    const auto jobs = jobs_of(call);
    // jobs_of puts the newest job first; a user without jobs gets null, not an error.
    call.ok({{"job", jobs.empty() ? json(nullptr) : summary(*jobs.front())}});
}

// Finds the newest unfinished job of one configuration and tells the client which files it need
// not send again. They are named by blind index, the value create_file received from the client.
void resumable(Call& call) {
    const BackupConfig& config =
        owned(state.store.backup_configs, call.body.uuid("backup_config_id"), call, "backup configuration");
    for (const BackupJob* job : jobs_of(call)) {
        // A finished or interrupted job is passed over, so an older job that is still open can be
        // the one offered.
        if (job->backup_config_id != config.id || job->completed) continue;
        json done = json::array();
        for (const auto& id : job->file_ids) {
            const BackupJobFile& f = state.store.backup_job_files.at(id);
            // Files that failed or were never completed are left out, so the client can tell them
            // from the finished ones.
            if (f.status == "completed") done.push_back(f.blind_index);
        }
        call.ok({{"job", {{"job", summary(*job)}, {"completed_blind_indexes", done}}}});
        return;
    }
    call.ok({{"job", nullptr}});
}

void log_cleanup(Call& call) {
    // Uses owned rather than open_job, since a cleanup may be logged for a job that is already
    // completed.
    BackupJob& job = owned(state.store.backup_jobs, call.body.uuid("job_id"), call, "backup job");
    const json& files = call.body.member("files");
    if (!files.is_array()) refuse_validation("expected a list: files");
    for (const auto& entry : files) {
        if (!entry.is_object()) refuse_validation("expected an object: files[]");
        // Wrapping the entry in a Body gives it the same checks and messages as a top-level
        // record. The rows are appended, so several calls for one job add up.
        const Body row(entry);
        job.cleanup_files.push_back({{"encrypted_name", row.bytes("encrypted_name")},
                                     {"name_nonce", row.bytes("name_nonce", 12)},
                                     {"blind_index", row.bytes("blind_index", 32)},
                                     {"size", row.integer("size", kI64Min, kI64Max)}});
    }
    changed(state.store.backup_jobs, job.id);
    call.ok_empty();
}

// Running jobs idle for longer than the stale limit are marked "interrupted".
void abandon_stale(Call& call) {
    std::int64_t count = 0;
    // Only the caller's own jobs are touched. Rows are changed in place and none is erased, so the
    // iteration stays valid.
    for (auto& [id, job] : state.store.backup_jobs) {
        if (job.user_id != call.uid() || job.completed) continue;
        // An idle time equal to the limit already counts as stale: with a limit of 3600 a job idle
        // for 3599 seconds is skipped and one idle for 3600 is marked. service_now includes the
        // clock offset, so moving the offset forward ages jobs without waiting.
        if (service_now() - job.last_activity < state.stale_after) continue;
        job.status = "interrupted";
        // Setting the flag takes the job out of resumable and out of the next run of this loop, so
        // a second call does not count it again.
        job.completed = true;
        job.completed_at = timestamp_now();
        changed(state.store.backup_jobs, id);
        ++count;
    }
    call.ok({{"count", count}});
}

}  // namespace

void register_backup_jobs() {
    add_route("POST", "api/backup_job/create", Input::Object, create);
    add_route("POST", "api/backup_job/file/create", Input::Object, create_file);
    add_route("POST", "api/backup_job/file/complete", Input::Object, complete_file);
    add_route("POST", "api/backup_job/complete", Input::Object, complete);
    add_route("POST", "api/backup_job/list", Input::Object, list);
    add_route("POST", "api/backup_job/detail", Input::Object, get_detail);
    add_route("GET", "api/backup_job/latest", Input::None, latest);
    add_route("POST", "api/backup_job/resumable", Input::Object, resumable);
    add_route("POST", "api/backup_job/cleanup/log", Input::Object, log_cleanup);
    add_route("POST", "api/backup_job/abandon_stale", Input::None, abandon_stale);
}

}  // namespace standin
