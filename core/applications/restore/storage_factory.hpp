#pragma once

#include "api_types/remote_storage.hpp"
#include "core/domain/error.hpp"
#include "core/ports/storage.hpp"
#include "foundation/uuid/uuid.hpp"

// The one place where a storage type becomes an adaptor; backup, restore and garbage collection build
// theirs here.
namespace quillmere_core::applications::restore {

// Each call builds a fresh adaptor holding copies of the settings; nothing is cached. The storage id
// reaches only the cloud-drive adaptors, and `restored_files` only changes how they name objects. A
// constructor's error is returned unchanged.
Result<ports::BoxedStoragePort> create_storage_port(
    const api_types::remote_storage::RemoteStorageConfig& config, const foundation::Uuid& storage_id,
    bool restored_files);

}  // namespace quillmere_core::applications::restore
