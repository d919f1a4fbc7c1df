/*
 * Declares, with no state of its own, the calls that create file versions, change their status,
 * list them and move them into or out of the bin. Each operation takes one request by value and
 * reports through an ApiResult, whose void form brings no data back on success.
 */
#pragma once

#include "api_types/remote_file_version.hpp"
#include "core/ports/api/api_client_error.hpp"

namespace quillmere_core::ports::api {

// File versions: registration and upload statuses, browsing, and the bin.
// Calls block on the calling thread; implementations are safe to call from several threads at once.
class RemoteFileVersionApiPort {
  public:
    // Virtual so that deleting an implementation through a pointer to this class runs the derived
    // destructor.
    virtual ~RemoteFileVersionApiPort() = default;

    virtual ApiResult<api_types::remote_file_version::CreateFileVersionResponse> create(
        api_types::remote_file_version::CreateFileVersionRequest request) const = 0;
    virtual ApiResult<void> update_status(
        api_types::remote_file_version::UpdateFileVersionStatusRequest request) const = 0;
    virtual ApiResult<api_types::remote_file_version::ListBackedUpFilesResponse> list_backed_up_files(
        api_types::remote_file_version::ListBackedUpFilesRequest request) const = 0;
    virtual ApiResult<void> move_to_bin(
        api_types::remote_file_version::MoveVersionToBinRequest request) const = 0;
    virtual ApiResult<void> move_all_to_bin(
        api_types::remote_file_version::MoveAllVersionsToBinRequest request) const = 0;
    virtual ApiResult<void> restore_from_bin(
        api_types::remote_file_version::RestoreVersionFromBinRequest request) const = 0;
    virtual ApiResult<api_types::remote_file_version::ListBinVersionsResponse> list_bin_versions(
        api_types::remote_file_version::ListBinVersionsRequest request) const = 0;

  protected:
    // Declaring the copy constructor below suppresses the implicit default one, so derived classes
    // need this spelled out.
    RemoteFileVersionApiPort() = default;
    // Protected, so outside code cannot slice an implementation by copying it through a base
    // reference.
    RemoteFileVersionApiPort(const RemoteFileVersionApiPort&) = default;
    RemoteFileVersionApiPort& operator=(const RemoteFileVersionApiPort&) = default;
};

}  // namespace quillmere_core::ports::api
