#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api_types/restore_job.hpp"
#include "foundation/uuid/uuid.hpp"
#include "shell/models/request_record.hpp"

// The account, key, backup and restore requests of the interface, each under the argument "request".
// Every member is required.
namespace shell::models {

struct SignupAndLoginRequest : RequestRecord {
    std::string name;
    std::string email;
    std::string password;  // secret
};
QM_JSON_RECORD(SignupAndLoginRequest, QM_FIELD(name), QM_FIELD(email), QM_FIELD(password))
template <>
inline constexpr bool holds_secrets<SignupAndLoginRequest> = true;

struct SetupEncryptionRequest : RequestRecord {
    std::string password;  // secret
};
QM_JSON_RECORD(SetupEncryptionRequest, QM_FIELD(password))
template <>
inline constexpr bool holds_secrets<SetupEncryptionRequest> = true;

struct UnlockEncryptionRequest : RequestRecord {
    std::string password;  // secret
};
QM_JSON_RECORD(UnlockEncryptionRequest, QM_FIELD(password))
template <>
inline constexpr bool holds_secrets<UnlockEncryptionRequest> = true;

struct UnlockWithRecoveryKeyRequest : RequestRecord {
    std::string recovery_key;  // secret
};
QM_JSON_RECORD(UnlockWithRecoveryKeyRequest, QM_FIELD(recovery_key))
template <>
inline constexpr bool holds_secrets<UnlockWithRecoveryKeyRequest> = true;

struct ChangePasswordAfterRecoveryRequest : RequestRecord {
    std::string new_password;  // secret
};
QM_JSON_RECORD(ChangePasswordAfterRecoveryRequest, QM_FIELD(new_password))
template <>
inline constexpr bool holds_secrets<ChangePasswordAfterRecoveryRequest> = true;

struct ChangeEncryptionPasswordRequest : RequestRecord {
    std::string current_password;  // secret
    std::string new_password;      // secret
};
QM_JSON_RECORD(ChangeEncryptionPasswordRequest, QM_FIELD(current_password), QM_FIELD(new_password))
template <>
inline constexpr bool holds_secrets<ChangeEncryptionPasswordRequest> = true;

struct StartBackupRequest : RequestRecord {
    foundation::Uuid config_id;
};
QM_JSON_RECORD(StartBackupRequest, QM_FIELD(config_id))

// One file version to restore, as the interface lists it.
struct RestoreFileSelectionDto : RequestRecord {
    foundation::Uuid version_id;
    std::string file_path;
    std::int64_t size = 0;  // signed on the wire; the restore command refuses a negative size
    std::uint32_t version = 0;
};
QM_JSON_RECORD(RestoreFileSelectionDto, QM_FIELD(version_id), QM_FIELD(file_path), QM_FIELD(size),
               QM_FIELD(version))

struct StartRestoreRequest : RequestRecord {
    foundation::Uuid config_id;
    std::vector<RestoreFileSelectionDto> file_selections;  // in the order given; may be empty
    api_types::restore_job::RestoreDestination destination;
    api_types::restore_job::OverwriteBehavior overwrite_behavior =
        api_types::restore_job::OverwriteBehavior::Overwrite;
};
QM_JSON_RECORD(StartRestoreRequest, QM_FIELD(config_id), QM_FIELD(file_selections), QM_FIELD(destination),
               QM_FIELD(overwrite_behavior))

}  // namespace shell::models
