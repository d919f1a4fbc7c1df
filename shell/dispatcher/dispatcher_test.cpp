#include "shell/dispatcher/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shell/app_handle.hpp"
#include "shell/dispatcher/commands.hpp"
#include "shell/dispatcher/ipc_bridge.hpp"

namespace shell::dispatcher {
namespace {

constexpr acl::Caller main_window{"main", "main", true};
constexpr const char* uuid_text = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The interface's side of the bridge: a command name and JSON text in, the JSON answer out.
struct Bridge {
    explicit Bridge(CommandTable t = CommandTable::program()) : table(std::move(t)) {}

    models::Answer call(std::string name, std::string_view payload, acl::Caller caller = main_window) {
        auto answered = std::make_shared<std::promise<models::Answer>>();
        auto future = answered->get_future();
        auto count = std::make_shared<int>(0);
        bridge.invoke(std::move(name), payload, caller, [answered, count](models::Answer a) {
            if (++*count == 1)
                answered->set_value(std::move(a));
            else
                ADD_FAILURE() << "answered twice";
        });
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            return {false, "<no answer>"};
        return future.get();
    }
    models::Answer call_bytes(std::string name) {
        auto answered = std::make_shared<std::promise<models::Answer>>();
        auto future = answered->get_future();
        bridge.invoke(std::move(name), Payload(Bytes{1, 2, 3}), main_window,
                      [answered](models::Answer a) { answered->set_value(std::move(a)); });
        return future.get();
    }

