/*
 * Answers the calls of the backup and restore engines from maps and lists in memory, and fails,
 * delays or lines up those calls when a test asks for it. A faked operation first goes through
 * `meet`, which sleeps or waits without the state's lock, then takes the lock and goes through
 * `enter`, which logs and counts the call and may end it with a set fault. Only then does it read
 * or change the state, still under the same lock, so each call is one atomic step. What one port
 * writes another can read: file versions and chunks recorded by a backup are what the restore
 * calls list. The operations at the end are not faked and skip all of this.
 */
#include "testing/fake_backup_service.hpp"

#include <algorithm>
#include <chrono>
#include <expected>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "foundation/encoding/encoding.hpp"

namespace quillmere_testing {
namespace {

using Shared = FakeBackupService::Shared;

// Records the call; returns the injected failure, if any. Called under the state's lock, which every
// caller of the service waits for: nothing here allocates once an operation has been seen.
std::optional<ApiClientError> enter(FakeServiceState& s, std::string_view op) {
    // Logging and counting come before the fault checks, so a call that is made to fail is still
    // in the log and still uses up its number.
    if (s.log_calls) s.calls.emplace_back(op);
    auto count = s.call_counts.find(op);
    if (count == s.call_counts.end()) count = s.call_counts.emplace(std::string(op), 0).first;
    // Numbers start at 1 and are kept per operation: the first "chunk.create" is 1 however many
    // other operations ran before it.
    const std::size_t nth = ++count->second;
    // A standing fault is looked up first and so hides a numbered fault or a throw set for the
    // same operation.
    if (!s.always_faults.empty()) {
        if (auto it = s.always_faults.find(op); it != s.always_faults.end()) return it->second;
    }
    // The key holds a std::string, so a lookup has to build one; the emptiness check spares that
    // work in runs without numbered faults. The entry is not erased, but the count has moved on by
    // the next call, so it fires once.
    if (!s.faults.empty()) {
        if (auto it = s.faults.find({std::string(op), nth}); it != s.faults.end()) return it->second;
    }
    // Reached only when no fault matched: with both set for the same call, the error is returned
    // and nothing is thrown. The exception leaves through the caller's lock_guard, which releases
    // the state.
    if (!s.throws.empty()) {
        if (auto it = s.throws.find({std::string(op), nth}); it != s.throws.end())
            throw std::runtime_error(it->second);
    }
    return std::nullopt;
}

// A meeting arranged for `op`: the call waits for the others it is to meet. The latency set comes
// first, as the way to a far service would.
void meet(Shared& shared, std::string_view op) {
    // The sleep is on the calling thread with no lock held, so delays of parallel calls overlap:
    // four calls at once with 1000 microseconds each are held up for about 1 ms, not 4.
    if (const auto latency = shared.latency_us.load(std::memory_order_relaxed); latency > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(latency));
    // The flag lets calls skip the meeting mutex as long as no meeting was ever arranged. Once set
    // it stays set, and operations without a meeting of their own leave at the lookup below.
    if (!shared.any_meeting.load(std::memory_order_acquire)) return;
    std::unique_lock lock(shared.meeting_mutex);
    auto it = shared.meetings.find(op);
    if (it == shared.meetings.end()) return;
    FakeBackupService::Meeting& m = it->second;
    // With `wanted` 3, the first two calls bring `waiting` to 1 and 2 and sleep; the third brings
    // it to 3, sets `over` and wakes them. `most` keeps the peak, which `waiting` loses as calls
    // leave.
    m.most = std::max(m.most, ++m.waiting);
    if (m.waiting >= m.wanted) m.over = true;
    shared.meeting_changed.notify_all();
    // The wait gives up the meeting mutex, which is what lets the other calls come in and be
    // counted. Once `over` is true the predicate holds at once, so later calls do not sleep here;
    // after a timeout too, later arrivals pass without waiting 20 seconds each.
    if (!shared.meeting_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m.over; }))
        m.over = true;  // never met: the test fails on `most`
    // Every call that was counted in is counted out here, by timeout or not; otherwise calls made
    // one after another would look like calls made together.
    --m.waiting;
}

ApiClientError not_found(std::string what) {
    return ApiClientError::api(api_types::error::NotFound{std::move(what)});
}

}  // namespace

