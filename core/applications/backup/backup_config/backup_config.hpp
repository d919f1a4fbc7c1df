#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/backup_config.hpp"
#include "api_types/backup_job.hpp"
#include "api_types/restore_job.hpp"
#include "core/domain/derived_keys.hpp"
#include "core/domain/error.hpp"
#include "foundation/uuid/uuid.hpp"

// Conversions between the records that travel to and from the service, whose paths and exclusion
// configurations are sealed, and their opened forms. Nothing here talks to the service or logs.
//
// Openers take the 32-byte metadata key; sealers take the derived keys and pick the metadata key (seals)
// and the index key (blind indexes). Failures of the sealing layer are passed on unchanged.
namespace quillmere_core::applications::backup::backup_config {

using Bytes = std::vector<std::uint8_t>;
using MetadataKey = std::span<const std::uint8_t>;

struct SealedExclusionConfig {
    Bytes encrypted_exclusion_config;  // tag appended
    Bytes exclusion_config_nonce;
};

// ---- opening ----

// Either part absent: the empty configuration, not an error. An opened text that is not the JSON of an
// exclusion configuration: Internal "JSON serialization error: {}".
Result<api_types::backup_config::BackupExclusionConfig> decrypt_exclusion_config(
    const std::optional<Bytes>& encrypted_exclusion_config,
    const std::optional<Bytes>& exclusion_config_nonce, MetadataKey metadata_key);

// The blind index is dropped.
Result<api_types::backup_config::DecryptedBackupConfig> decrypt_backup_config(
    api_types::backup_config::BackupConfig config, MetadataKey metadata_key);

// The storage settings (`config`) pass on still sealed: they open only under the data key, elsewhere.
Result<api_types::backup_config::DecryptedBackupConfigWithRemoteStorage> decrypt_backup_config_with_storage(
    api_types::backup_config::BackupConfigWithRemoteStorage config, MetadataKey metadata_key);

Result<api_types::backup_job::DecryptedBackupJobFileSummary> decrypt_job_file_summary(
    api_types::backup_job::BackupJobFileSummary file, MetadataKey metadata_key);

// All or nothing: the first file that does not open is the result.
Result<api_types::backup_job::DecryptedBackupJobDetail> decrypt_backup_job_detail(
    api_types::backup_job::BackupJobDetail detail, MetadataKey metadata_key);

Result<api_types::restore_job::DecryptedRestoreJobFileSummary> decrypt_restore_job_file_summary(
    api_types::restore_job::RestoreJobFileSummary file, MetadataKey metadata_key);

// All or nothing, as for backup jobs.
Result<api_types::restore_job::DecryptedRestoreJobDetail> decrypt_restore_job_detail(
    api_types::restore_job::RestoreJobDetail detail, MetadataKey metadata_key);

// ---- sealing ----

// Seals the compact JSON text of the configuration with a fresh nonce.
Result<SealedExclusionConfig> encrypt_exclusion_config(
    const api_types::backup_config::BackupExclusionConfig& exclusions, const domain::DerivedKeys& keys);

// `source_directory` is sealed as given; expanding a leading "~" is the caller's step. The sealed
// exclusion fields are always filled, also for an empty configuration.
Result<api_types::backup_config::CreateBackupConfigRequest> encrypt_create_config_request(
    std::string_view source_directory, const foundation::Uuid& storage_id, std::string display_name,
    const foundation::Uuid& local_device_id, api_types::backup_config::CleanupType cleanup_type,
    const api_types::backup_config::BackupExclusionConfig& exclusions, const domain::DerivedKeys& keys);

Result<api_types::backup_config::UpdateExclusionConfigRequest> encrypt_update_exclusion_config_request(
    const foundation::Uuid& config_id, const api_types::backup_config::BackupExclusionConfig& exclusions,
    const domain::DerivedKeys& keys);

// The wire record holds the size as a signed 64-bit number; a larger size is refused (Validation)
// rather than sent as a negative one.
Result<api_types::backup_job::CreateBackupJobFileRequest> encrypt_create_job_file_request(
    const foundation::Uuid& job_id, std::string_view path, std::uint64_t original_size,
    const domain::DerivedKeys& keys);

}  // namespace quillmere_core::applications::backup::backup_config