    CommandTable table;
    events::RecordingTarget page;
    events::EventHub hub{page};
    AppHandle handle{hub};
    acl::Tables acl = *acl::build_tables();
    ThreadTasks tasks;  // destroyed first: waits for every command task
    Dispatcher dispatcher{table, tasks, nullptr, handle};
    IpcBridge bridge{acl, dispatcher, hub};
};

models::Answer rejected(const std::string& text) {
    return {false, nlohmann::json(text).dump()};
}

models::Answer not_built(std::string_view name) {
    return {false, fmt::format(R"({{"code":"internal","message":"Command {} is not built yet"}})", name)};
}

std::string args_text(const CommandInfo& info) {
    std::string out;
    for (const ArgInfo& a : info.args) {
        if (!out.empty()) out += "; ";
        out += fmt::format("{}: {}{}", a.key, a.optional ? "optional " : "", a.kind);
    }
    return out;
}

struct Row {
    std::string name;
    std::string args;
    std::string given;
    std::string result;
};

// The wire contract with the interface, written out once more so that a changed name or key is seen.
const std::vector<Row> contract = {
    {"abandon_stale_backup_jobs", "", "AppState", "AbandonStaleJobsResponse"},
    {"accept_policy", "request: AcceptPolicyRequest", "AppState", "AcceptPolicyResponse"},
    {"add_google_drive_storage", "storage_name: text", "AppState, handle", "CreateRemoteStorageResponse"},
    {"add_local_storage", "request: AddLocalStorageRequest", "AppState", "CreateRemoteStorageResponse"},
    {"add_onedrive_storage", "storage_name: text", "AppState, handle", "CreateRemoteStorageResponse"},
    {"add_remote_storage", "request: AddRemoteStorageRequest", "AppState", "CreateRemoteStorageResponse"},
    {"add_sftp_storage", "request: AddSftpStorageRequest", "AppState", "CreateRemoteStorageResponse"},
    {"biometric_unlock", "", "AppState, handle", "null"},
    {"change_encryption_password", "request: ChangeEncryptionPasswordRequest", "AppState", "null"},
    {"change_password_after_recovery", "request: ChangePasswordAfterRecoveryRequest", "AppState", "null"},
    {"check_for_updates", "", "handle", "UpdateInfo or null"},
    {"complete_storage_setup", "request: CompleteStorageSetupRequest", "AppState",
     "CompleteStorageSetupResponse"},
    {"confirm_mobile_device", "physical_device_id: text", "handle", "null"},
    {"create_backup_config", "request: CreateBackupConfigUiRequest", "AppState",
     "CreateBackupConfigResponse"},
    {"create_user", "request: UserCreateRequest", "AppState", "UserCreateResponse"},
    {"disable_auto_backup", "", "AppState, handle", "null"},
    {"disable_biometric_unlock", "", "handle", "null"},
    {"disable_start_at_login", "", "handle", "null"},
    {"enable_auto_backup", "interval_minutes: unsigned 64-bit integer", "AppState, handle", "null"},
    {"enable_biometric_unlock", "", "AppState, handle", "null"},
    {"enable_start_at_login", "", "handle", "null"},
    {"export_recovery_key", "", "AppState", "ExportRecoveryKeyResponse"},
    {"get_auto_backup_settings", "", "handle", "AutoBackupSettings"},
    {"get_backup_job_detail", "request: GetBackupJobDetailRequest", "AppState",
     "DecryptedBackupJobDetailResponse"},
    {"get_dashboard_stats", "", "AppState", "GetDashboardStatsResponse"},
    {"get_gc_run_detail", "gc_run_id: UUID text", "AppState", "GcRunDetailResponse"},
    {"get_hostname", "", "none", "text"},
    {"get_latest_backup_job", "", "AppState", "GetLatestBackupJobResponse"},
    {"get_latest_restore_job", "", "AppState", "GetLatestRestoreJobResponse"},
    {"get_local_device", "physical_device_id: text", "AppState",
     "GetLocalDeviceByPhysicalIdResponse or null"},
    {"get_machine_id", "", "handle", "text"},
    {"get_or_create_device", "display_name: text", "AppState, handle", "GetOrCreateLocalDeviceResponse"},
    {"get_pending_policies", "", "AppState", "GetPendingPoliciesResponse"},
    {"get_platform", "", "none", "text"},
    {"get_restore_job_detail", "request: GetRestoreJobDetailRequest", "AppState",
     "DecryptedRestoreJobDetailResponse"},
    {"get_resumable_job_for_config", "request: GetResumableBackupJobRequest", "AppState",
     "GetResumableBackupJobResponse"},
    {"get_retention_settings", "", "AppState", "GetRetentionSettingsResponse"},
    {"has_recovery_key", "", "AppState", "true or false"},
    {"install_update", "", "handle", "null"},
    {"is_biometric_available", "", "handle", "BiometricStatusResponse"},
    {"is_biometric_enabled", "", "handle", "true or false"},
    {"is_start_at_login_enabled", "", "handle", "true or false"},
    {"list_all_backup_configs", "", "AppState", "array of DecryptedBackupConfigWithRemoteStorage"},
    {"list_all_devices", "", "AppState", "ListAllDevicesResponse"},
    {"list_backed_up_files",
     "backup_config_id: UUID text; cursor: optional byte array; limit: optional signed 64-bit integer",
     "AppState", "ListBackedUpFilesResponse"},
    {"list_backup_configs", "physical_device_id: text", "AppState",
     "array of DecryptedBackupConfigWithRemoteStorage"},
    {"list_backup_jobs", "request: ListBackupJobsRequest", "AppState", "ListBackupJobsResponse"},
    {"list_bin_versions", "backup_config_id: UUID text", "AppState", "ListBinVersionsResponse"},
    {"list_gc_runs", "limit: optional signed 32-bit integer", "AppState", "ListGcRunsResponse"},
    {"list_remote_storages", "", "AppState", "ListRemoteStoragesResponse"},
    {"list_restore_jobs", "request: ListRestoreJobsRequest", "AppState", "ListRestoreJobsResponse"},
    {"login", "request: LoginRequest", "AppState", "LoginResponse"},
    {"move_all_versions_to_bin", "backup_config_id: UUID text; name_blind_index: byte array", "AppState",
     "null"},
    {"move_version_to_bin", "version_id: UUID text", "AppState", "null"},
    {"open_file", "path: text", "handle", "null"},
    {"open_path_in_explorer", "path: text", "handle", "null"},
    {"open_restored_file",
     "destination_type: text; destination_storage_id: optional UUID text; destination_path: text",
     "AppState, handle", "null"},
    {"pick_directory", "", "handle", "text or null"},
    {"preview_backup_exclusions", "request: PreviewBackupExclusionsRequest", "none",
     "PreviewBackupExclusionsResponse"},
    {"reauth_google_drive_storage", "storage_id: UUID text", "AppState, handle",
     "ReauthRemoteStorageResponse"},
    {"reauth_onedrive_storage", "storage_id: UUID text", "AppState, handle", "ReauthRemoteStorageResponse"},
    {"register_local_device", "request: CreateLocalDeviceRequest", "AppState", "CreateLocalDeviceResponse"},
    {"register_remote_storage", "request: CreateRemoteStorageRequest", "AppState",
     "CreateRemoteStorageResponse"},
    {"rename_backup_config", "request: RenameBackupConfigRequest", "AppState", "RenameBackupConfigResponse"},
    {"resend_verification", "request: ResendVerificationRequest", "AppState", "ResendVerificationResponse"},
    {"resolve_mobile_device", "", "AppState, handle", "DeviceResolutionResult"},
    {"resolve_standard_dir", "dir: text", "handle", "text"},
    {"restore_version_from_bin", "version_id: UUID text", "AppState", "null"},
    {"rotate_recovery_key", "", "AppState", "ExportRecoveryKeyResponse"},
    {"run_garbage_collection", "", "AppState", "GcSummary"},
    {"set_tray_configs", "configs: array of TrayConfigItem", "handle", "null"},
    {"set_tray_status", "label: text", "handle", "null"},
    {"setup_encryption", "request: SetupEncryptionRequest", "AppState", "null"},
    {"signup_and_login", "request: SignupAndLoginRequest", "AppState", "SignupAndLoginResponse"},
    {"skip_policy", "request: SkipPolicyRequest", "AppState", "SkipPolicyResponse"},
    {"start_backup_command", "request: StartBackupRequest", "AppState, handle", "null"},
    {"start_restore_command", "request: StartRestoreRequest", "AppState, handle", "null"},
    {"test_local_connection", "request: TestLocalConnectionRequest", "none", "true"},
    {"test_s3_connection", "request: TestS3ConnectionRequest", "none", "true"},
    {"test_sftp_connection", "request: TestSftpConnectionRequest", "none", "TestSftpConnectionResponse"},
    {"toggle_backup_config", "request: ToggleBackupConfigRequest", "AppState", "ToggleBackupConfigResponse"},
    {"unlock_encryption", "request: UnlockEncryptionRequest", "AppState, handle", "null"},
    {"unlock_with_recovery_key", "request: UnlockWithRecoveryKeyRequest", "AppState", "null"},
    {"update_backup_exclusions", "id: UUID text; exclusion_config: BackupExclusionConfig", "AppState",
     "UpdateExclusionConfigResponse"},
    {"update_cleanup_type", "request: UpdateCleanupTypeRequest", "AppState", "UpdateCleanupTypeResponse"},
    {"update_retention_settings", "bin_retention_days: signed 32-bit integer", "AppState", "null"},
    {"verify_email", "request: VerifyEmailRequest", "AppState", "VerifyEmailResponse"},
};

// Records whose readers are not built yet accept any value; their wrong-type case is skipped.
const std::set<std::string> pending_kinds = {
    "AddLocalStorageRequest",
    "AddRemoteStorageRequest",
    "AddSftpStorageRequest",
    "ChangeEncryptionPasswordRequest",
    "ChangePasswordAfterRecoveryRequest",
    "CompleteStorageSetupRequest",
    "SetupEncryptionRequest",
    "SignupAndLoginRequest",
    "StartBackupRequest",
    "StartRestoreRequest",
    "TestLocalConnectionRequest",
    "TestS3ConnectionRequest",
    "TestSftpConnectionRequest",
    "UnlockEncryptionRequest",
    "UnlockWithRecoveryKeyRequest",
};

// A valid value of each kind that is not a record.
std::optional<nlohmann::json> sample(const ArgInfo& a) {
    if (a.kind == "text") return "x";
    if (a.kind == "UUID text") return uuid_text;
    if (a.kind == "byte array") return nlohmann::json::array({1, 2, 255});
    if (a.kind == "unsigned 64-bit integer") return 5;
    if (a.kind == "signed 64-bit integer") return -5;
    if (a.kind == "signed 32-bit integer") return 7;
    return std::nullopt;
}

// Commands whose bodies are built answer something of their own; every other one says it is not built.
bool has_body(std::string_view name) {
    return name == "get_platform" || name == "get_hostname" || name == "get_machine_id" ||
           name == "confirm_mobile_device";
}

TEST(CommandTable, HoldsExactlyTheCommandsOfTheContractWithTheirKeysInReadingOrder) {
    const Bridge b;
    const auto listed = b.table.list();
    ASSERT_EQ(listed.size(), contract.size());
    for (std::size_t i = 0; i < contract.size(); ++i) {
        SCOPED_TRACE(contract[i].name);
        EXPECT_EQ(listed[i].name, contract[i].name);
        EXPECT_EQ(args_text(listed[i]), contract[i].args);
        EXPECT_EQ(given_text(listed[i].given), contract[i].given);
        EXPECT_EQ(listed[i].result, contract[i].result);
    }
}

TEST(CommandTable, EveryCommandReadsItsArgumentsStrictlyBeforeItsBodyRuns) {
    Bridge b;
    for (const CommandInfo& info : b.table.list()) {
        const std::string c(info.name);
        SCOPED_TRACE(c);
        // Nothing given: the first required key is missing, or the body answers.
        const ArgInfo* first_required = nullptr;
        for (const ArgInfo& a : info.args)
            if (!a.optional && !first_required) first_required = &a;
        const models::Answer empty = b.call(c, "{}");
        if (first_required) {
            EXPECT_EQ(empty, rejected(fmt::format(
                                 "invalid args `{0}` for command `{1}`: command {1} missing required key {0}",
                                 first_required->key, c)));
        } else if (!has_body(c)) {
            EXPECT_EQ(empty, not_built(c));
        }

        // A payload that is not an object has no members.
        EXPECT_EQ(b.call(c, "[1]"), empty);

        // Raw bytes fail the first JSON argument, whatever it is.
        const models::Answer bytes = b.call_bytes(c);
        if (!info.args.empty()) {
            EXPECT_EQ(bytes,
                      rejected(fmt::format("invalid args `{0}` for command `{1}`: command {1} expected a "
                                           "value for key {0} but the IPC call used a bytes payload",
                                           info.args[0].key, c)));
        } else if (!has_body(c)) {
            EXPECT_EQ(bytes, not_built(c));
        }

        // Each argument given a boolean, the ones before it valid: refused naming that key.
        nlohmann::json payload = nlohmann::json::object();
        bool all_samples = true;
        for (const ArgInfo& a : info.args) {
            SCOPED_TRACE(std::string(a.key));
            nlohmann::json wrong = payload;
            wrong[std::string(a.key)] = true;
            const models::Answer answer = b.call(c, wrong.dump());
            if (!pending_kinds.contains(std::string(a.kind))) {
                EXPECT_FALSE(answer.ok);
                const std::string expected_prefix = fmt::format(
                    "invalid args `{}` for command `{}`: invalid type: boolean `true`, expected ", a.key, c);
                EXPECT_TRUE(
                    nlohmann::json::parse(answer.json).get<std::string>().starts_with(expected_prefix))
                    << answer.json;
            }
            const auto value = sample(a);
            if (!value) {
                all_samples = false;
                break;
            }
            payload[std::string(a.key)] = *value;
        }
        // Every argument valid, with members the command does not name beside them: the body answers.
        if (all_samples && !has_body(c)) {
            payload["unknown_member"] = 1;
            EXPECT_EQ(b.call(c, payload.dump()), not_built(c));
        }
    }
}

}  // namespace
}  // namespace shell::dispatcher
