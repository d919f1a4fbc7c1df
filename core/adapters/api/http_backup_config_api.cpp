/*
 * Turns backup configuration operations into calls to the service, one fixed route per method. A
 * method hands the stored HttpApi, a literal path and, where there is input, a request struct to a
 * port_calls helper, and returns that helper's ApiResult unchanged. The response type given as
 * template argument must match the one in the method's signature. The adapter keeps nothing
 * between calls, so it puts no order on them.
 */
#include "core/adapters/api/http_backup_config_api.hpp"

#include "core/adapters/api/port_calls.hpp"

namespace quillmere_core::adapters::api {

ApiResult<api_types::backup_config::CreateBackupConfigResponse> HttpBackupConfigApi::create(
    api_types::backup_config::CreateBackupConfigRequest request) const {
    return port_calls::post_json<api_types::backup_config::CreateBackupConfigResponse>(
        api_, "api/backup_config/create", request);
}

ApiResult<api_types::backup_config::ListBackupConfigWithRemoteStorageResponse>
HttpBackupConfigApi::list_with_remote_storage(std::string physical_device_id) const {
    // The port passes a bare string, so the request struct is built here. The parameter is this
    // method's own string, so moving from it leaves the caller's untouched.
    return port_calls::post_json<api_types::backup_config::ListBackupConfigWithRemoteStorageResponse>(
        api_, "api/backup_config/list_config_with_storage",
        api_types::backup_config::ListBackupConfigWithRemoteStorageRequest{std::move(physical_device_id)});
}

ApiResult<api_types::backup_config::GetBackupConfigResponse> HttpBackupConfigApi::get_by_id(
    foundation::Uuid id) const {
    // A lookup by id also goes through post_json: the id travels inside a request struct and the
    // path stays constant.
    return port_calls::post_json<api_types::backup_config::GetBackupConfigResponse>(
        api_, "api/backup_config/get", api_types::backup_config::GetBackupConfigRequest{id});
}

ApiResult<api_types::backup_config::ListAllBackupConfigsResponse> HttpBackupConfigApi::list_all() const {
    return port_calls::get<api_types::backup_config::ListAllBackupConfigsResponse>(
        api_, "api/backup_config/list_all");
}

ApiResult<api_types::backup_config::ToggleBackupConfigResponse> HttpBackupConfigApi::toggle_active(
    api_types::backup_config::ToggleBackupConfigRequest request) const {
    // This path ends in a hyphenated segment while list_all uses an underscore. Paths are plain
    // literals, so the compiler can't catch a spelling that differs from the service's route.
    return port_calls::post_json<api_types::backup_config::ToggleBackupConfigResponse>(
        api_, "api/backup_config/toggle-active", request);
}

ApiResult<api_types::backup_config::RenameBackupConfigResponse> HttpBackupConfigApi::rename(
    api_types::backup_config::RenameBackupConfigRequest request) const {
    return port_calls::post_json<api_types::backup_config::RenameBackupConfigResponse>(
        api_, "api/backup_config/rename", request);
}

ApiResult<api_types::backup_config::UpdateCleanupTypeResponse> HttpBackupConfigApi::update_cleanup_type(
    api_types::backup_config::UpdateCleanupTypeRequest request) const {
    return port_calls::post_json<api_types::backup_config::UpdateCleanupTypeResponse>(
        api_, "api/backup_config/update-cleanup-type", request);
}

ApiResult<api_types::backup_config::UpdateExclusionConfigResponse>
HttpBackupConfigApi::update_exclusion_config(
    api_types::backup_config::UpdateExclusionConfigRequest request) const {
    return port_calls::post_json<api_types::backup_config::UpdateExclusionConfigResponse>(
        api_, "api/backup_config/update-exclusions", request);
}

}  // namespace quillmere_core::adapters::api
