/*
 * Declares the adapter through which code holding the backup job port talks to the service.
 * Methods that produce data return it inside an ApiResult, and those that merely report something
 * return ApiResult<void>. All of them are const and share the single HttpApi member, so a job's
 * progress is never recorded in this object.
 */
#pragma once

#include <utility>

#include "core/adapters/api/http_api_with_auth.hpp"
#include "core/ports/api/backup_job_api_port.hpp"

namespace quillmere_core::adapters::api {

// BackupJobApiPort over the service's HTTP API. Holds a copy of HttpApi and nothing else, so copies are cheap
// and share the client and the session.
class HttpBackupJobApi final : public ports::api::BackupJobApiPort {
  public:
    // The by-value parameter is moved into the member, so a caller that passes an lvalue keeps its
    // own HttpApi. Marked explicit to rule out implicit conversion.
    explicit HttpBackupJobApi(HttpApi api) : api_(std::move(api)) {}

    // Gives access to the member itself, not a copy; the reference is valid only as long as this
    // adapter lives.
    const HttpApi& http() const { return api_; }

    ApiResult<api_types::backup_job::CreateBackupJobResponse> create_job(
        api_types::backup_job::CreateBackupJobRequest request) const override;
    ApiResult<api_types::backup_job::CreateBackupJobFileResponse> create_job_file(
        api_types::backup_job::CreateBackupJobFileRequest request) const override;
    // With no payload in the result, the caller must look at the ApiResult itself to notice a
    // failure.
    ApiResult<void> complete_job_file(
        api_types::backup_job::CompleteBackupJobFileRequest request) const override;
    ApiResult<void> complete_job(api_types::backup_job::CompleteBackupJobRequest request) const override;
    ApiResult<api_types::backup_job::ListBackupJobsResponse> list_jobs(
        api_types::backup_job::ListBackupJobsRequest request) const override;
    ApiResult<api_types::backup_job::GetBackupJobDetailResponse> get_job_detail(
        api_types::backup_job::GetBackupJobDetailRequest request) const override;
    ApiResult<api_types::backup_job::GetLatestBackupJobResponse> get_latest_job() const override;
    ApiResult<api_types::backup_job::GetResumableBackupJobResponse> get_resumable_job(
        api_types::backup_job::GetResumableBackupJobRequest request) const override;
    ApiResult<void> log_cleanup_files(api_types::backup_job::LogCleanupFilesRequest request) const override;
    ApiResult<api_types::backup_job::AbandonStaleJobsResponse> abandon_stale_jobs() const override;

  private:
    HttpApi api_;
};

}  // namespace quillmere_core::adapters::api
