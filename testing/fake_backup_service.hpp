#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api_types/backup_config.hpp"
#include "api_types/backup_job.hpp"
#include "api_types/chunk.hpp"
#include "api_types/remote_file_version.hpp"
#include "api_types/remote_storage.hpp"
#include "core/ports/api/api_client_error.hpp"
#include "foundation/uuid/uuid.hpp"

// In-memory stand-ins for the service ports the backup engine calls, sharing one state, with a call log
// and fault injection. The state answers like the service: a chunk whose hash it already has is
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
    std::map<foundation::Uuid, JobFile> job_files;
    std::vector<foundation::Uuid> job_file_order;
    std::map<foundation::Uuid, Version> versions;
    std::vector<foundation::Uuid> version_order;
    std::map<std::string, ChunkRecord> chunks;  // by hex hash
    std::vector<api_types::chunk::UpdateChunkStorageMetaRequest> storage_meta_updates;
    std::vector<api_types::backup_job::LogCleanupFilesRequest> cleanup_logs;

    std::vector<std::string> calls;  // operation names, in call order
    std::map<std::string, std::size_t> call_counts;
    std::map<std::pair<std::string, std::size_t>, ApiClientError> faults;  // (op, nth call) -> error
    std::map<std::string, ApiClientError> always_faults;
};

// One service, one state; the port objects share it. Thread-safe.
class FakeBackupService {
  public:
    FakeBackupService();

    // Operation names are "{port}.{operation}", e.g. "chunk.create", "backup_job.complete_job".
    void fail_call(const std::string& op, std::size_t nth, ApiClientError error);
    void fail_always(const std::string& op, ApiClientError error);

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

    struct Shared {
        std::mutex mutex;
        FakeServiceState state;
    };

    // The ports.
    class BackupConfigApi {
      public:
        ApiResult<api_types::backup_config::GetBackupConfigResponse> get_by_id(
            api_types::backup_config::GetBackupConfigRequest request);
        ApiResult<api_types::backup_config::ListBackupConfigWithRemoteStorageResponse>
        list_with_remote_storage(api_types::backup_config::ListBackupConfigWithRemoteStorageRequest request);
        std::shared_ptr<Shared> shared;
    };
    class RemoteStorageApi {
      public:
        ApiResult<api_types::remote_storage::GetRemoteStorageResponse> get_by_id(
            api_types::remote_storage::GetRemoteStorageRequest request);
        ApiResult<api_types::remote_storage::UpdateRemoteStorageStatusResponse> update_status(
            api_types::remote_storage::UpdateRemoteStorageStatusRequest request);
        std::shared_ptr<Shared> shared;
    };
    class BackupJobApi {
      public:
        ApiResult<api_types::backup_job::CreateBackupJobResponse> create_job(
            api_types::backup_job::CreateBackupJobRequest request);
        ApiResult<api_types::backup_job::CreateBackupJobFileResponse> create_job_file(
            api_types::backup_job::CreateBackupJobFileRequest request);
        ApiResult<void> complete_job_file(api_types::backup_job::CompleteBackupJobFileRequest request);
        ApiResult<void> complete_job(api_types::backup_job::CompleteBackupJobRequest request);
        ApiResult<api_types::backup_job::GetResumableBackupJobResponse> get_resumable_job(
            api_types::backup_job::GetResumableBackupJobRequest request);
        ApiResult<void> log_cleanup_files(api_types::backup_job::LogCleanupFilesRequest request);
        std::shared_ptr<Shared> shared;
    };
    class RemoteFileVersionApi {
      public:
        ApiResult<api_types::remote_file_version::CreateFileVersionResponse> create(
            api_types::remote_file_version::CreateFileVersionRequest request);
        ApiResult<void> update_status(api_types::remote_file_version::UpdateFileVersionStatusRequest request);
        std::shared_ptr<Shared> shared;
    };
    class ChunkApi {
      public:
        ApiResult<api_types::chunk::CreateChunkResponse> create(api_types::chunk::CreateChunkRequest request);
        ApiResult<void> update_storage_meta(api_types::chunk::UpdateChunkStorageMetaRequest request);
        std::shared_ptr<Shared> shared;
    };

    BackupConfigApi backup_config_api() const { return {shared_}; }
    RemoteStorageApi remote_storage_api() const { return {shared_}; }
    BackupJobApi backup_job_api() const { return {shared_}; }
    RemoteFileVersionApi remote_file_version_api() const { return {shared_}; }
    ChunkApi chunk_api() const { return {shared_}; }

  private:
    std::shared_ptr<Shared> shared_;
};

// A service-client failure as a transport failure would give it ("Network error: ...").
ApiClientError transport_failure(std::string text = "connection reset");

}  // namespace quillmere_testing