// The kind is Connect whatever the text says, so a test can vary the message but not the kind of
// failure.
ApiClientError transport_failure(std::string text) {
    foundation::http::TransportError error;
    error.kind = foundation::http::TransportError::Kind::Connect;
    error.text = std::move(text);
    return ApiClientError::transport(std::move(error));
}

// The state is held by shared_ptr and each port object keeps its own reference, so ports stay
// usable after this object is gone, and a copy of the service works on the same state.
FakeBackupService::FakeBackupService() : shared_(std::make_shared<Shared>()) {}

// `nth` is matched against the count since the service was made, not since this call: after three
// calls of `op`, the next one is 4. A number already passed, or 0, matches nothing. Setting the
// same pair again replaces the error.
void FakeBackupService::fail_call(const std::string& op, std::size_t nth, ApiClientError error) {
    std::lock_guard lock(shared_->mutex);
    shared_->state.faults.insert_or_assign({op, nth}, std::move(error));
}

// Stays in force for every later call of `op`; the count still goes up meanwhile.
void FakeBackupService::fail_always(const std::string& op, ApiClientError error) {
    std::lock_guard lock(shared_->mutex);
    shared_->state.always_faults.insert_or_assign(op, std::move(error));
}

void FakeBackupService::throw_on_call(const std::string& op, std::size_t nth, std::string what) {
    std::lock_guard lock(shared_->mutex);
    shared_->state.throws.insert_or_assign({op, nth}, std::move(what));
}

// Matches the `original_size` of the request exactly and is not used up: each file of that size is
// refused, so a test needs a size that only its target file has.
void FakeBackupService::fail_job_file_of_size(std::int64_t size, ApiClientError error) {
    std::lock_guard lock(shared_->mutex);
    shared_->state.job_file_faults.insert_or_assign(size, std::move(error));
}

// Arrange a meeting before calls of `op` start: a new entry replaces the old one with its counters
// at zero, including the number of calls waiting.
void FakeBackupService::meet_calls(const std::string& op, std::size_t count) {
    std::lock_guard lock(shared_->meeting_mutex);
    shared_->meetings.insert_or_assign(op, Meeting{count, 0, 0, false});
    shared_->any_meeting.store(true, std::memory_order_release);
}

// Zero turns the delay off. Relaxed order is enough because the number stands alone and guards no
// other data.
void FakeBackupService::set_call_latency(std::chrono::microseconds latency) {
    shared_->latency_us.store(latency.count(), std::memory_order_relaxed);
}

// Only operations with an arranged meeting are counted; for others the answer is 0 even if their
// calls overlapped. After a meeting of 3 that timed out, a 2 means that two calls overlapped and
// the third did not join them.
std::size_t FakeBackupService::most_calls_at_once(const std::string& op) const {
    std::lock_guard lock(shared_->meeting_mutex);
    auto it = shared_->meetings.find(op);
    return it == shared_->meetings.end() ? 0 : it->second.most;
}

// Expands to statements in the body of the operation, so `lock` and `s` live until it returns and
// the whole answer is given under the lock. `meet` must come before the lock: a call waiting there
// while holding it would keep out the calls it waits for. The port must have a `shared` state; one
// made with the default argument has none.
#define QM_FAKE_ENTER(op)                \
    meet(*shared, op);                   \
    std::lock_guard lock(shared->mutex); \
    FakeServiceState& s = shared->state; \
    if (auto fault = enter(s, op)) return std::unexpected(std::move(*fault))

// ---- backup configurations ----

ApiResult<api_types::backup_config::GetBackupConfigResponse> FakeBackupService::BackupConfigApi::get_by_id(
    foundation::Uuid id) const {
    QM_FAKE_ENTER("backup_config.get_by_id");
    auto it = s.configs.find(id);
    if (it == s.configs.end()) return std::unexpected(not_found("backup config"));
    return api_types::backup_config::GetBackupConfigResponse{it->second};
}

ApiResult<api_types::backup_config::ListBackupConfigWithRemoteStorageResponse>
FakeBackupService::BackupConfigApi::list_with_remote_storage(std::string physical_device_id) const {
    QM_FAKE_ENTER("backup_config.list_with_remote_storage");
    api_types::backup_config::ListBackupConfigWithRemoteStorageResponse response;
    for (const auto& c : s.device_configs) {
        // A configuration without a device id is listed for every device; one with an id must
        // match exactly.
        if (!c.physical_device_id || *c.physical_device_id == physical_device_id) response.list.push_back(c);
    }
    return response;
}

