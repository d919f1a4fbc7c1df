/*
 * An interface of pure virtual calls that create restore jobs and their files, mark each as
 * complete and read jobs back. Files and jobs are completed by separate calls, and the interface
 * itself enforces no order between them.
 */
#pragma once

#include "api_types/restore_job.hpp"
#include "core/ports/api/api_client_error.hpp"

namespace quillmere_core::ports::api {

// Restore jobs and their job files at the service.
// Calls block on the calling thread; implementations are safe to call from several threads at once.
class RestoreJobApiPort {
  public:
    virtual ~RestoreJobApiPort() = default;

    virtual ApiResult<api_types::restore_job::CreateRestoreJobResponse> create_job(
        api_types::restore_job::CreateRestoreJobRequest request) const = 0;
    virtual ApiResult<api_types::restore_job::CreateRestoreJobFileResponse> create_job_file(
        api_types::restore_job::CreateRestoreJobFileRequest request) const = 0;
    // Success brings no updated job file back, so a caller that needs the new state must read it
    // with a separate call.
    virtual ApiResult<void> complete_job_file(
        api_types::restore_job::CompleteRestoreJobFileRequest request) const = 0;
    virtual ApiResult<void> complete_job(api_types::restore_job::CompleteRestoreJobRequest request) const = 0;
    virtual ApiResult<api_types::restore_job::ListRestoreJobsResponse> list_jobs(
        api_types::restore_job::ListRestoreJobsRequest request) const = 0;
    virtual ApiResult<api_types::restore_job::GetRestoreJobDetailResponse> get_job_detail(
        api_types::restore_job::GetRestoreJobDetailRequest request) const = 0;
    // Takes no request, so the caller has no say in which job is chosen.
    virtual ApiResult<api_types::restore_job::GetLatestRestoreJobResponse> get_latest_job() const = 0;

  protected:
    RestoreJobApiPort() = default;
    // Protected copying lets derived classes be copyable without exposing copies of the bare base.
    RestoreJobApiPort(const RestoreJobApiPort&) = default;
    RestoreJobApiPort& operator=(const RestoreJobApiPort&) = default;
};

}  // namespace quillmere_core::ports::api
