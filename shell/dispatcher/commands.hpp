/*
 * Declares the commands as compile-time constants, each joining a wire name, the name of its
 * answer, what the shell supplies and the typed arguments. Nothing runs here:
 * CommandTable::declare turns a constant into an entry that reads the arguments and answers "not
 * built yet", and set_body, given the same constant, puts the real body in its place. At a call
 * the arguments are read in the order written here, and the body gets the supplied references
 * first and then the values. Renaming a string changes what the interface must send; changing a
 * type or the order changes the signature the body must have.
 */
#pragma once

#include "api_types/auth.hpp"
#include "api_types/backup_config.hpp"
#include "api_types/backup_job.hpp"
#include "api_types/email_verification.hpp"
#include "api_types/exclusions.hpp"
#include "api_types/local_device.hpp"
#include "api_types/policy.hpp"
#include "api_types/remote_storage.hpp"
#include "api_types/restore_job.hpp"
#include "api_types/user.hpp"
#include "shell/dispatcher/command_table.hpp"
#include "shell/models/account_requests.hpp"
#include "shell/models/storage_requests.hpp"
#include "shell/models/tray.hpp"

// Every command the interface may invoke: the wire contract between the interface and the shell. The
// interface sends exactly these names and keys; a command's body is registered against its declaration
// here (CommandTable::set_body, e.g. `table.set_body(ipc::login, body)`), so that its types are checked when
// it is built.
namespace shell::ipc {

using dispatcher::byte_array;
using dispatcher::command;
using dispatcher::Given;
using dispatcher::i32;
using dispatcher::i64;
using dispatcher::list_of;
using dispatcher::optional;
using dispatcher::Quotes;
using dispatcher::record;
using dispatcher::text;
using dispatcher::u64;
using dispatcher::uuid;

// With no arguments declared, read_then_call goes straight to the body and does not look at the
// payload. The check that AppState is present still applies.
inline constexpr auto abandon_stale_backup_jobs =
    command<Given::State>("abandon_stale_backup_jobs", "AbandonStaleJobsResponse");
// The whole record sits under the one key "request", not at the top of the payload. Without that
// key the caller gets "invalid args `request` for command `accept_policy`: command accept_policy
// missing required key request".
inline constexpr auto accept_policy =
    command<Given::State>("accept_policy", "AcceptPolicyResponse",
                          record<api_types::policy::AcceptPolicyRequest>("request", "AcceptPolicyRequest"));
// StateAndHandle fixes the body's parameters as the state, the handle, then the storage name as a
// std::string. The supplied two do not come from the payload, so the interface sends only
// `storage_name`.
inline constexpr auto add_google_drive_storage = command<Given::StateAndHandle>(
    "add_google_drive_storage", "CreateRemoteStorageResponse", text("storage_name"));
// How a record is read depends on its type, not on this declaration: read_value uses read_request
// for types derived from RequestRecord and from_json_value for the others.
inline constexpr auto add_local_storage =
    command<Given::State>("add_local_storage", "CreateRemoteStorageResponse",
                          record<models::AddLocalStorageRequest>("request", "AddLocalStorageRequest"));
inline constexpr auto add_onedrive_storage = command<Given::StateAndHandle>(
    "add_onedrive_storage", "CreateRemoteStorageResponse", text("storage_name"));
inline constexpr auto add_remote_storage =
    command<Given::State>("add_remote_storage", "CreateRemoteStorageResponse",
                          record<models::AddRemoteStorageRequest>("request", "AddRemoteStorageRequest"));
inline constexpr auto add_sftp_storage =
    command<Given::State>("add_sftp_storage", "CreateRemoteStorageResponse",
                          record<models::AddSftpStorageRequest>("request", "AddSftpStorageRequest"));
// The answer's name, here "null", is plain text for the listing. set_body does not compare it with
// what the body returns, so the two must be kept in step by hand.
inline constexpr auto biometric_unlock = command<Given::StateAndHandle>("biometric_unlock", "null");
inline constexpr auto change_encryption_password = command<Given::State>(
    "change_encryption_password", "null",
    record<models::ChangeEncryptionPasswordRequest>("request", "ChangeEncryptionPasswordRequest"));
inline constexpr auto change_password_after_recovery = command<Given::State>(
    "change_password_after_recovery", "null",
    record<models::ChangePasswordAfterRecoveryRequest>("request", "ChangePasswordAfterRecoveryRequest"));
// A Handle command does not check the state, so its body may run while AppState is missing. If the
// handle is missing, the answer is the same "ran before the application was set up" error.
inline constexpr auto check_for_updates = command<Given::Handle>("check_for_updates", "UpdateInfo or null");
inline constexpr auto complete_storage_setup = command<Given::State>(
    "complete_storage_setup", "CompleteStorageSetupResponse",
    record<models::CompleteStorageSetupRequest>("request", "CompleteStorageSetupRequest"));
inline constexpr auto confirm_mobile_device =
    command<Given::Handle>("confirm_mobile_device", "null", text("physical_device_id"));
inline constexpr auto create_backup_config = command<Given::State>(
    "create_backup_config", "CreateBackupConfigResponse",
    record<api_types::backup_config::CreateBackupConfigUiRequest>("request", "CreateBackupConfigUiRequest"));
// NoValues because the request holds a password: a reading failure then passes through
// without_values before its text goes into the rejection. Dropping the flag would still compile,
// and the values met could be copied into the error.
inline constexpr auto create_user = command<Given::State>(
    "create_user", "UserCreateResponse",
    record<api_types::user::UserCreateRequest>("request", "UserCreateRequest", Quotes::NoValues));
inline constexpr auto disable_auto_backup = command<Given::StateAndHandle>("disable_auto_backup", "null");
inline constexpr auto disable_biometric_unlock = command<Given::Handle>("disable_biometric_unlock", "null");
inline constexpr auto disable_start_at_login = command<Given::Handle>("disable_start_at_login", "null");
// No range narrower than the type's is declared, so limits on the interval, zero included, are for
// the body to enforce.
inline constexpr auto enable_auto_backup =
    command<Given::StateAndHandle>("enable_auto_backup", "null", u64("interval_minutes"));
inline constexpr auto enable_biometric_unlock =
    command<Given::StateAndHandle>("enable_biometric_unlock", "null");
inline constexpr auto enable_start_at_login = command<Given::Handle>("enable_start_at_login", "null");
inline constexpr auto export_recovery_key =
    command<Given::State>("export_recovery_key", "ExportRecoveryKeyResponse");
inline constexpr auto get_auto_backup_settings =
    command<Given::StateAndHandle>("get_auto_backup_settings", "AutoBackupSettings");
inline constexpr auto get_backup_job_detail = command<Given::State>(
    "get_backup_job_detail", "DecryptedBackupJobDetailResponse",
    record<api_types::backup_job::GetBackupJobDetailRequest>("request", "GetBackupJobDetailRequest"));
inline constexpr auto get_dashboard_stats =
    command<Given::State>("get_dashboard_stats", "GetDashboardStatsResponse");
// The body receives a parsed foundation::Uuid, not text; an id that cannot be read is rejected
// before the body runs.
inline constexpr auto get_gc_run_detail =
    command<Given::State>("get_gc_run_detail", "GcRunDetailResponse", uuid("gc_run_id"));
// Given::None skips the state and handle checks, so the body can answer even before the setup step
// has run. It is called with no parameters at all.
inline constexpr auto get_hostname = command<Given::None>("get_hostname", "text");
inline constexpr auto get_latest_backup_job =
    command<Given::State>("get_latest_backup_job", "GetLatestBackupJobResponse");
inline constexpr auto get_latest_restore_job =
    command<Given::State>("get_latest_restore_job", "GetLatestRestoreJobResponse");
// "or null" belongs to the answer only. The argument itself is required, and leaving
// `physical_device_id` out is a rejection, not a null answer.
inline constexpr auto get_local_device = command<Given::State>(
    "get_local_device", "GetLocalDeviceByPhysicalIdResponse or null", text("physical_device_id"));
inline constexpr auto get_machine_id = command<Given::Handle>("get_machine_id", "text");
inline constexpr auto get_or_create_device = command<Given::StateAndHandle>(
    "get_or_create_device", "GetOrCreateLocalDeviceResponse", text("display_name"));
inline constexpr auto get_pending_policies =
    command<Given::State>("get_pending_policies", "GetPendingPoliciesResponse");
inline constexpr auto get_platform = command<Given::None>("get_platform", "text");
inline constexpr auto get_restore_job_detail = command<Given::State>(
    "get_restore_job_detail", "DecryptedRestoreJobDetailResponse",
    record<api_types::restore_job::GetRestoreJobDetailRequest>("request", "GetRestoreJobDetailRequest"));
inline constexpr auto get_resumable_job_for_config = command<Given::State>(
    "get_resumable_job_for_config", "GetResumableBackupJobResponse",
    record<api_types::backup_job::GetResumableBackupJobRequest>("request", "GetResumableBackupJobRequest"));
inline constexpr auto get_retention_settings =
    command<Given::State>("get_retention_settings", "GetRetentionSettingsResponse");
inline constexpr auto has_recovery_key = command<Given::State>("has_recovery_key", "true or false");
inline constexpr auto install_update = command<Given::Handle>("install_update", "null");
inline constexpr auto is_biometric_available =
    command<Given::Handle>("is_biometric_available", "BiometricStatusResponse");
inline constexpr auto is_biometric_enabled = command<Given::Handle>("is_biometric_enabled", "true or false");
inline constexpr auto is_start_at_login_enabled =
    command<Given::Handle>("is_start_at_login_enabled", "true or false");
// Names the same answer as list_backup_configs but takes no device id; the two are separate
// entries, and neither falls back to the other.
inline constexpr auto list_all_backup_configs =
    command<Given::State>("list_all_backup_configs", "array of DecryptedBackupConfigWithRemoteStorage");
inline constexpr auto list_all_devices = command<Given::State>("list_all_devices", "ListAllDevicesResponse");
// Only the first key is required. A payload with `backup_config_id` and `limit` 50 calls the body
// with the id, std::nullopt for the cursor and 50. An absent cursor is thus distinct from an empty
// byte array. If the id cannot be read, that is the answer, and neither optional argument is
// looked at.
inline constexpr auto list_backed_up_files =
    command<Given::State>("list_backed_up_files", "ListBackedUpFilesResponse", uuid("backup_config_id"),
                          optional(byte_array("cursor")), optional(i64("limit")));
inline constexpr auto list_backup_configs = command<Given::State>(
    "list_backup_configs", "array of DecryptedBackupConfigWithRemoteStorage", text("physical_device_id"));
inline constexpr auto list_backup_jobs = command<Given::State>(
    "list_backup_jobs", "ListBackupJobsResponse",
    record<api_types::backup_job::ListBackupJobsRequest>("request", "ListBackupJobsRequest"));
inline constexpr auto list_bin_versions =
    command<Given::State>("list_bin_versions", "ListBinVersionsResponse", uuid("backup_config_id"));
// The limit is 32-bit here but 64-bit in list_backed_up_files, so the two bodies take different
// optional types. When it is absent the body gets std::nullopt and must choose its own default.
inline constexpr auto list_gc_runs =
    command<Given::State>("list_gc_runs", "ListGcRunsResponse", optional(i32("limit")));
inline constexpr auto list_remote_storages =
    command<Given::State>("list_remote_storages", "ListRemoteStoragesResponse");
inline constexpr auto list_restore_jobs = command<Given::State>(
    "list_restore_jobs", "ListRestoreJobsResponse",
    record<api_types::restore_job::ListRestoreJobsRequest>("request", "ListRestoreJobsRequest"));
// Marked NoValues for the same reason as create_user: the password must not be quoted back when
// the request is malformed.
inline constexpr auto login =
    command<Given::State>("login", "LoginResponse",
                          record<api_types::auth::LoginRequest>("request", "LoginRequest", Quotes::NoValues));
// Two separate top-level keys, with no "request" around them. The body takes the state, the Uuid
// and then the bytes as a vector of std::uint8_t.
inline constexpr auto move_all_versions_to_bin = command<Given::State>(
    "move_all_versions_to_bin", "null", uuid("backup_config_id"), byte_array("name_blind_index"));
inline constexpr auto move_version_to_bin =
    command<Given::State>("move_version_to_bin", "null", uuid("version_id"));
inline constexpr auto open_file = command<Given::Handle>("open_file", "null", text("path"));
inline constexpr auto open_path_in_explorer =
    command<Given::Handle>("open_path_in_explorer", "null", text("path"));
// The optional id sits between two texts, so the body's parameters are std::string,
// std::optional<foundation::Uuid>, std::string after the state and handle. Swapping the two texts
// here would still compile against the same body and silently exchange type and path. Whether a
// destination type needs a storage id is not checked at this level: an absent id reaches the body
// as std::nullopt.
inline constexpr auto open_restored_file =
    command<Given::StateAndHandle>("open_restored_file", "null", text("destination_type"),
                                   optional(uuid("destination_storage_id")), text("destination_path"));
inline constexpr auto pick_directory = command<Given::Handle>("pick_directory", "text or null");
// Needs neither state nor handle, so the body has only the request to work from.
inline constexpr auto preview_backup_exclusions =
    command<Given::None>("preview_backup_exclusions", "PreviewBackupExclusionsResponse",
                         record<api_types::backup_config::PreviewBackupExclusionsRequest>(
                             "request", "PreviewBackupExclusionsRequest"));
inline constexpr auto reauth_google_drive_storage = command<Given::StateAndHandle>(
    "reauth_google_drive_storage", "ReauthRemoteStorageResponse", uuid("storage_id"));
inline constexpr auto reauth_onedrive_storage = command<Given::StateAndHandle>(
    "reauth_onedrive_storage", "ReauthRemoteStorageResponse", uuid("storage_id"));
inline constexpr auto register_local_device = command<Given::State>(
    "register_local_device", "CreateLocalDeviceResponse",
    record<api_types::local_device::CreateLocalDeviceRequest>("request", "CreateLocalDeviceRequest"));
inline constexpr auto register_remote_storage = command<Given::State>(
    "register_remote_storage", "CreateRemoteStorageResponse",
    record<api_types::remote_storage::CreateRemoteStorageRequest>("request", "CreateRemoteStorageRequest"));
inline constexpr auto rename_backup_config = command<Given::State>(
    "rename_backup_config", "RenameBackupConfigResponse",
    record<api_types::backup_config::RenameBackupConfigRequest>("request", "RenameBackupConfigRequest"));
inline constexpr auto resend_verification = command<Given::State>(
    "resend_verification", "ResendVerificationResponse",
    record<api_types::email_verification::ResendVerificationRequest>("request", "ResendVerificationRequest"));
inline constexpr auto resolve_mobile_device =
    command<Given::StateAndHandle>("resolve_mobile_device", "DeviceResolutionResult");
// `dir` arrives as free text; the declaration does not limit it to a set of names, so the body has
// to deal with one it does not know.
inline constexpr auto resolve_standard_dir =
    command<Given::Handle>("resolve_standard_dir", "text", text("dir"));
inline constexpr auto restore_version_from_bin =
    command<Given::State>("restore_version_from_bin", "null", uuid("version_id"));
inline constexpr auto rotate_recovery_key =
    command<Given::State>("rotate_recovery_key", "ExportRecoveryKeyResponse");
inline constexpr auto run_garbage_collection = command<Given::State>("run_garbage_collection", "GcSummary");
// One argument that is a whole list, so the body gets a single std::vector after the handle.
// Leaving `configs` out is a rejection and does not count as an empty list. list_of has no Quotes
// parameter, so a reading failure here may quote the values it met.
inline constexpr auto set_tray_configs = command<Given::Handle>(
    "set_tray_configs", "null", list_of<models::TrayConfigItem>("configs", "array of TrayConfigItem"));
inline constexpr auto set_tray_status = command<Given::Handle>("set_tray_status", "null", text("label"));
inline constexpr auto setup_encryption = command<Given::State>(
    "setup_encryption", "null", record<models::SetupEncryptionRequest>("request", "SetupEncryptionRequest"));
inline constexpr auto signup_and_login =
    command<Given::State>("signup_and_login", "SignupAndLoginResponse",
                          record<models::SignupAndLoginRequest>("request", "SignupAndLoginRequest"));
inline constexpr auto skip_policy =
    command<Given::State>("skip_policy", "SkipPolicyResponse",
                          record<api_types::policy::SkipPolicyRequest>("request", "SkipPolicyRequest"));
// The suffix "_command" is part of the wire name. Lookup is by exact name, so a call to
// "start_backup" would not find this entry.
inline constexpr auto start_backup_command = command<Given::StateAndHandle>(
    "start_backup_command", "null", record<models::StartBackupRequest>("request", "StartBackupRequest"));
inline constexpr auto start_restore_command = command<Given::StateAndHandle>(
    "start_restore_command", "null", record<models::StartRestoreRequest>("request", "StartRestoreRequest"));
// Runs without AppState, like the S3 and SFTP tests below: whatever the test needs must come in
// the request.
inline constexpr auto test_local_connection =
    command<Given::None>("test_local_connection", "true",
                         record<models::TestLocalConnectionRequest>("request", "TestLocalConnectionRequest"));
inline constexpr auto test_s3_connection =
    command<Given::None>("test_s3_connection", "true",
                         record<models::TestS3ConnectionRequest>("request", "TestS3ConnectionRequest"));
inline constexpr auto test_sftp_connection =
    command<Given::None>("test_sftp_connection", "TestSftpConnectionResponse",
                         record<models::TestSftpConnectionRequest>("request", "TestSftpConnectionRequest"));
inline constexpr auto toggle_backup_config = command<Given::State>(
    "toggle_backup_config", "ToggleBackupConfigResponse",
    record<api_types::backup_config::ToggleBackupConfigRequest>("request", "ToggleBackupConfigRequest"));
// Unlike unlock_with_recovery_key below, this one also hands its body the application handle, so
// one body cannot be registered for both without an adapter.
inline constexpr auto unlock_encryption = command<Given::StateAndHandle>(
    "unlock_encryption", "null",
    record<models::UnlockEncryptionRequest>("request", "UnlockEncryptionRequest"));
inline constexpr auto unlock_with_recovery_key = command<Given::State>(
    "unlock_with_recovery_key", "null",
    record<models::UnlockWithRecoveryKeyRequest>("request", "UnlockWithRecoveryKeyRequest"));
// Two keys side by side, `id` and `exclusion_config`, in place of the usual "request". The id is
// read first, so when both are bad only the id is reported.
inline constexpr auto update_backup_exclusions = command<Given::State>(
    "update_backup_exclusions", "UpdateExclusionConfigResponse", uuid("id"),
    record<api_types::backup_config::BackupExclusionConfig>("exclusion_config", "BackupExclusionConfig"));
inline constexpr auto update_cleanup_type = command<Given::State>(
    "update_cleanup_type", "UpdateCleanupTypeResponse",
    record<api_types::backup_config::UpdateCleanupTypeRequest>("request", "UpdateCleanupTypeRequest"));
// A bare number under its own key. Any 32-bit value, negative ones included, passes the type, so
// the permitted number of days is for the body to check.
inline constexpr auto update_retention_settings =
    command<Given::State>("update_retention_settings", "null", i32("bin_retention_days"));
// NoValues keeps the contents of the request, such as a verification code, out of the rejection
// text. Service records need this mark on their declaration, since Arg defaults to Quotes::Values.
inline constexpr auto verify_email =
    command<Given::State>("verify_email", "VerifyEmailResponse",
                          record<api_types::email_verification::VerifyEmailRequest>(
                              "request", "VerifyEmailRequest", Quotes::NoValues));

}  // namespace shell::ipc