// ---- storages ----

ApiResult<api_types::remote_storage::GetRemoteStorageResponse> FakeBackupService::RemoteStorageApi::get_by_id(
    api_types::remote_storage::GetRemoteStorageRequest request) const {
    QM_FAKE_ENTER("remote_storage.get_by_id");
    auto it = s.storages.find(request.id);
    if (it == s.storages.end()) return std::unexpected(not_found("remote storage"));
    return api_types::remote_storage::GetRemoteStorageResponse{it->second};
}

ApiResult<api_types::remote_storage::UpdateRemoteStorageStatusResponse>
FakeBackupService::RemoteStorageApi::update_status(
    api_types::remote_storage::UpdateRemoteStorageStatusRequest request) const {
    QM_FAKE_ENTER("remote_storage.update_status");
    // The status goes into a map of its own: the storage entity that `get_by_id` returns is
    // unchanged, and an id that is not among `storages` is accepted too.
    s.storage_statuses[request.id] = request.status;
    return api_types::remote_storage::UpdateRemoteStorageStatusResponse{true};
}

// ---- backup jobs ----

ApiResult<api_types::backup_job::CreateBackupJobResponse> FakeBackupService::BackupJobApi::create_job(
    api_types::backup_job::CreateBackupJobRequest) const {
    QM_FAKE_ENTER("backup_job.create_job");
    const auto id = foundation::Uuid::new_v4();
    // Only the new id is kept; the request's content is dropped.
    s.jobs.push_back(id);
    return api_types::backup_job::CreateBackupJobResponse{id};
}

ApiResult<api_types::backup_job::CreateBackupJobFileResponse>
FakeBackupService::BackupJobApi::create_job_file(
    api_types::backup_job::CreateBackupJobFileRequest request) const {
    // Made before the lock is taken, so other callers do not wait for it; a call that then fails
    // simply discards the id.
    const auto id = foundation::Uuid::new_v4();
    QM_FAKE_ENTER("backup_job.create_job_file");
    // The refusal comes before anything is stored, so a refused file has no entry in `job_files`
    // or `job_file_order`, though its call was counted.
    if (auto fault = s.job_file_faults.find(request.original_size); fault != s.job_file_faults.end())
        return std::unexpected(fault->second);
    s.job_files[id] = FakeServiceState::JobFile{std::move(request), std::nullopt};
    s.job_file_order.push_back(id);
    return api_types::backup_job::CreateBackupJobFileResponse{id};
}

ApiResult<void> FakeBackupService::BackupJobApi::complete_job_file(
    api_types::backup_job::CompleteBackupJobFileRequest request) const {
    QM_FAKE_ENTER("backup_job.complete_job_file");
    auto it = s.job_files.find(request.id);
    if (it == s.job_files.end()) return std::unexpected(not_found("job file"));
    // A second completion of the same file replaces the first.
    it->second.completion = std::move(request);
    return {};
}

ApiResult<void> FakeBackupService::BackupJobApi::complete_job(
    api_types::backup_job::CompleteBackupJobRequest request) const {
    QM_FAKE_ENTER("backup_job.complete_job");
    // The id is not checked against `jobs`. That lets a run complete a job it got from
    // `get_resumable_job`, whose id is not recorded there.
    s.job_completions.insert_or_assign(request.id, request);
    return {};
}

ApiResult<api_types::backup_job::GetResumableBackupJobResponse>
FakeBackupService::BackupJobApi::get_resumable_job(
    api_types::backup_job::GetResumableBackupJobRequest request) const {
    QM_FAKE_ENTER("backup_job.get_resumable_job");
    api_types::backup_job::GetResumableBackupJobResponse response;
    if (std::find(s.resumable_configs.begin(), s.resumable_configs.end(), request.backup_config_id) !=
        s.resumable_configs.end()) {
        // The job is made up afresh, with a new id on each call, and is not added to `jobs`. For a
        // configuration not listed in `resumable_configs` the response carries no job.
        api_types::backup_job::ResumableBackupJob job;
        job.job.id = foundation::Uuid::new_v4();
        job.job.backup_config_id = request.backup_config_id;
        job.job.status = "running";
        response.job = std::move(job);
    }
    return response;
}

