/*
 * Carries restore-job operations to the service under api/restore_job, both for whole jobs and for
 * the single files within them. Each method passes the stored HttpApi and a fixed path to a
 * port_calls helper and returns its ApiResult untouched. Progress of a job is not tracked here, so
 * the caller decides when to create and complete things.
 */
#include "core/adapters/api/http_restore_job_api.hpp"

#include "core/adapters/api/port_calls.hpp"

namespace quillmere_core::adapters::api {

ApiResult<api_types::restore_job::CreateRestoreJobResponse> HttpRestoreJobApi::create_job(
    api_types::restore_job::CreateRestoreJobRequest request) const {
    return port_calls::post_json<api_types::restore_job::CreateRestoreJobResponse>(
        api_, "api/restore_job/create", request);
}

ApiResult<api_types::restore_job::CreateRestoreJobFileResponse> HttpRestoreJobApi::create_job_file(
    api_types::restore_job::CreateRestoreJobFileRequest request) const {
    // Calls about one file of a job sit under the extra file/ segment; without it this path would
    // be the one create_job uses.
    return port_calls::post_json<api_types::restore_job::CreateRestoreJobFileResponse>(
        api_, "api/restore_job/file/create", request);
}

ApiResult<void> HttpRestoreJobApi::complete_job_file(
    api_types::restore_job::CompleteRestoreJobFileRequest request) const {
    return port_calls::post_json_unit(api_, "api/restore_job/file/complete", request);
}

ApiResult<void> HttpRestoreJobApi::complete_job(
    api_types::restore_job::CompleteRestoreJobRequest request) const {
    // Completing a job is a separate request from completing its files, and nothing here checks
    // that complete_job_file was called first.
    return port_calls::post_json_unit(api_, "api/restore_job/complete", request);
}

ApiResult<api_types::restore_job::ListRestoreJobsResponse> HttpRestoreJobApi::list_jobs(
    api_types::restore_job::ListRestoreJobsRequest request) const {
    return port_calls::post_json<api_types::restore_job::ListRestoreJobsResponse>(
        api_, "api/restore_job/list", request);
}

ApiResult<api_types::restore_job::GetRestoreJobDetailResponse> HttpRestoreJobApi::get_job_detail(
    api_types::restore_job::GetRestoreJobDetailRequest request) const {
    return port_calls::post_json<api_types::restore_job::GetRestoreJobDetailResponse>(
        api_, "api/restore_job/detail", request);
}

ApiResult<api_types::restore_job::GetLatestRestoreJobResponse> HttpRestoreJobApi::get_latest_job() const {
    // The only call in this adapter that uses the get helper; it passes no request, even where
    // list_jobs posts one.
    return port_calls::get<api_types::restore_job::GetLatestRestoreJobResponse>(api_,
                                                                                "api/restore_job/latest");
}

}  // namespace quillmere_core::adapters::api
