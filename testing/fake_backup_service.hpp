#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "api_types/backup_config.hpp"
#include "api_types/backup_job.hpp"
#include "api_types/chunk.hpp"
#include "api_types/remote_file_version.hpp"
#include "api_types/remote_storage.hpp"
#include "api_types/restore_job.hpp"
#include "core/ports/api/api_client_error.hpp"
#include "core/ports/api/backup_config_api_port.hpp"
#include "core/ports/api/backup_job_api_port.hpp"
#include "core/ports/api/chunk_api_port.hpp"
#include "core/ports/api/local_device_api_port.hpp"
#include "core/ports/api/remote_file_version_api_port.hpp"
#include "core/ports/api/remote_storage_api_port.hpp"
#include "core/ports/api/restore_job_api_port.hpp"
#include "foundation/uuid/uuid.hpp"

// In-memory stand-ins for the service ports the backup and restore engines call, sharing one state, with a
// call log and fault injection. The state answers like the service: a chunk whose hash it already has is
// "existed_in_db" and keeps its stored metadata.
namespace quillmere_testing {

using quillmere_core::ports::api::ApiClientError;
using quillmere_core::ports::api::ApiResult;

struct FakeServiceState {
    struct JobFile {
        api_types::backup_job::CreateBackupJobFileRequest request;
        std::optional<api_types::backup_job::CompleteBackupJobFileRequest> completion;
    };
    struct Version {
        api_types::remote_file_version::CreateFileVersionRequest request;
        std::vector<std::string> statuses;  // status names, "Uploading" first
    };
    struct RestoreJob {
        api_types::restore_job::CreateRestoreJobRequest request;
        std::optional<api_types::restore_job::CompleteRestoreJobRequest> completion;
    };
    struct RestoreJobFile {
        api_types::restore_job::CreateRestoreJobFileRequest request;
        std::optional<api_types::restore_job::CompleteRestoreJobFileRequest> completion;
    };
    struct ChunkRecord {
        foundation::Uuid id;
        api_types::chunk::ChunkStorageMeta storage_meta;
        std::vector<api_types::chunk::CreateChunkRequest> registrations;
    };

    std::map<foundation::Uuid, api_types::backup_config::BackupConfig> configs;
    std::vector<api_types::backup_config::BackupConfigWithRemoteStorage> device_configs;
    std::map<foundation::Uuid, api_types::remote_storage::RemoteStorageEntity> storages;
    std::map<foundation::Uuid, api_types::remote_storage::RemoteStorageStatus> storage_statuses;
    std::vector<foundation::Uuid> resumable_configs;

    std::vector<foundation::Uuid> jobs;  // in creation order
    std::map<foundation::Uuid, api_types::backup_job::CompleteBackupJobRequest> job_completions;
    // The records that grow with the files of a run are hashed: every call finds one under the one lock
    // that all callers wait for.
    std::unordered_map<foundation::Uuid, JobFile> job_files;
    std::vector<foundation::Uuid> job_file_order;
    std::unordered_map<foundation::Uuid, Version> versions;
    std::vector<foundation::Uuid> version_order;
    std::unordered_map<std::string, ChunkRecord> chunks;  // by hex hash
    // Lookups the catalogue answers without a scan: the hex hashes registered per version, hash per id.
    // Tests may edit `chunks` directly; these only narrow the search.
    std::unordered_map<foundation::Uuid, std::set<std::string>> chunks_by_version;
    std::unordered_map<foundation::Uuid, std::string> chunk_hash_by_id;
    std::vector<api_types::chunk::UpdateChunkStorageMetaRequest> storage_meta_updates;
    std::vector<api_types::backup_job::LogCleanupFilesRequest> cleanup_logs;
    std::map<foundation::Uuid, RestoreJob> restore_jobs;
    std::unordered_map<foundation::Uuid, RestoreJobFile> restore_job_files;

    std::vector<std::string> calls;  // operation names, in call order, while log_calls
    bool log_calls = true;           // benchmarks turn it off: a long run would measure the log
    std::map<std::string, std::size_t, std::less<>> call_counts;
    std::map<std::pair<std::string, std::size_t>, ApiClientError> faults;  // (op, nth call) -> error
    std::map<std::string, ApiClientError, std::less<>> always_faults;
    std::map<std::pair<std::string, std::size_t>, std::string> throws;  // (op, nth call) -> what()
    // Job-file records refused by the file's size: one file's record, whatever order calls in flight
    // arrive in (a count picks whichever call happens to come nth).
    std::map<std::int64_t, ApiClientError> job_file_faults;
    // Like a service that refuses a second version with a number the file already has (Conflict
    // "Version {n} of this file already exists."); off: every number is accepted.
    bool refuse_repeated_versions = false;
};

// One service, one state; the port objects share it. Thread-safe.
class FakeBackupService {
  public:
    FakeBackupService();