ApiResult<void> FakeBackupService::BackupJobApi::log_cleanup_files(
    api_types::backup_job::LogCleanupFilesRequest request) const {
    QM_FAKE_ENTER("backup_job.log_cleanup_files");
    s.cleanup_logs.push_back(std::move(request));
    return {};
}

// ---- file versions ----

ApiResult<api_types::remote_file_version::CreateFileVersionResponse>
FakeBackupService::RemoteFileVersionApi::create(
    api_types::remote_file_version::CreateFileVersionRequest request) const {
    const auto id = foundation::Uuid::new_v4();
    // Read from the request while it is still whole: it is moved into the record below.
    std::string status(request.status.name());
    QM_FAKE_ENTER("remote_file_version.create");
    // Scans all versions, and only when the test asks for it. The number clashes only within one
    // file of one configuration: two files may both have a version 2, but a second version 2 of
    // the same file gets the Conflict and leaves no record.
    if (s.refuse_repeated_versions) {
        for (const auto& [other_id, other] : s.versions) {
            if (other.request.backup_config_id == request.backup_config_id &&
                other.request.name_blind_index == request.name_blind_index &&
                other.request.version == request.version) {
                return std::unexpected(ApiClientError::api(api_types::error::Conflict{
                    "Version " + std::to_string(request.version) + " of this file already exists."}));
            }
        }
    }
    s.versions[id] = FakeServiceState::Version{std::move(request), {std::move(status)}};
    s.version_order.push_back(id);
    return api_types::remote_file_version::CreateFileVersionResponse{id};
}

ApiResult<void> FakeBackupService::RemoteFileVersionApi::update_status(
    api_types::remote_file_version::UpdateFileVersionStatusRequest request) const {
    QM_FAKE_ENTER("remote_file_version.update_status");
    auto it = s.versions.find(request.id);
    if (it == s.versions.end()) return std::unexpected(not_found("file version"));
    // Statuses are appended, not overwritten: the last is the current one, which the listings go
    // by, and those before it let a test check the path taken. The list starts with the status
    // given at creation, so it has a last element.
    it->second.statuses.emplace_back(request.status.name());
    return {};
}

namespace {

// Turns a stored name back into the typed status for the listings. A name not tested for here,
// "Uploading" included, comes back as Uploading rather than as an error.
api_types::remote_file_version::FileVersionStatus status_named(const std::string& name) {
    namespace st = api_types::remote_file_version::file_version_status;
    if (name == "UploadCompleted") return st::UploadCompleted{};
    if (name == "VerifiedOnRemoteStorage") return st::VerifiedOnRemoteStorage{};
    if (name == "MovedToBin") return st::MovedToBin{};
    if (name == "Restored") return st::Restored{};
    if (name == "Deleted") return st::Deleted{};
    return st::Uploading{};
}

// The configuration's versions whose status passes `keep`, grouped into files by blind index, in
// creation order; one page.
template <class Keep>
std::vector<api_types::remote_file_version::BackedUpFile> files_of(const FakeServiceState& s,
                                                                   const foundation::Uuid& config_id,
                                                                   Keep keep) {
    std::vector<api_types::remote_file_version::BackedUpFile> files;
    for (const auto& id : s.version_order) {
        // `at` throws when an id has no version, so a test that removes a version from `versions`
        // must remove it from `version_order` as well.
        const auto& version = s.versions.at(id);
        const auto& r = version.request;
        if (r.backup_config_id != config_id || !keep(version.statuses.back())) continue;
        auto file = std::find_if(files.begin(), files.end(),
                                 [&](const auto& f) { return f.blind_index == r.name_blind_index; });
        if (file == files.end()) {
            // The file's id is new in every listing, so ids from two listings cannot be compared;
            // the blind index is what identifies a file. Name and nonce come from its first
            // version that passes `keep`.
            files.push_back({foundation::Uuid::new_v4(),
                             r.encrypted_name,
                             r.name_nonce,
                             r.name_blind_index,
                             {},
                             r.size,
                             r.local_file_updated_at,
                             {}});
            // push_back may move the elements, so the iterator is taken anew.
            file = std::prev(files.end());
        }
        // Each later version overwrites the size, so the file shows that of its last created
        // version that passes: sizes 2 and then 3 give 3.
        file->size = r.size;
        file->versions.push_back(
            {id, r.version, r.size, status_named(version.statuses.back()), r.local_file_updated_at});
    }
    return files;
}

}  // namespace

