/*
 * Opens sealed service records into readable ones and seals readable values into requests. Each
 * opener takes its record by value, decrypts the path first and then, where the record has them,
 * the exclusions, and moves the remaining fields across unchanged. Job details apply the opener
 * for a single file to their whole list through open_all. The sealers build on
 * encrypt_exclusion_config and the path sealing of metadata_crypto. No state is kept between
 * calls, and the first error ends a conversion without a partial record.
 */
#include "core/applications/backup/backup_config/backup_config.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/domain/metadata_crypto.hpp"
#include "foundation/json/codec.hpp"

namespace quillmere_core::applications::backup::backup_config {
namespace {

namespace crypto = domain::metadata_crypto;
namespace bc = api_types::backup_config;
namespace bj = api_types::backup_job;
namespace rj = api_types::restore_job;

// Sealed paths come back without their blind index, which opening does not need.
Result<std::string> open_path(Bytes ciphertext, Bytes nonce, MetadataKey metadata_key) {
    // The empty third member fills the place of the blind index. Ciphertext and nonce are moved
    // in, so the caller's record no longer holds them afterwards.
    return crypto::decrypt_file_path(crypto::EncryptedMetadata{std::move(ciphertext), std::move(nonce), {}},
                                     metadata_key);
}

// Applies open_one to each file in order and stops at the first failure, dropping the files
// already opened. `Opened` has to be named by the caller, since it appears in no parameter; the
// other two types are deduced. An empty list gives an empty list, not an error.
template <class Opened, class Sealed, class OpenOne>
Result<std::vector<Opened>> open_all(std::vector<Sealed> files, MetadataKey metadata_key, OpenOne open_one) {
    std::vector<Opened> out;
    out.reserve(files.size());
    for (Sealed& file : files) {
        // The element is moved from here and not read again; the vector is this function's own
        // copy, so no caller sees the emptied files.
        auto opened = open_one(std::move(file), metadata_key);
        if (!opened) return fail(std::move(opened.error()));
        out.push_back(std::move(*opened));
    }
    return out;
}

}  // namespace

// Works in two stages with separate errors: a seal that does not open passes on the sealing
// layer's error, while text that opens but does not parse becomes a JSON error. The inputs are
// taken by reference and left intact.
Result<bc::BackupExclusionConfig> decrypt_exclusion_config(
    const std::optional<Bytes>& encrypted_exclusion_config,
    const std::optional<Bytes>& exclusion_config_nonce, MetadataKey metadata_key) {
    // One part alone cannot be opened, so a ciphertext without its nonce is treated like no
    // configuration at all. No key is used on this path, so even a wrong key gives success here.
    if (!encrypted_exclusion_config || !exclusion_config_nonce) return bc::BackupExclusionConfig{};
    auto plain = crypto::decrypt_bytes(*encrypted_exclusion_config, *exclusion_config_nonce, metadata_key);
    if (!plain) return fail(std::move(plain.error()));
    // Only a view of the decrypted bytes, so `plain` must stay alive until parsing is done. The
    // size is passed explicitly because the bytes carry no terminating zero.
    const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    auto config = foundation::json::from_json_text<bc::BackupExclusionConfig>(text);
    // Only the parser's message is carried over; from_json wraps it as this program's own error
    // type.
    if (!config) return fail(AppError::from_json(config.error().message));
    return std::move(*config);
}

// If both the path and the exclusions are damaged, the caller sees the path's error, because the
// path is opened first.
Result<bc::DecryptedBackupConfig> decrypt_backup_config(bc::BackupConfig config, MetadataKey metadata_key) {
    auto source =
        open_path(std::move(config.encrypted_source_dir), std::move(config.source_dir_nonce), metadata_key);
    if (!source) return fail(std::move(source.error()));
    // Still readable after the moves above, which took only the source path's ciphertext and nonce
    // out of `config`.
    auto exclusions = decrypt_exclusion_config(config.encrypted_exclusion_config,
                                               config.exclusion_config_nonce, metadata_key);
    if (!exclusions) return fail(std::move(exclusions.error()));
    // Filled by position, so the order here must follow the field order of DecryptedBackupConfig.
    // The neighbouring ids have the same type, and swapping two of them would still compile.
    return bc::DecryptedBackupConfig{config.id,
                                     config.user_id,
                                     config.storage_id,
                                     config.local_device_id,
                                     std::move(*source),
                                     std::move(config.cleanup_type),
                                     std::move(*exclusions),
                                     config.created_at};
}

// Follows the same steps as decrypt_backup_config, for the record that is joined with its storage.
// A change to how paths or exclusions are opened has to keep both in step.
Result<bc::DecryptedBackupConfigWithRemoteStorage> decrypt_backup_config_with_storage(
    bc::BackupConfigWithRemoteStorage config, MetadataKey metadata_key) {
    auto source =
        open_path(std::move(config.encrypted_source_dir), std::move(config.source_dir_nonce), metadata_key);
    if (!source) return fail(std::move(source.error()));
    auto exclusions = decrypt_exclusion_config(config.encrypted_exclusion_config,
                                               config.exclusion_config_nonce, metadata_key);
    if (!exclusions) return fail(std::move(exclusions.error()));
    // Positional as well: storage_id comes first here and config_id third, unlike in the plain
    // record.
    return bc::DecryptedBackupConfigWithRemoteStorage{
        config.storage_id,      std::move(*source),
        config.config_id,       std::move(config.display_name),
        config.storage_type,    std::move(config.config),
        config.local_device_id, std::move(config.physical_device_id),
        config.is_active,       std::move(config.cleanup_type),
        std::move(*exclusions)};
}

// Opens the file's name and copies the counters as they are. The sealed blind index is left behind
// in `file` and does not reach the result.
Result<bj::DecryptedBackupJobFileSummary> decrypt_job_file_summary(bj::BackupJobFileSummary file,
                                                                   MetadataKey metadata_key) {
    auto path = open_path(std::move(file.encrypted_name), std::move(file.name_nonce), metadata_key);
    if (!path) return fail(std::move(path.error()));
    return bj::DecryptedBackupJobFileSummary{file.id,
                                             std::move(*path),
                                             file.original_size,
                                             file.uploaded_size,
                                             file.deduplicated_size,
                                             file.total_chunks,
                                             file.deduplicated_chunks,
                                             std::move(file.status),
                                             std::move(file.error_message)};
}

// An empty file list succeeds without using the key, so success here does not prove that the key
// fits the record.
Result<bj::DecryptedBackupJobDetail> decrypt_backup_job_detail(bj::BackupJobDetail detail,
                                                               MetadataKey metadata_key) {
    // Runs before any other field is moved, so a failure returns before the result is begun. Only
    // `files` is emptied by this call; the other members of `detail` are still whole for the
    // return below.
    auto files = open_all<bj::DecryptedBackupJobFileSummary>(std::move(detail.files), metadata_key,
                                                             decrypt_job_file_summary);
    if (!files) return fail(std::move(files.error()));
    return bj::DecryptedBackupJobDetail{detail.id,
                                        detail.backup_config_id,
                                        std::move(detail.status),
                                        detail.total_files,
                                        detail.total_files_succeeded,
                                        detail.total_files_failed,
                                        detail.original_bytes,
                                        detail.uploaded_bytes,
                                        detail.deduplicated_bytes,
                                        detail.deduplicated_chunks,
                                        std::move(detail.error_message),
                                        detail.started_at,
                                        detail.completed_at,
                                        std::move(*files)};
}

// Only the original path is sealed in this record. The destination path is passed on as received,
// without decryption, so it must not be handed to open_path.
Result<rj::DecryptedRestoreJobFileSummary> decrypt_restore_job_file_summary(rj::RestoreJobFileSummary file,
                                                                            MetadataKey metadata_key) {
    auto path = open_path(std::move(file.encrypted_name), std::move(file.name_nonce), metadata_key);
    if (!path) return fail(std::move(path.error()));
    return rj::DecryptedRestoreJobFileSummary{file.id,
                                              std::move(*path),
                                              std::move(file.destination_path),
                                              file.original_size,
                                              file.restored_size,
                                              file.total_chunks,
                                              file.chunks_completed,
                                              std::move(file.status),
                                              std::move(file.error_message)};
}

// Has the same shape as decrypt_backup_job_detail, with the restore file opener; the destination
// fields are passed on as received.
Result<rj::DecryptedRestoreJobDetail> decrypt_restore_job_detail(rj::RestoreJobDetail detail,
                                                                 MetadataKey metadata_key) {
    auto files = open_all<rj::DecryptedRestoreJobFileSummary>(std::move(detail.files), metadata_key,
                                                              decrypt_restore_job_file_summary);
    if (!files) return fail(std::move(files.error()));
    return rj::DecryptedRestoreJobDetail{detail.id,
                                         detail.backup_config_id,
                                         std::move(detail.overwrite_behavior),
                                         std::move(detail.destination_type),
                                         detail.destination_storage_id,
                                         std::move(detail.destination_prefix),
                                         std::move(detail.status),
                                         detail.total_files,
                                         detail.total_files_succeeded,
                                         detail.total_files_failed,
                                         detail.original_bytes,
                                         detail.restored_bytes,
                                         std::move(detail.error_message),
                                         detail.started_at,
                                         detail.completed_at,
                                         std::move(*files)};
}

// Also used by both request builders below, so creating and updating a configuration store
// exclusions in one format, the one decrypt_exclusion_config reads back.
Result<SealedExclusionConfig> encrypt_exclusion_config(const bc::BackupExclusionConfig& exclusions,
                                                       const domain::DerivedKeys& keys) {
    const std::string text = foundation::json::to_json_text(exclusions);
    // Views the bytes of `text` without copying them, so `text` has to outlive the sealing call.
    const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    // Returns a pair, ciphertext first and nonce second. Both are plain byte vectors, so mixing
    // them up would compile but give a seal that cannot be opened.
    auto sealed = crypto::encrypt_bytes(plain, keys.metadata_key.bytes());
    if (!sealed) return fail(std::move(sealed.error()));
    return SealedExclusionConfig{std::move(sealed->first), std::move(sealed->second)};
}

// Seals the directory and the exclusions separately, each with its own nonce. If either fails, no
// request is returned.
Result<bc::CreateBackupConfigRequest> encrypt_create_config_request(
    std::string_view source_directory, const foundation::Uuid& storage_id, std::string display_name,
    const foundation::Uuid& local_device_id, bc::CleanupType cleanup_type,
    const bc::BackupExclusionConfig& exclusions, const domain::DerivedKeys& keys) {
    // The metadata key hides the path, while the index key gives a blind index that is equal for
    // equal paths. That lets two records of the same directory be matched although their
    // ciphertexts differ.
    auto source =
        crypto::encrypt_file_path(source_directory, keys.metadata_key.bytes(), keys.index_key.bytes());
    if (!source) return fail(std::move(source.error()));
    auto sealed = encrypt_exclusion_config(exclusions, keys);
    if (!sealed) return fail(std::move(sealed.error()));
    // Ciphertext, nonce and blind index are all byte vectors, so their order here must match the
    // request's fields exactly.
    return bc::CreateBackupConfigRequest{storage_id,
                                         std::move(display_name),
                                         local_device_id,
                                         std::move(source->ciphertext),
                                         std::move(source->nonce),
                                         std::move(source->blind_index),
                                         std::move(cleanup_type),
                                         std::move(sealed->encrypted_exclusion_config),
                                         std::move(sealed->exclusion_config_nonce)};
}

// Replaces the exclusions as a whole: the request carries the complete sealed configuration, not a
// difference to the earlier one.
Result<bc::UpdateExclusionConfigRequest> encrypt_update_exclusion_config_request(
    const foundation::Uuid& config_id, const bc::BackupExclusionConfig& exclusions,
    const domain::DerivedKeys& keys) {
    auto sealed = encrypt_exclusion_config(exclusions, keys);
    if (!sealed) return fail(std::move(sealed.error()));
    return bc::UpdateExclusionConfigRequest{config_id, std::move(sealed->encrypted_exclusion_config),
                                            std::move(sealed->exclusion_config_nonce)};
}

// Checks the size before sealing, so a refused file costs no encryption and draws no nonce.
Result<bj::CreateBackupJobFileRequest> encrypt_create_job_file_request(const foundation::Uuid& job_id,
                                                                       std::string_view path,
                                                                       std::uint64_t original_size,
                                                                       const domain::DerivedKeys& keys) {
    // The largest size accepted is 9223372036854775807; one byte more is refused. The limit is
    // cast to unsigned so that both sides of the comparison have the same type.
    if (original_size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(AppError::validation(fmt::format("File size too large to record: {}", original_size)));
    auto sealed = crypto::encrypt_file_path(path, keys.metadata_key.bytes(), keys.index_key.bytes());
    if (!sealed) return fail(std::move(sealed.error()));
    // The cast cannot change the value, because the check above has already ruled out sizes beyond
    // the signed range.
    return bj::CreateBackupJobFileRequest{job_id, std::move(sealed->ciphertext), std::move(sealed->nonce),
                                          std::move(sealed->blind_index),
                                          static_cast<std::int64_t>(original_size)};
}

}  // namespace quillmere_core::applications::backup::backup_config