    // Operation names are "{port}.{operation}", e.g. "chunk.create", "backup_job.complete_job".
    void fail_call(const std::string& op, std::size_t nth, ApiClientError error);
    void fail_always(const std::string& op, ApiClientError error);
    // The nth call of `op` throws std::runtime_error(what) instead of answering: a fault of the code
    // that calls, not of the service.
    void throw_on_call(const std::string& op, std::size_t nth, std::string what);
    // The job-file record of a file of `size` bytes is refused with `error`.
    void fail_job_file_of_size(std::int64_t size, ApiClientError error);

    // Calls of `op` wait, outside the state's lock, until `count` of them wait together; from then on
    // they go straight through. A wait that never meets gives up after a long while, so that a run
    // whose calls never overlap ends and fails its test instead of hanging.
    void meet_calls(const std::string& op, std::size_t count);
    // The most calls of `op` seen waiting at once.
    std::size_t most_calls_at_once(const std::string& op) const;
    // Every call takes at least this long, as over a network: a run then sees a far service however
    // fast or loaded the machine is.
    void set_call_latency(std::chrono::microseconds latency);

    // Runs `fn` on the state under the lock.
    template <class F>
    auto with_state(F&& fn) const {
        std::lock_guard lock(shared_->mutex);
        return fn(shared_->state);
    }
    FakeServiceState snapshot() const {
        return with_state([](const FakeServiceState& s) { return s; });
    }
    std::vector<std::string> calls() const {
        return with_state([](const FakeServiceState& s) { return s.calls; });
    }

    struct Meeting {
        std::size_t wanted = 0;
        std::size_t waiting = 0;
        std::size_t most = 0;
        bool over = false;
    };
    struct Shared {
        std::mutex mutex;
        FakeServiceState state;
        std::atomic<bool> any_meeting{false};
        std::atomic<std::int64_t> latency_us{0};
        std::mutex meeting_mutex;
        std::condition_variable meeting_changed;
        std::map<std::string, Meeting, std::less<>> meetings;
    };

