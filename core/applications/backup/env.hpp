#pragma once

#include <concepts>

#include "core/ports/api/backup_config_api_port.hpp"
#include "core/ports/api/backup_job_api_port.hpp"
#include "core/ports/api/chunk_api_port.hpp"
#include "core/ports/api/local_device_api_port.hpp"
#include "core/ports/api/remote_file_version_api_port.hpp"
#include "core/ports/api/remote_storage_api_port.hpp"
#include "core/ports/local_index.hpp"

// What the backup engine needs of its environment; the engine is generic over it and binds at compile
// time. AppEnv is the production model; a test environment holds in-memory fakes of the same ports.
namespace quillmere_core::applications::backup::env {

template <class E>
concept BackupEnv = std::copyable<E> && requires(const E& env) {
    { env.clone_env() } -> std::same_as<E>;
    { env.backup_config_api } -> std::convertible_to<const ports::api::BackupConfigApiPort&>;
    { env.backup_job_api } -> std::convertible_to<const ports::api::BackupJobApiPort&>;
    { env.chunk_api } -> std::convertible_to<const ports::api::ChunkApiPort&>;
    { env.local_device_api } -> std::convertible_to<const ports::api::LocalDeviceApiPort&>;
    { env.remote_file_version_api } -> std::convertible_to<const ports::api::RemoteFileVersionApiPort&>;
    { env.remote_storage_api } -> std::convertible_to<const ports::api::RemoteStorageApiPort&>;
    { *env.local_index } -> std::convertible_to<ports::LocalIndexPort&>;
};

}  // namespace quillmere_core::applications::backup::env
