/*
 * Puts the restore-job port on top of an HttpApi, so callers can depend on the port and leave the
 * transport to this class. The adapter is built once from an HttpApi and can then serve any number
 * of calls, since its methods are const and store nothing.
 */
#pragma once

#include <utility>

#include "core/adapters/api/http_api_with_auth.hpp"
#include "core/ports/api/restore_job_api_port.hpp"

namespace quillmere_core::adapters::api {

// RestoreJobApiPort over the service's HTTP API. Holds a copy of HttpApi and nothing else, so copies are
// cheap and share the client and the session.
class HttpRestoreJobApi final : public ports::api::RestoreJobApiPort {
  public:
    // Being explicit, it stops an HttpApi from turning silently into this adapter when passed as
    // an argument.
    explicit HttpRestoreJobApi(HttpApi api) : api_(std::move(api)) {}

    // The reference is valid only while this adapter lives; copy the HttpApi to keep it longer.
    const HttpApi& http() const { return api_; }

    ApiResult<api_types::restore_job::CreateRestoreJobResponse> create_job(
        api_types::restore_job::CreateRestoreJobRequest request) const override;
    ApiResult<api_types::restore_job::CreateRestoreJobFileResponse> create_job_file(
        api_types::restore_job::CreateRestoreJobFileRequest request) const override;
    ApiResult<void> complete_job_file(
        api_types::restore_job::CompleteRestoreJobFileRequest request) const override;
    ApiResult<void> complete_job(api_types::restore_job::CompleteRestoreJobRequest request) const override;
    ApiResult<api_types::restore_job::ListRestoreJobsResponse> list_jobs(
        api_types::restore_job::ListRestoreJobsRequest request) const override;
    ApiResult<api_types::restore_job::GetRestoreJobDetailResponse> get_job_detail(
        api_types::restore_job::GetRestoreJobDetailRequest request) const override;
    ApiResult<api_types::restore_job::GetLatestRestoreJobResponse> get_latest_job() const override;

  private:
    HttpApi api_;
};

}  // namespace quillmere_core::adapters::api