ApiResult<api_types::remote_file_version::ListBackedUpFilesResponse>
FakeBackupService::RemoteFileVersionApi::list_backed_up_files(
    api_types::remote_file_version::ListBackedUpFilesRequest request) const {
    QM_FAKE_ENTER("remote_file_version.list_backed_up_files");
    // The filter works on versions, not files: a file with one binned and one live version appears
    // both here and in `list_bin_versions`, each time with only the versions that fit.
    auto files = files_of(s, request.backup_config_id, [](const std::string& status) {
        return status != "MovedToBin" && status != "Deleted";
    });
    // Counted before `files` is moved into the response; it counts files, not versions.
    const auto total = static_cast<std::int64_t>(files.size());
    return api_types::remote_file_version::ListBackedUpFilesResponse{std::move(files), false, std::nullopt,
                                                                     total};
}

ApiResult<api_types::remote_file_version::ListBinVersionsResponse>
FakeBackupService::RemoteFileVersionApi::list_bin_versions(
    api_types::remote_file_version::ListBinVersionsRequest request) const {
    QM_FAKE_ENTER("remote_file_version.list_bin_versions");
    return api_types::remote_file_version::ListBinVersionsResponse{files_of(
        s, request.backup_config_id, [](const std::string& status) { return status == "MovedToBin"; })};
}

// ---- chunks ----

ApiResult<api_types::chunk::CreateChunkResponse> FakeBackupService::ChunkApi::create(
    api_types::chunk::CreateChunkRequest request) const {
    const std::string hash = foundation::encoding::hex_encode(request.hash);
    const auto new_id = foundation::Uuid::new_v4();
    QM_FAKE_ENTER("chunk.create");
    // Copied because both branches move the request away before the id is last used.
    const auto version_id = request.remote_file_version_id;
    auto it = s.chunks.find(hash);
    // A known hash keeps its id and its storage metadata, and the new request is only added to its
    // registrations. If versions A and B both register the same bytes, A is answered with `false`,
    // B with `true` and the same id, and the one record holds two registrations.
    if (it != s.chunks.end()) {
        s.chunks_by_version[version_id].insert(hash);
        it->second.registrations.push_back(std::move(request));
        return api_types::chunk::CreateChunkResponse{it->second.id, true};
    }
    FakeServiceState::ChunkRecord record{new_id, request.storage_meta, {}};
    record.registrations.push_back(std::move(request));
    const auto id = record.id;
    s.chunks.emplace(hash, std::move(record));
    // The three maps change together under the lock: the record by hash, the hash by version and
    // the hash by id. The version's id is not checked here.
    s.chunks_by_version[version_id].insert(hash);
    s.chunk_hash_by_id.emplace(id, hash);
    return api_types::chunk::CreateChunkResponse{id, false};
}

// The catalogue's chunks of one version, in index order, each with the metadata stored with it.
ApiResult<api_types::restore_file_info::GetFileVersionChunksResponse>
FakeBackupService::ChunkApi::get_chunks_for_version(
    api_types::restore_file_info::GetFileVersionChunksRequest request) const {
    QM_FAKE_ENTER("chunk.get_chunks_for_version");
    if (!s.versions.contains(request.version_id)) return std::unexpected(not_found("file version"));
    api_types::restore_file_info::GetFileVersionChunksResponse response;
    // A version without registered chunks, such as that of an empty file, gives an empty list;
    // only an unknown version is NotFound.
    if (auto found = s.chunks_by_version.find(request.version_id); found != s.chunks_by_version.end()) {
        for (const auto& hash : found->second) {
            auto record = s.chunks.find(hash);
            // A hash may outlive its record when a test erases a chunk from `chunks`; it is then
            // left out of the answer.
            if (record == s.chunks.end()) continue;
            // The set names a hash once per version, but the registrations hold each place it is
            // used: the same bytes at index 0 and index 3 give two entries with the same chunk id.
            // Registrations of other versions that share the chunk are passed over.
            for (const auto& registration : record->second.registrations) {
                if (registration.remote_file_version_id != request.version_id) continue;
                response.chunks.push_back({record->second.id, registration.chunk_index, registration.hash,
                                           static_cast<std::int64_t>(registration.size),
                                           record->second.storage_meta});
            }
        }
    }
    // The set yields hashes in text order, which says nothing about their place in the file, so
    // the entries must be sorted before the file can be put together from them.
    std::ranges::stable_sort(response.chunks, {},
                             &api_types::restore_file_info::RestoreChunkInfo::chunk_index);
    return response;
}