    // The ports. Operations the backup engine does not use answer a transport failure.
    class BackupConfigApi final : public quillmere_core::ports::api::BackupConfigApiPort {
      public:
        explicit BackupConfigApi(std::shared_ptr<Shared> s = {}) : shared(std::move(s)) {}
        BackupConfigApi(const BackupConfigApi& o) : BackupConfigApiPort(o), shared(o.shared) {}
        BackupConfigApi& operator=(const BackupConfigApi& o) {
            shared = o.shared;
            return *this;
        }
        ApiResult<api_types::backup_config::CreateBackupConfigResponse> create(
            api_types::backup_config::CreateBackupConfigRequest) const override;
        ApiResult<api_types::backup_config::ListBackupConfigWithRemoteStorageResponse>
        list_with_remote_storage(std::string physical_device_id) const override;
        ApiResult<api_types::backup_config::GetBackupConfigResponse> get_by_id(
            foundation::Uuid id) const override;
        ApiResult<api_types::backup_config::ListAllBackupConfigsResponse> list_all() const override;
        ApiResult<api_types::backup_config::ToggleBackupConfigResponse> toggle_active(
            api_types::backup_config::ToggleBackupConfigRequest) const override;
        ApiResult<api_types::backup_config::RenameBackupConfigResponse> rename(
            api_types::backup_config::RenameBackupConfigRequest) const override;
        ApiResult<api_types::backup_config::UpdateCleanupTypeResponse> update_cleanup_type(
            api_types::backup_config::UpdateCleanupTypeRequest) const override;
        ApiResult<api_types::backup_config::UpdateExclusionConfigResponse> update_exclusion_config(
            api_types::backup_config::UpdateExclusionConfigRequest) const override;
        std::shared_ptr<Shared> shared;
    };
    class RemoteStorageApi final : public quillmere_core::ports::api::RemoteStorageApiPort {
      public:
        explicit RemoteStorageApi(std::shared_ptr<Shared> s = {}) : shared(std::move(s)) {}
        RemoteStorageApi(const RemoteStorageApi& o) : RemoteStorageApiPort(o), shared(o.shared) {}
        RemoteStorageApi& operator=(const RemoteStorageApi& o) {
            shared = o.shared;
            return *this;
        }
        ApiResult<api_types::remote_storage::CreateRemoteStorageResponse> create(
            api_types::remote_storage::CreateRemoteStorageRequest) const override;
        ApiResult<api_types::remote_storage::GetRemoteStorageResponse> get_by_id(
            api_types::remote_storage::GetRemoteStorageRequest request) const override;
        ApiResult<api_types::remote_storage::ListRemoteStoragesResponse> list() const override;
        ApiResult<api_types::remote_storage::UpdateRemoteStorageStatusResponse> update_status(
            api_types::remote_storage::UpdateRemoteStorageStatusRequest request) const override;
        ApiResult<api_types::remote_storage::ReauthRemoteStorageResponse> reauth(
            api_types::remote_storage::ReauthRemoteStorageRequest) const override;
        std::shared_ptr<Shared> shared;
    };
    class BackupJobApi final : public quillmere_core::ports::api::BackupJobApiPort {
      public:
        explicit BackupJobApi(std::shared_ptr<Shared> s = {}) : shared(std::move(s)) {}
        BackupJobApi(const BackupJobApi& o) : BackupJobApiPort(o), shared(o.shared) {}
        BackupJobApi& operator=(const BackupJobApi& o) {
            shared = o.shared;
            return *this;
        }
        ApiResult<api_types::backup_job::CreateBackupJobResponse> create_job(
            api_types::backup_job::CreateBackupJobRequest request) const override;
        ApiResult<api_types::backup_job::CreateBackupJobFileResponse> create_job_file(
            api_types::backup_job::CreateBackupJobFileRequest request) const override;
        ApiResult<void> complete_job_file(
            api_types::backup_job::CompleteBackupJobFileRequest request) const override;
        ApiResult<void> complete_job(api_types::backup_job::CompleteBackupJobRequest request) const override;
        ApiResult<api_types::backup_job::ListBackupJobsResponse> list_jobs(
            api_types::backup_job::ListBackupJobsRequest) const override;
        ApiResult<api_types::backup_job::GetBackupJobDetailResponse> get_job_detail(
            api_types::backup_job::GetBackupJobDetailRequest) const override;
        ApiResult<api_types::backup_job::GetLatestBackupJobResponse> get_latest_job() const override;
        ApiResult<api_types::backup_job::GetResumableBackupJobResponse> get_resumable_job(
            api_types::backup_job::GetResumableBackupJobRequest request) const override;
        ApiResult<void> log_cleanup_files(
            api_types::backup_job::LogCleanupFilesRequest request) const override;
        ApiResult<api_types::backup_job::AbandonStaleJobsResponse> abandon_stale_jobs() const override;
        std::shared_ptr<Shared> shared;
    };
    class RemoteFileVersionApi final : public quillmere_core::ports::api::RemoteFileVersionApiPort {
      public:
        explicit RemoteFileVersionApi(std::shared_ptr<Shared> s = {}) : shared(std::move(s)) {}
        RemoteFileVersionApi(const RemoteFileVersionApi& o) : RemoteFileVersionApiPort(o), shared(o.shared) {}
        RemoteFileVersionApi& operator=(const RemoteFileVersionApi& o) {
            shared = o.shared;
            return *this;
        }
        ApiResult<api_types::remote_file_version::CreateFileVersionResponse> create(
            api_types::remote_file_version::CreateFileVersionRequest request) const override;
        ApiResult<void> update_status(
            api_types::remote_file_version::UpdateFileVersionStatusRequest request) const override;
        // One page: every file of the configuration with a version that is neither binned nor deleted.
        ApiResult<api_types::remote_file_version::ListBackedUpFilesResponse> list_backed_up_files(
            api_types::remote_file_version::ListBackedUpFilesRequest request) const override;
        ApiResult<void> move_to_bin(api_types::remote_file_version::MoveVersionToBinRequest) const override;
        ApiResult<void> move_all_to_bin(
            api_types::remote_file_version::MoveAllVersionsToBinRequest) const override;
        ApiResult<void> restore_from_bin(
            api_types::remote_file_version::RestoreVersionFromBinRequest) const override;
        ApiResult<api_types::remote_file_version::ListBinVersionsResponse> list_bin_versions(
            api_types::remote_file_version::ListBinVersionsRequest request) const override;
        std::shared_ptr<Shared> shared;
    };
    class ChunkApi final : public quillmere_core::ports::api::ChunkApiPort {
      public:
        explicit ChunkApi(std::shared_ptr<Shared> s = {}) : shared(std::move(s)) {}
        ChunkApi(const ChunkApi& o) : ChunkApiPort(o), shared(o.shared) {}
        ChunkApi& operator=(const ChunkApi& o) {
            shared = o.shared;
            return *this;
        }
        ApiResult<api_types::chunk::CreateChunkResponse> create(
            api_types::chunk::CreateChunkRequest request) const override;
        ApiResult<api_types::restore_file_info::GetFileVersionChunksResponse> get_chunks_for_version(
            api_types::restore_file_info::GetFileVersionChunksRequest) const override;
        ApiResult<void> update_storage_meta(
            api_types::chunk::UpdateChunkStorageMetaRequest request) const override;
        std::shared_ptr<Shared> shared;
    };
    class RestoreJobApi final : public quillmere_core::ports::api::RestoreJobApiPort {
      public:
        explicit RestoreJobApi(std::shared_ptr<Shared> s = {}) : shared(std::move(s)) {}
        RestoreJobApi(const RestoreJobApi& o) : RestoreJobApiPort(o), shared(o.shared) {}
        RestoreJobApi& operator=(const RestoreJobApi& o) {
            shared = o.shared;
            return *this;
        }
        ApiResult<api_types::restore_job::CreateRestoreJobResponse> create_job(
            api_types::restore_job::CreateRestoreJobRequest request) const override;
        ApiResult<api_types::restore_job::CreateRestoreJobFileResponse> create_job_file(
            api_types::restore_job::CreateRestoreJobFileRequest request) const override;
        ApiResult<void> complete_job_file(
            api_types::restore_job::CompleteRestoreJobFileRequest request) const override;
        ApiResult<void> complete_job(
            api_types::restore_job::CompleteRestoreJobRequest request) const override;
        ApiResult<api_types::restore_job::ListRestoreJobsResponse> list_jobs(
            api_types::restore_job::ListRestoreJobsRequest) const override;
        ApiResult<api_types::restore_job::GetRestoreJobDetailResponse> get_job_detail(
            api_types::restore_job::GetRestoreJobDetailRequest) const override;
        ApiResult<api_types::restore_job::GetLatestRestoreJobResponse> get_latest_job() const override;
        std::shared_ptr<Shared> shared;
    };
    // Unused by the backup engine; every call is a transport failure.
    class LocalDeviceApi final : public quillmere_core::ports::api::LocalDeviceApiPort {
      public:
        LocalDeviceApi() = default;
        LocalDeviceApi(const LocalDeviceApi& o) : LocalDeviceApiPort(o) {}
        LocalDeviceApi& operator=(const LocalDeviceApi&) { return *this; }
        ApiResult<api_types::local_device::CreateLocalDeviceResponse> create(
            api_types::local_device::CreateLocalDeviceRequest) const override;
        ApiResult<api_types::local_device::GetLocalDeviceByPhysicalIdResponse> get_by_physical_id(
            api_types::local_device::GetLocalDeviceByPhysicalIdRequest) const override;
        ApiResult<api_types::local_device::GetOrCreateLocalDeviceResponse> get_or_create(
            api_types::local_device::GetOrCreateLocalDeviceRequest) const override;
        ApiResult<api_types::local_device::ListDevicesByPlatformResponse> list_by_platform(
            api_types::local_device::ListDevicesByPlatformRequest) const override;
        ApiResult<api_types::local_device::ListAllDevicesResponse> list_all() const override;
    };

    BackupConfigApi backup_config_api() const { return BackupConfigApi(shared_); }
    RemoteStorageApi remote_storage_api() const { return RemoteStorageApi(shared_); }
    BackupJobApi backup_job_api() const { return BackupJobApi(shared_); }
    RemoteFileVersionApi remote_file_version_api() const { return RemoteFileVersionApi(shared_); }
    ChunkApi chunk_api() const { return ChunkApi(shared_); }
    RestoreJobApi restore_job_api() const { return RestoreJobApi(shared_); }

  private:
    std::shared_ptr<Shared> shared_;
};

// A service-client failure as a transport failure would give it ("Network error: ...").
ApiClientError transport_failure(std::string text = "connection reset");

}  // namespace quillmere_testing
