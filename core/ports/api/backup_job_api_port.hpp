/*
 * Abstract interface for recording backup runs at the service: jobs and their files are created
 * and completed, earlier jobs are looked up, and stale ones abandoned. Requests are passed by
 * value, so an implementation owns what it receives and a caller can move a large request in.
 */
#pragma once

#include "api_types/backup_job.hpp"
#include "core/ports/api/api_client_error.hpp"

namespace quillmere_core::ports::api {

// Backup jobs and their job files at the service.
// Calls block on the calling thread; implementations are safe to call from several threads at once.
class BackupJobApiPort {
  public:
    virtual ~BackupJobApiPort() = default;

    virtual ApiResult<api_types::backup_job::CreateBackupJobResponse> create_job(
        api_types::backup_job::CreateBackupJobRequest request) const = 0;
    virtual ApiResult<api_types::backup_job::CreateBackupJobFileResponse> create_job_file(
        api_types::backup_job::CreateBackupJobFileRequest request) const = 0;
    // A void result has no payload, but it still has to be tested, since a refusal or a transport
    // failure is reported only through its error.
    virtual ApiResult<void> complete_job_file(
        api_types::backup_job::CompleteBackupJobFileRequest request) const = 0;
    virtual ApiResult<void> complete_job(api_types::backup_job::CompleteBackupJobRequest request) const = 0;
    virtual ApiResult<api_types::backup_job::ListBackupJobsResponse> list_jobs(
        api_types::backup_job::ListBackupJobsRequest request) const = 0;
    virtual ApiResult<api_types::backup_job::GetBackupJobDetailResponse> get_job_detail(
        api_types::backup_job::GetBackupJobDetailRequest request) const = 0;
    virtual ApiResult<api_types::backup_job::GetLatestBackupJobResponse> get_latest_job() const = 0;
    virtual ApiResult<api_types::backup_job::GetResumableBackupJobResponse> get_resumable_job(
        api_types::backup_job::GetResumableBackupJobRequest request) const = 0;
    virtual ApiResult<void> log_cleanup_files(
        api_types::backup_job::LogCleanupFilesRequest request) const = 0;
    virtual ApiResult<api_types::backup_job::AbandonStaleJobsResponse> abandon_stale_jobs() const = 0;

  protected:
    // Only derived classes can construct, copy or assign this part. With the copy operations
    // declared there are no implicit moves, so moving an implementation copies its base, which
    // holds no data.
    BackupJobApiPort() = default;
    BackupJobApiPort(const BackupJobApiPort&) = default;
    BackupJobApiPort& operator=(const BackupJobApiPort&) = default;
};

}  // namespace quillmere_core::ports::api
