/*
 * Carries the backup job operations to the service: creating and completing jobs and their files,
 * querying jobs, logging cleanup and abandoning stale jobs. The methods differ in which port_calls
 * helper they pick, which depends on whether there is a request to send and a response to return.
 * No job state is kept here, so the adapter doesn't check that a job was created before it is
 * completed; identifying the job is left to the request.
 */
#include "core/adapters/api/http_backup_job_api.hpp"

#include "core/adapters/api/port_calls.hpp"

namespace quillmere_core::adapters::api {

ApiResult<api_types::backup_job::CreateBackupJobResponse> HttpBackupJobApi::create_job(
    api_types::backup_job::CreateBackupJobRequest request) const {
    return port_calls::post_json<api_types::backup_job::CreateBackupJobResponse>(
        api_, "api/backup_job/create", request);
}

ApiResult<api_types::backup_job::CreateBackupJobFileResponse> HttpBackupJobApi::create_job_file(
    api_types::backup_job::CreateBackupJobFileRequest request) const {
    return port_calls::post_json<api_types::backup_job::CreateBackupJobFileResponse>(
        api_, "api/backup_job/file/create", request);
}

ApiResult<void> HttpBackupJobApi::complete_job_file(
    api_types::backup_job::CompleteBackupJobFileRequest request) const {
    // The helper takes no response type because the method returns ApiResult<void>: the caller
    // learns that the call succeeded or gets the error, and no payload.
    return port_calls::post_json_unit(api_, "api/backup_job/file/complete", request);
}

ApiResult<void> HttpBackupJobApi::complete_job(
    api_types::backup_job::CompleteBackupJobRequest request) const {
    return port_calls::post_json_unit(api_, "api/backup_job/complete", request);
}

ApiResult<api_types::backup_job::ListBackupJobsResponse> HttpBackupJobApi::list_jobs(
    api_types::backup_job::ListBackupJobsRequest request) const {
    return port_calls::post_json<api_types::backup_job::ListBackupJobsResponse>(api_, "api/backup_job/list",
                                                                                request);
}

ApiResult<api_types::backup_job::GetBackupJobDetailResponse> HttpBackupJobApi::get_job_detail(
    api_types::backup_job::GetBackupJobDetailRequest request) const {
    return port_calls::post_json<api_types::backup_job::GetBackupJobDetailResponse>(
        api_, "api/backup_job/detail", request);
}

ApiResult<api_types::backup_job::GetLatestBackupJobResponse> HttpBackupJobApi::get_latest_job() const {
    // There is no input to send, so this uses get, while get_resumable_job has a request and
    // therefore goes through post_json.
    return port_calls::get<api_types::backup_job::GetLatestBackupJobResponse>(api_, "api/backup_job/latest");
}

ApiResult<api_types::backup_job::GetResumableBackupJobResponse> HttpBackupJobApi::get_resumable_job(
    api_types::backup_job::GetResumableBackupJobRequest request) const {
    return port_calls::post_json<api_types::backup_job::GetResumableBackupJobResponse>(
        api_, "api/backup_job/resumable", request);
}

ApiResult<void> HttpBackupJobApi::log_cleanup_files(
    api_types::backup_job::LogCleanupFilesRequest request) const {
    return port_calls::post_json_unit(api_, "api/backup_job/cleanup/log", request);
}

ApiResult<api_types::backup_job::AbandonStaleJobsResponse> HttpBackupJobApi::abandon_stale_jobs() const {
    // Takes no request either, but goes out as a post rather than a get. The response type is
    // still named, so the caller receives a typed result, unlike with the unit calls above.
    return port_calls::post_empty<api_types::backup_job::AbandonStaleJobsResponse>(
        api_, "api/backup_job/abandon_stale");
}

}  // namespace quillmere_core::adapters::api
