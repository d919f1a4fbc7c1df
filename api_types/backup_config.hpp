/*
 * Holds the backup configuration in its sealed, joined and opened forms, together with the
 * requests and answers that change it. A new configuration starts as the interface's plain
 * request, and its folder and exclusions travel onward as the byte arrays of the sealed request.
 * Listed configurations come back joined with their storage destination, and the opened
 * counterpart puts plain text in place of those arrays. The JSON declaration after a record fixes
 * its key order and decides which keys may be missing. CleanupType is shared by all these forms.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api_types/common.hpp"
#include "api_types/exclusions.hpp"
#include "api_types/remote_storage.hpp"
#include "foundation/json/codec.hpp"
#include "foundation/time/rfc3339.hpp"
#include "foundation/uuid/uuid.hpp"

// Backup configurations as the service stores them (the source folder and exclusions sealed under the
// metadata key), the records that create and change them, and their local clean-up rule.
namespace api_types::backup_config {

using Bytes = std::vector<std::uint8_t>;

// ---- clean-up rule ----

struct NoCleanup {
    // With no fields, two values are always equal. The variant comparison still needs this
    // operator, because it compares the held alternatives once their cases match.
    bool operator==(const NoCleanup&) const = default;
};
struct DaysAfterLastBackup {
    // Reading accepts 0 to 65535 and refuses anything outside. 0 is a real day count and stays
    // distinct from NoCleanup.
    std::uint16_t days = 0;
    bool operator==(const DaysAfterLastBackup&) const = default;
};

// "NoCleanup", or {"DaysAfterLastBackup": days}. Default-constructed it is NoCleanup.
class CleanupType : public std::variant<NoCleanup, DaysAfterLastBackup> {
  public:
    using variant::variant;

    // The inherited variant constructors turn the returned alternative into a CleanupType.
    static CleanupType days_after_last_backup(std::uint16_t days) { return DaysAfterLastBackup{days}; }
    // The day count, or none for NoCleanup.
    std::optional<std::uint16_t> days() const {
        // get_if gives null when the other case is held, so no exception can arise here. A rule of
        // 0 days returns an optional holding 0, so callers must test has_value() and not the
        // number.
        if (const auto* d = std::get_if<DaysAfterLastBackup>(this)) return d->days;
        return std::nullopt;
    }

    // The casts select the variant's own comparison; without them this operator would call itself.
    // Two day rules are equal only if their counts match, and a rule of 0 days never equals
    // NoCleanup.
    bool operator==(const CleanupType& other) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(other);
    }
};

// The unit case is a bare string and the newtype case a single-key map holding the number itself,
// not an object with a "days" key. So 30 days is written as {"DaysAfterLastBackup":30}.
QM_JSON_UNION(CleanupType, QM_UNIT_CASE(NoCleanup), QM_NEWTYPE_CASE(DaysAfterLastBackup, days))

// ---- stored configuration ----

struct GetBackupConfigRequest {
    foundation::Uuid id;
    bool operator==(const GetBackupConfigRequest&) const = default;
};

QM_JSON_RECORD(GetBackupConfigRequest, QM_FIELD(id))

struct BackupConfig {
    foundation::Uuid id;
    foundation::Uuid user_id;
    foundation::Uuid storage_id;
    foundation::Uuid local_device_id;
    Bytes encrypted_source_dir;  // tag appended
    // Needed together with the sealed bytes to open them, so the two must be replaced as a pair.
    Bytes source_dir_nonce;
    // Required when reading this record, although the listed form below does without it.
    Bytes source_dir_blind_index;
    std::optional<foundation::time::Timestamp> created_at;
    CleanupType cleanup_type;
    std::optional<Bytes> encrypted_exclusion_config;  // the compact JSON of a BackupExclusionConfig, sealed
    // Independent of the sealed bytes as far as reading goes: one may be present while the other
    // is none. Code that opens the exclusions must therefore check both.
    std::optional<Bytes> exclusion_config_nonce;

    bool operator==(const BackupConfig&) const = default;
};

// Optional fields read as none whether the key is missing or null. cleanup_type differs: a missing
// key gives NoCleanup, but null is refused. Byte fields are arrays of numbers from 0 to 255, so
// Base64 text is refused too. Keys that are not named here are ignored, which lets the service add
// some.
QM_JSON_RECORD(BackupConfig, QM_FIELD(id), QM_FIELD(user_id), QM_FIELD(storage_id), QM_FIELD(local_device_id),
               QM_FIELD(encrypted_source_dir), QM_FIELD(source_dir_nonce), QM_FIELD(source_dir_blind_index),
               QM_FIELD(created_at), QM_FIELD_DEFAULT_IF_MISSING(cleanup_type),
               QM_FIELD(encrypted_exclusion_config), QM_FIELD(exclusion_config_nonce))

struct GetBackupConfigResponse {
    BackupConfig config;
    bool operator==(const GetBackupConfigResponse&) const = default;
};

QM_JSON_RECORD(GetBackupConfigResponse, QM_FIELD(config))

struct ListBackupConfigWithRemoteStorageRequest {
    std::string physical_device_id;  // the machine identifier as text
    bool operator==(const ListBackupConfigWithRemoteStorageRequest&) const = default;
};

QM_JSON_RECORD(ListBackupConfigWithRemoteStorageRequest, QM_FIELD(physical_device_id))

// Opened on the device and held by the engines; never written anywhere.
struct DecryptedBackupConfig {
    // This type has no JSON declaration, unlike the stored form, so the plain folder path cannot
    // be written through the codec by passing this record to it.
    foundation::Uuid id;
    foundation::Uuid user_id;
    foundation::Uuid storage_id;
    foundation::Uuid local_device_id;
    std::string source_directory;
    CleanupType cleanup_type;
    BackupExclusionConfig exclusion_config;
    std::optional<foundation::time::Timestamp> created_at;

    bool operator==(const DecryptedBackupConfig&) const = default;
};

// ---- joined with the storage destination ----

// A configuration as the service lists it, with its destination's type and sealed settings. It carries
// neither the blind index, nor the owner, nor the creation time.
struct BackupConfigWithRemoteStorage {
    foundation::Uuid storage_id;
    Bytes encrypted_source_dir;
    Bytes source_dir_nonce;
    foundation::Uuid config_id;
    std::string display_name;
    // The initial value only keeps a freshly made object defined; reading requires the key, so it
    // never stands in for an absent type.
    remote_storage::RemoteStorageType storage_type = remote_storage::RemoteStorageType::Aws;
    common::Base64EncryptedData
        config;  // the RemoteStorageConfig sealed under the data key; never opened here
    std::optional<foundation::Uuid> local_device_id;
    std::optional<std::string> physical_device_id;
    // True is also what a missing key reads as, so an answer without the key counts as active. In
    // a positional initialiser write true explicitly, because empty braces there give false.
    bool is_active = true;
    CleanupType cleanup_type;
    std::optional<Bytes> encrypted_exclusion_config;
    std::optional<Bytes> exclusion_config_nonce;

    bool operator==(const BackupConfigWithRemoteStorage&) const = default;
};

// Three kinds of absence meet here: missing optional keys become none, a missing is_active or
// cleanup_type takes the member's default, and any other missing key makes the whole read fail.
// null is accepted for the optional fields only.
QM_JSON_RECORD(BackupConfigWithRemoteStorage, QM_FIELD(storage_id), QM_FIELD(encrypted_source_dir),
               QM_FIELD(source_dir_nonce), QM_FIELD(config_id), QM_FIELD(display_name),
               QM_FIELD(storage_type), QM_FIELD(config), QM_FIELD(local_device_id),
               QM_FIELD(physical_device_id), QM_FIELD_DEFAULT_IF_MISSING(is_active),
               QM_FIELD_DEFAULT_IF_MISSING(cleanup_type), QM_FIELD(encrypted_exclusion_config),
               QM_FIELD(exclusion_config_nonce))

struct ListBackupConfigWithRemoteStorageResponse {
    // The key must be present even when there is nothing to list: {"list":[]} is an empty answer,
    // while {} is an error.
    std::vector<BackupConfigWithRemoteStorage> list;
    bool operator==(const ListBackupConfigWithRemoteStorageResponse&) const = default;
};

QM_JSON_RECORD(ListBackupConfigWithRemoteStorageResponse, QM_FIELD(list))

struct ListAllBackupConfigsResponse {
    std::vector<BackupConfigWithRemoteStorage> list;
    bool operator==(const ListAllBackupConfigsResponse&) const = default;
};

QM_JSON_RECORD(ListAllBackupConfigsResponse, QM_FIELD(list))

// The joined form opened on the device, for the interface. The storage settings stay sealed.
struct DecryptedBackupConfigWithRemoteStorage {
    foundation::Uuid storage_id;
    std::string source_directory;
    foundation::Uuid config_id;
    std::string display_name;
    remote_storage::RemoteStorageType storage_type = remote_storage::RemoteStorageType::Aws;
    // Copied along in sealed form, so opening the joined record does not expose the destination's
    // settings to the interface.
    common::Base64EncryptedData config;
    std::optional<foundation::Uuid> local_device_id;
    std::optional<std::string> physical_device_id;
    bool is_active = true;
    CleanupType cleanup_type;
    BackupExclusionConfig exclusion_config;

    bool operator==(const DecryptedBackupConfigWithRemoteStorage&) const = default;
};

// Writing always produces all eleven keys, with null for absent device identifiers, while reading
// lets the last five be missing. A missing exclusion_config becomes an empty rule list, not an
// error.
QM_JSON_RECORD(DecryptedBackupConfigWithRemoteStorage, QM_FIELD(storage_id), QM_FIELD(source_directory),
               QM_FIELD(config_id), QM_FIELD(display_name), QM_FIELD(storage_type), QM_FIELD(config),
               QM_FIELD(local_device_id), QM_FIELD(physical_device_id),
               QM_FIELD_DEFAULT_IF_MISSING(is_active), QM_FIELD_DEFAULT_IF_MISSING(cleanup_type),
               QM_FIELD_DEFAULT_IF_MISSING(exclusion_config))

// ---- creation and changes ----

// The argument "request" of create_backup_config, in plain form; sealed on the device before it leaves.
struct CreateBackupConfigUiRequest {
    foundation::Uuid storage_id;
    std::string display_name;
    foundation::Uuid local_device_id;
    std::string source_directory;  // a leading "~" is expanded before sealing
    CleanupType cleanup_type;
    BackupExclusionConfig exclusion_config;

    bool operator==(const CreateBackupConfigUiRequest&) const = default;
};

// The clean-up rule and the exclusions may be left out by the interface, but not sent as null. The
// other four keys are required.
QM_JSON_RECORD(CreateBackupConfigUiRequest, QM_FIELD(storage_id), QM_FIELD(display_name),
               QM_FIELD(local_device_id), QM_FIELD(source_directory),
               QM_FIELD_DEFAULT_IF_MISSING(cleanup_type), QM_FIELD_DEFAULT_IF_MISSING(exclusion_config))

struct CreateBackupConfigRequest {
    foundation::Uuid storage_id;
    std::string display_name;
    foundation::Uuid local_device_id;
    // These three byte fields stand where the plain request has source_directory; no plain path is
    // part of this record.
    Bytes encrypted_source_dir;
    Bytes source_dir_nonce;
    Bytes source_dir_blind_index;
    CleanupType cleanup_type;
    std::optional<Bytes> encrypted_exclusion_config;  // always filled by the device
    std::optional<Bytes> exclusion_config_nonce;

    bool operator==(const CreateBackupConfigRequest&) const = default;
};

// Here cleanup_type has no fallback, since this record is meant to be complete when written: the
// default rule appears as "NoCleanup" and is not omitted. Exclusion fields without a value are
// written as null.
QM_JSON_RECORD(CreateBackupConfigRequest, QM_FIELD(storage_id), QM_FIELD(display_name),
               QM_FIELD(local_device_id), QM_FIELD(encrypted_source_dir), QM_FIELD(source_dir_nonce),
               QM_FIELD(source_dir_blind_index), QM_FIELD(cleanup_type), QM_FIELD(encrypted_exclusion_config),
               QM_FIELD(exclusion_config_nonce))

struct CreateBackupConfigResponse {
    foundation::Uuid id;
    bool operator==(const CreateBackupConfigResponse&) const = default;
};

QM_JSON_RECORD(CreateBackupConfigResponse, QM_FIELD(id))

struct RenameBackupConfigRequest {
    foundation::Uuid id;
    std::string display_name;
    bool operator==(const RenameBackupConfigRequest&) const = default;
};

QM_JSON_RECORD(RenameBackupConfigRequest, QM_FIELD(id), QM_FIELD(display_name))

struct RenameBackupConfigResponse {
    foundation::Uuid id;
    std::string display_name;
    bool operator==(const RenameBackupConfigResponse&) const = default;
};

QM_JSON_RECORD(RenameBackupConfigResponse, QM_FIELD(id), QM_FIELD(display_name))

struct ToggleBackupConfigRequest {
    foundation::Uuid id;
    // The wanted state, not an instruction to flip the current one, so sending the same request
    // twice asks for the same result. The key is required, so a missing one is never taken as
    // false.
    bool is_active = false;
    bool operator==(const ToggleBackupConfigRequest&) const = default;
};

QM_JSON_RECORD(ToggleBackupConfigRequest, QM_FIELD(id), QM_FIELD(is_active))

struct ToggleBackupConfigResponse {
    foundation::Uuid id;
    bool is_active = false;
    bool operator==(const ToggleBackupConfigResponse&) const = default;
};

QM_JSON_RECORD(ToggleBackupConfigResponse, QM_FIELD(id), QM_FIELD(is_active))

struct UpdateCleanupTypeRequest {
    foundation::Uuid id;
    CleanupType cleanup_type;
    bool operator==(const UpdateCleanupTypeRequest&) const = default;
};

// A missing rule is refused here, unlike in the stored record. Otherwise a request without the key
// would read as NoCleanup and could switch clean-up off unnoticed.
QM_JSON_RECORD(UpdateCleanupTypeRequest, QM_FIELD(id), QM_FIELD(cleanup_type))

struct UpdateCleanupTypeResponse {
    foundation::Uuid id;
    CleanupType cleanup_type;
    bool operator==(const UpdateCleanupTypeResponse&) const = default;
};

QM_JSON_RECORD(UpdateCleanupTypeResponse, QM_FIELD(id), QM_FIELD(cleanup_type))

struct UpdateExclusionConfigRequest {
    foundation::Uuid id;
    // Not optional, unlike in the stored record: a change always carries both the sealed bytes and
    // their nonce. Clearing the rules therefore means sending a sealed empty rule list.
    Bytes encrypted_exclusion_config;
    Bytes exclusion_config_nonce;
    bool operator==(const UpdateExclusionConfigRequest&) const = default;
};

QM_JSON_RECORD(UpdateExclusionConfigRequest, QM_FIELD(id), QM_FIELD(encrypted_exclusion_config),
               QM_FIELD(exclusion_config_nonce))

struct UpdateExclusionConfigResponse {
    foundation::Uuid id;
    bool operator==(const UpdateExclusionConfigResponse&) const = default;
};

QM_JSON_RECORD(UpdateExclusionConfigResponse, QM_FIELD(id))

}  // namespace api_types::backup_config