ApiResult<void> FakeBackupService::ChunkApi::update_storage_meta(
    api_types::chunk::UpdateChunkStorageMetaRequest request) const {
    QM_FAKE_ENTER("chunk.update_storage_meta");
    // Records a test placed in the state directly are found by a scan.
    auto hash = s.chunk_hash_by_id.find(request.chunk_id);
    // The scan is only for ids missing from the index. An id that is indexed but whose chunk was
    // erased is NotFound without a scan.
    auto it = hash != s.chunk_hash_by_id.end()
                  ? s.chunks.find(hash->second)
                  : std::find_if(s.chunks.begin(), s.chunks.end(),
                                 [&](const auto& entry) { return entry.second.id == request.chunk_id; });
    if (it == s.chunks.end()) return std::unexpected(not_found("chunk"));
    // The metadata belongs to the chunk, so every version that shares it sees the change in
    // `get_chunks_for_version`. It is copied first because the next line moves the request into
    // the log, which holds successful updates only.
    it->second.storage_meta = request.storage_meta;
    s.storage_meta_updates.push_back(std::move(request));
    return {};
}

// ---- restore jobs ----

ApiResult<api_types::restore_job::CreateRestoreJobResponse> FakeBackupService::RestoreJobApi::create_job(
    api_types::restore_job::CreateRestoreJobRequest request) const {
    QM_FAKE_ENTER("restore_job.create_job");
    const auto id = foundation::Uuid::new_v4();
    s.restore_jobs[id] = FakeServiceState::RestoreJob{std::move(request), std::nullopt};
    return api_types::restore_job::CreateRestoreJobResponse{id};
}

ApiResult<api_types::restore_job::CreateRestoreJobFileResponse>
FakeBackupService::RestoreJobApi::create_job_file(
    api_types::restore_job::CreateRestoreJobFileRequest request) const {
    const auto id = foundation::Uuid::new_v4();
    QM_FAKE_ENTER("restore_job.create_job_file");
    // Unlike a backup job file, a restore job file needs a job that exists, so `create_job` has to
    // come first.
    if (!s.restore_jobs.contains(request.job_id)) return std::unexpected(not_found("restore job"));
    s.restore_job_files[id] = FakeServiceState::RestoreJobFile{std::move(request), std::nullopt};
    return api_types::restore_job::CreateRestoreJobFileResponse{id};
}

ApiResult<void> FakeBackupService::RestoreJobApi::complete_job_file(
    api_types::restore_job::CompleteRestoreJobFileRequest request) const {
    QM_FAKE_ENTER("restore_job.complete_job_file");
    auto it = s.restore_job_files.find(request.id);
    if (it == s.restore_job_files.end()) return std::unexpected(not_found("restore job file"));
    it->second.completion = std::move(request);
    return {};
}

ApiResult<void> FakeBackupService::RestoreJobApi::complete_job(
    api_types::restore_job::CompleteRestoreJobRequest request) const {
    QM_FAKE_ENTER("restore_job.complete_job");
    auto it = s.restore_jobs.find(request.id);
    if (it == s.restore_jobs.end()) return std::unexpected(not_found("restore job"));
    // Does not look at the job's files: a job can be completed while some of them have no
    // completion yet, so tests check the files separately.
    it->second.completion = std::move(request);
    return {};
}

}  // namespace quillmere_testing

