/*
 * Lets code written against the file-version port reach the service over HTTP. A caller builds the
 * adapter from an HttpApi and then works through the port's methods, which are const and keep no
 * results between calls.
 */
#pragma once

#include <utility>

#include "core/adapters/api/http_api_with_auth.hpp"
#include "core/ports/api/remote_file_version_api_port.hpp"

namespace quillmere_core::adapters::api {

// RemoteFileVersionApiPort over the service's HTTP API. Holds a copy of HttpApi and nothing else, so copies
// are cheap and share the client and the session.
class HttpRemoteFileVersionApi final : public ports::api::RemoteFileVersionApiPort {
  public:
    // Taking api by value lets a caller move in an HttpApi it no longer needs, while a named one
    // is copied and stays usable.
    explicit HttpRemoteFileVersionApi(HttpApi api) : api_(std::move(api)) {}

    // Refers to the member itself, so the reference must not outlive this adapter.
    const HttpApi& http() const { return api_; }

    ApiResult<api_types::remote_file_version::CreateFileVersionResponse> create(
        api_types::remote_file_version::CreateFileVersionRequest request) const override;
    ApiResult<void> update_status(
        api_types::remote_file_version::UpdateFileVersionStatusRequest request) const override;
    ApiResult<api_types::remote_file_version::ListBackedUpFilesResponse> list_backed_up_files(
        api_types::remote_file_version::ListBackedUpFilesRequest request) const override;
    ApiResult<void> move_to_bin(
        api_types::remote_file_version::MoveVersionToBinRequest request) const override;
    ApiResult<void> move_all_to_bin(
        api_types::remote_file_version::MoveAllVersionsToBinRequest request) const override;
    ApiResult<void> restore_from_bin(
        api_types::remote_file_version::RestoreVersionFromBinRequest request) const override;
    ApiResult<api_types::remote_file_version::ListBinVersionsResponse> list_bin_versions(
        api_types::remote_file_version::ListBinVersionsRequest request) const override;

  private:
    HttpApi api_;
};

}  // namespace quillmere_core::adapters::api