namespace quillmere_testing {
namespace {
// The fixed text tells a call to an operation without a fake apart from a failure a test injected.
ApiClientError not_faked() {
    return transport_failure("not faked");
}
}  // namespace

// Defines a port method that only fails. It takes no lock and does not go through `enter`, so the
// call is neither logged nor counted and no fault can be set for it. The last argument is a bare
// parameter type, since the body uses no parameter, and is left out for methods without one.
#define QM_NOT_FAKED(Ret, Cls, name, ...)                 \
    Ret FakeBackupService::Cls::name(__VA_ARGS__) const { \
        return std::unexpected(not_faked());              \
    }

namespace bc = api_types::backup_config;
namespace rs = api_types::remote_storage;
namespace bj = api_types::backup_job;
namespace rfv = api_types::remote_file_version;
namespace ld = api_types::local_device;
namespace rj = api_types::restore_job;

// The port classes declare these methods as overrides, so each needs a definition before the
// classes can be linked. The bin operations are among them: to have a version in the bin, a test
// sets MovedToBin through `update_status` of the file version port.
QM_NOT_FAKED(ApiResult<bc::CreateBackupConfigResponse>, BackupConfigApi, create,
             bc::CreateBackupConfigRequest)
QM_NOT_FAKED(ApiResult<bc::ListAllBackupConfigsResponse>, BackupConfigApi, list_all)
QM_NOT_FAKED(ApiResult<bc::ToggleBackupConfigResponse>, BackupConfigApi, toggle_active,
             bc::ToggleBackupConfigRequest)
QM_NOT_FAKED(ApiResult<bc::RenameBackupConfigResponse>, BackupConfigApi, rename,
             bc::RenameBackupConfigRequest)
QM_NOT_FAKED(ApiResult<bc::UpdateCleanupTypeResponse>, BackupConfigApi, update_cleanup_type,
             bc::UpdateCleanupTypeRequest)
QM_NOT_FAKED(ApiResult<bc::UpdateExclusionConfigResponse>, BackupConfigApi, update_exclusion_config,
             bc::UpdateExclusionConfigRequest)
QM_NOT_FAKED(ApiResult<rs::CreateRemoteStorageResponse>, RemoteStorageApi, create,
             rs::CreateRemoteStorageRequest)
QM_NOT_FAKED(ApiResult<rs::ListRemoteStoragesResponse>, RemoteStorageApi, list)
QM_NOT_FAKED(ApiResult<rs::ReauthRemoteStorageResponse>, RemoteStorageApi, reauth,
             rs::ReauthRemoteStorageRequest)
QM_NOT_FAKED(ApiResult<bj::ListBackupJobsResponse>, BackupJobApi, list_jobs, bj::ListBackupJobsRequest)
QM_NOT_FAKED(ApiResult<bj::GetBackupJobDetailResponse>, BackupJobApi, get_job_detail,
             bj::GetBackupJobDetailRequest)
QM_NOT_FAKED(ApiResult<bj::GetLatestBackupJobResponse>, BackupJobApi, get_latest_job)
QM_NOT_FAKED(ApiResult<bj::AbandonStaleJobsResponse>, BackupJobApi, abandon_stale_jobs)
QM_NOT_FAKED(ApiResult<void>, RemoteFileVersionApi, move_to_bin, rfv::MoveVersionToBinRequest)
QM_NOT_FAKED(ApiResult<void>, RemoteFileVersionApi, move_all_to_bin, rfv::MoveAllVersionsToBinRequest)
QM_NOT_FAKED(ApiResult<void>, RemoteFileVersionApi, restore_from_bin, rfv::RestoreVersionFromBinRequest)
QM_NOT_FAKED(ApiResult<rj::ListRestoreJobsResponse>, RestoreJobApi, list_jobs, rj::ListRestoreJobsRequest)
QM_NOT_FAKED(ApiResult<rj::GetRestoreJobDetailResponse>, RestoreJobApi, get_job_detail,
             rj::GetRestoreJobDetailRequest)
QM_NOT_FAKED(ApiResult<rj::GetLatestRestoreJobResponse>, RestoreJobApi, get_latest_job)
QM_NOT_FAKED(ApiResult<ld::CreateLocalDeviceResponse>, LocalDeviceApi, create, ld::CreateLocalDeviceRequest)
QM_NOT_FAKED(ApiResult<ld::GetLocalDeviceByPhysicalIdResponse>, LocalDeviceApi, get_by_physical_id,
             ld::GetLocalDeviceByPhysicalIdRequest)
QM_NOT_FAKED(ApiResult<ld::GetOrCreateLocalDeviceResponse>, LocalDeviceApi, get_or_create,
             ld::GetOrCreateLocalDeviceRequest)
QM_NOT_FAKED(ApiResult<ld::ListDevicesByPlatformResponse>, LocalDeviceApi, list_by_platform,
             ld::ListDevicesByPlatformRequest)
QM_NOT_FAKED(ApiResult<ld::ListAllDevicesResponse>, LocalDeviceApi, list_all)

}  // namespace quillmere_testing
