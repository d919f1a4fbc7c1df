/*
 * Drives the command dispatcher and the bridge in front of it with JSON payloads and compares the
 * JSON text that comes back. The tests build a bridge fixture around a command table, either the
 * program's own or one with a few test commands, and a program command travels through bridge,
 * dispatcher and task back to the waiting test. A hand-written list of names, keys and result
 * types is held against the program's table. The fixture starts with no application state, so a
 * command that needs it is refused after its arguments were read, which tests use as proof that
 * reading succeeded.
 */
#include "shell/dispatcher/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/app_env/app_env.hpp"
#include "foundation/url/url.hpp"
#include "shell/app_handle.hpp"
#include "shell/dispatcher/commands.hpp"
#include "shell/dispatcher/ipc_bridge.hpp"
#include "shell/system/machine_id.hpp"

namespace shell::dispatcher {
namespace {

// The caller used unless a test names another. Listening for events is refused to a caller named
// "other" and also to "main" with the flag false, so the names and the flag both count there.
constexpr acl::Caller main_window{"main", "main", true};
// A well-formed UUID for arguments of that kind. One test compares it with the parsed value turned
// back into text, so it has to stay in the lower-case hyphenated form.
constexpr const char* uuid_text = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The interface's side of the bridge: a command name and JSON text in, the JSON answer out.
struct Bridge {
    // The table comes in by value, so tests set their bodies first and then move it in; with no
    // argument the program's own table is used.
    explicit Bridge(CommandTable t = CommandTable::program()) : table(std::move(t)) {}

    // Sends one command and blocks until its answer arrives, turning the callback into a return
    // value. The payload goes in as text, so parsing it is part of what is tested.
    models::Answer call(std::string name, std::string_view payload, acl::Caller caller = main_window) {
        // Shared with the callback, because an answer may still come after the time limit has made
        // this call return; a promise on the stack would be gone by then.
        auto answered = std::make_shared<std::promise<models::Answer>>();
        auto future = answered->get_future();
        auto count = std::make_shared<int>(0);
        bridge.invoke(std::move(name), payload, caller, [answered, count](models::Answer a) {
            // A second set_value on a promise throws, so a repeated answer is counted and reported
            // as a test failure instead.
            if (++*count == 1)
                answered->set_value(std::move(a));
            else
                ADD_FAILURE() << "answered twice";
        });
        // A command that stays silent for 20 seconds yields a marker answer rather than a hang.
        // The marker is not JSON, so it cannot be mistaken for a real refusal.
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            return {false, "<no answer>"};
        return future.get();
    }
    // Sends a raw byte payload in place of JSON. There is no time limit here, so the test waits
    // for as long as the command takes.
    models::Answer call_bytes(std::string name) {
        auto answered = std::make_shared<std::promise<models::Answer>>();
        auto future = answered->get_future();
        bridge.invoke(std::move(name), Payload(Bytes{1, 2, 3}), main_window,
                      [answered](models::Answer a) { answered->set_value(std::move(a)); });
        return future.get();
    }

    // Members are built from top to bottom and destroyed in reverse. The hub is built from the
    // page, the handle from the hub, and the dispatcher from the table, the tasks and the handle,
    // so each has to stand below what it uses; moving one up would hand out a reference to an
    // object not yet alive.
    CommandTable table;
    events::RecordingTarget page;
    events::EventHub hub{page};
    AppHandle handle{hub};
    acl::Tables acl = *acl::build_tables();
    // Stands below the table, hub and handle so that it goes before them, and a body still running
    // can use them to its end.
    ThreadTasks tasks;  // destroyed first: waits for every command task
    // The null state is the situation before the setup step; a test whose bodies need a state
    // calls set_state afterwards.
    Dispatcher dispatcher{table, tasks, nullptr, handle};
    IpcBridge bridge{acl, dispatcher, hub};
};

// The expected form of a refusal in plain text: a JSON string with its quotes and escapes, so a
// message containing "30" in quotes arrives with a backslash before each of them.
models::Answer rejected(const std::string& text) {
    return {false, nlohmann::json(text).dump()};
}

// The expected form of a coded refusal: a JSON object compared as text, so code has to come before
// message. Doubled braces are how fmt writes a single one.
models::Answer not_built(std::string_view name) {
    return {false, fmt::format(R"({{"code":"internal","message":"Command {} is not built yet"}})", name)};
}

// The body was reached, but the state it needs is not there yet.
models::Answer not_set_up(std::string_view name) {
    return {
        false,
        fmt::format(R"({{"code":"internal","message":"Command {} ran before the application was set up"}})",
                    name)};
}

// Flattens a command's arguments into one line, in the order the table lists them, for example
// "backup_config_id: UUID text; cursor: optional byte array". A command without arguments gives an
// empty string.
std::string args_text(const CommandInfo& info) {
    std::string out;
    for (const ArgInfo& a : info.args) {
        if (!out.empty()) out += "; ";
        out += fmt::format("{}: {}{}", a.key, a.optional ? "optional " : "", a.kind);
    }
    return out;
}

// One command as the interface sees it. Rows are compared with the table's list by position, so a
// new command goes into the contract at the place where list() puts it, rather than simply at the
// end.
struct Row {
    std::string name;
    // Keys and kinds in exactly the form that args_text produces.
    std::string args;
    // What the body is handed besides its arguments: AppState, handle, both or none.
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
    {"get_auto_backup_settings", "", "AppState, handle", "AutoBackupSettings"},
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

// A valid value of each kind that is not a record.
std::optional<nlohmann::json> sample(const ArgInfo& a) {
    // A sample must read without error, since it is placed before the next argument under test. In
    // the byte array, 255 is the largest value an element can have.
    if (a.kind == "text") return "x";
    if (a.kind == "UUID text") return uuid_text;
    if (a.kind == "byte array") return nlohmann::json::array({1, 2, 255});
    if (a.kind == "unsigned 64-bit integer") return 5;
    if (a.kind == "signed 64-bit integer") return -5;
    if (a.kind == "signed 32-bit integer") return 7;
    // Records and arrays of records have no sample, so the caller ends its walk through the
    // arguments there.
    return std::nullopt;
}

// How the reader names what it expected for a kind; a record names its own type, which ties the
// table's kind to the type the command reads.
std::string expected_type(const ArgInfo& a) {
    // These words must match the reader's messages letter for letter, because the caller compares
    // whole refusals. An optional argument expects the same type as a required one, since the
    // boolean sent is not null.
    if (a.kind == "text") return "a string";
    if (a.kind == "UUID text") return "a UUID string";
    if (a.kind == "byte array" || a.kind.starts_with("array of ")) return "a sequence";
    if (a.kind == "unsigned 64-bit integer") return "u64";
    if (a.kind == "signed 64-bit integer") return "i64";
    if (a.kind == "signed 32-bit integer") return "i32";
    // What is left is taken for a record: the kind LoginRequest gives "struct LoginRequest". A new
    // simple kind without a line of its own above would land here and expect the wrong text.
    return fmt::format("struct {}", a.kind);
}

// Guards the wire contract in both directions: an added, dropped, renamed or reordered command or
// key fails here, and so does a changed kind or result description.
TEST(CommandTable, HoldsExactlyTheCommandsOfTheContractWithTheirKeysInReadingOrder) {
    const Bridge b;
    const auto listed = b.table.list();
    // Fatal, since the loop below indexes both lists up to the contract's size.
    ASSERT_EQ(listed.size(), contract.size());
    for (std::size_t i = 0; i < contract.size(); ++i) {
        SCOPED_TRACE(contract[i].name);
        EXPECT_EQ(listed[i].name, contract[i].name);
        EXPECT_EQ(args_text(listed[i]), contract[i].args);
        EXPECT_EQ(given_text(listed[i].given), contract[i].given);
        EXPECT_EQ(listed[i].result, contract[i].result);
    }
}

// The program's own table, as start-up builds it: a registration that is dropped or names the wrong
// command leaves a command answering that it is not built.
TEST(CommandTable, EveryCommandOfTheProgramHasItsBody) {
    const CommandTable table = CommandTable::program();
    // Without the size check an empty table would pass the loop below.
    ASSERT_EQ(table.size(), contract.size());
    for (const CommandInfo& info : table.list()) EXPECT_TRUE(info.has_body) << info.name;
}

// Walks the whole program table and derives the expected refusals from each command's own
// description, so a new command is covered without further code here unless it brings a new kind
// of argument. The fixture has no state, so commands that need one stop short of their body; the
// others do run it once their arguments are accepted.
TEST(CommandTable, EveryCommandReadsItsArgumentsStrictlyBeforeItsBodyRuns) {
    Bridge b;
    for (const CommandInfo& info : b.table.list()) {
        const std::string c(info.name);
        SCOPED_TRACE(c);
        // Nothing given: the first required key is missing, or the body answers.
        const ArgInfo* first_required = nullptr;
        // Arguments are read in the listed order and an absent optional one is no error, so the
        // refusal names the first required key. For list_gc_runs, whose only argument is optional,
        // the pointer stays null because the empty object is acceptable.
        for (const ArgInfo& a : info.args)
            if (!a.optional && !first_required) first_required = &a;
        // Also the yardstick for the array payload below. A command without required keys gets
        // past its arguments both times, so it has to answer alike twice.
        const models::Answer empty = b.call(c, "{}");
        if (first_required) {
            EXPECT_EQ(empty, rejected(fmt::format(
                                 "invalid args `{0}` for command `{1}`: command {1} missing required key {0}",
                                 first_required->key, c)));
        } else if (!info.has_body) {
            // When a body exists its answer depends on the command, so nothing is asserted about
            // it here.
            EXPECT_EQ(empty, not_built(c));
        }

        // A payload that is not an object has no members.
        EXPECT_EQ(b.call(c, "[1]"), empty);

        // Raw bytes fail the first JSON argument, whatever it is.
        const models::Answer bytes = b.call_bytes(c);
        // An optional argument is no exception: list_gc_runs accepts an empty object but refuses
        // bytes, because a key cannot be looked up in them. A command without arguments reads
        // nothing and does not notice the difference.
        if (!info.args.empty()) {
            EXPECT_EQ(bytes,
                      rejected(fmt::format("invalid args `{0}` for command `{1}`: command {1} expected a "
                                           "value for key {0} but the IPC call used a bytes payload",
                                           info.args[0].key, c)));
        } else if (!info.has_body) {
            EXPECT_EQ(bytes, not_built(c));
        }

        // Each argument given a boolean, the ones before it valid: refused naming that key.
        nlohmann::json payload = nlohmann::json::object();
        // Stays true only if each argument has a sample, which the last check with a complete
        // payload needs.
        bool all_samples = true;
        for (const ArgInfo& a : info.args) {
            SCOPED_TRACE(std::string(a.key));
            // A copy, so that the boolean does not stay in the payload for the next argument. For
            // open_restored_file the first round sends destination_type as true; the second sends
            // destination_type as "x" and destination_storage_id as true.
            nlohmann::json wrong = payload;
            wrong[std::string(a.key)] = true;
            const models::Answer answer = b.call(c, wrong.dump());
            EXPECT_EQ(answer,
                      rejected(fmt::format(
                          "invalid args `{}` for command `{}`: invalid type: boolean `true`, expected {}",
                          a.key, c, expected_type(a))));
            // The walk ends after the first argument without a sample, because anything behind it
            // could not be tested with valid values in front. For update_backup_exclusions that is
            // exclusion_config, which has itself been tested by then.
            const auto value = sample(a);
            if (!value) {
                all_samples = false;
                break;
            }
            payload[std::string(a.key)] = *value;
        }
        // Every argument valid, with members the command does not name beside them: the body answers.
        if (all_samples && !info.has_body) {
            payload["unknown_member"] = 1;
            EXPECT_EQ(b.call(c, payload.dump()), not_built(c));
        }
    }
}

// Unwraps a refusal for comparing. A JSON string gives its bare text, while a coded refusal is an
// object and comes back as its JSON text. An answer that succeeded is recorded as a test failure
// but still unwrapped; text that is not JSON makes parse throw.
std::string rejection_text(const models::Answer& answer) {
    EXPECT_FALSE(answer.ok);
    const auto value = nlohmann::json::parse(answer.json);
    return value.is_string() ? value.get<std::string>() : answer.json;
}

// The variants change the case, add a space or an underscore, or send no name at all, and the
// refusal has to repeat them unchanged. The word "plugin" without a colon is looked up like any
// other name.
TEST(Dispatch, NamesMatchWholeAndCaseSensitivelyAndUnknownOnesAreRefusedWithTheNameAsSent) {
    Bridge b;
    for (const char* name : {"Login", "login ", "login_", "", " login", "plugin"})
        EXPECT_EQ(b.call(name, "{}"), rejected(fmt::format("Command {} not found", name))) << name;
    // The exact name gets past the lookup, so the refusal is now about its missing argument.
    EXPECT_EQ(
        b.call("login", "{}"),
        rejected("invalid args `request` for command `login`: command login missing required key request"));
}

// Pins the refusal text as the page receives it, including which argument and which command it
// names.
TEST(Dispatch, ArgumentsOutOfRangeOrMalformedAreRefusedWithTheReadersReason) {
    Bridge b;
    struct Case {
        std::string command;
        std::string payload;
        std::string refusal;  // the whole text, or its beginning when it ends in "..."
    };
    // Several numbers sit just outside their range: 2147483648 is one above the largest signed
    // 32-bit integer, -2147483649 one below the smallest, and 256 one above the largest byte. An
    // integer out of range is reported as an invalid value, while 1.5, null or a string is an
    // invalid type. UUID refusals are fixed only up to the parser's detailed reason, hence the
    // dots.
    const std::vector<Case> cases = {
        {"list_gc_runs", R"({"limit":2147483648})",
         "invalid args `limit` for command `list_gc_runs`: invalid value: integer `2147483648`, expected "
         "i32"},
        {"list_gc_runs", R"({"limit":-2147483649})",
         "invalid args `limit` for command `list_gc_runs`: invalid value: integer `-2147483649`, expected "
         "i32"},
        {"enable_auto_backup", R"({"interval_minutes":-5})",
         "invalid args `interval_minutes` for command `enable_auto_backup`: invalid value: integer `-5`, "
         "expected u64"},
        {"enable_auto_backup", R"({"interval_minutes":1.5})",
         "invalid args `interval_minutes` for command `enable_auto_backup`: invalid type: floating point "
         "`1.5`, "
         "expected u64"},
        {"enable_auto_backup", R"({"interval_minutes":null})",
         "invalid args `interval_minutes` for command `enable_auto_backup`: invalid type: null, expected "
         "u64"},
        {"update_retention_settings", R"({"bin_retention_days":"30"})",
         "invalid args `bin_retention_days` for command `update_retention_settings`: invalid type: string "
         "\"30\", "
         "expected i32"},
        {"move_version_to_bin", R"({"version_id":"abc"})",
         "invalid args `version_id` for command `move_version_to_bin`: UUID parsing failed: ..."},
        {"open_restored_file",
         R"({"destination_type":"local","destination_storage_id":"nope","destination_path":"/x"})",
         "invalid args `destination_storage_id` for command `open_restored_file`: UUID parsing failed: ..."},
        {"move_all_versions_to_bin",
         R"({"backup_config_id":")" + std::string(uuid_text) + R"(","name_blind_index":[1,256]})",
         "invalid args `name_blind_index` for command `move_all_versions_to_bin`: invalid value: integer "
         "`256`, "
         "expected u8"},
        {"update_backup_exclusions", R"({"id":")" + std::string(uuid_text) + R"("})",
         "invalid args `exclusion_config` for command `update_backup_exclusions`: command "
         "update_backup_exclusions "
         "missing required key exclusion_config"},
        {"set_tray_configs", R"({"configs":[{"id":"x","name":"a"}]})",
         "invalid args `configs` for command `set_tray_configs`: UUID parsing failed: ..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.payload);
        const std::string text = rejection_text(b.call(c.command, c.payload));
        // The dots are a marker and not part of the message: "UUID parsing failed: ..." loses its
        // last three characters and is then checked as a prefix.
        if (c.refusal.ends_with("..."))
            EXPECT_TRUE(text.starts_with(c.refusal.substr(0, c.refusal.size() - 3))) << text;
        else
            EXPECT_EQ(text, c.refusal);
    }
}

// An absent key and an explicit null count alike for the optional kinds tried here: byte array,
// signed 64-bit integer and UUID.
TEST(Dispatch, OptionalArgumentsMayBeAbsentOrNull) {
    Bridge b;
    const std::string id = uuid_text;
    // The payloads leave the optional keys out, set them to null, and give them real values. The
    // third holds the smallest and the largest byte, and a negative limit, to which the reader
    // does not object.
    for (const std::string& payload : {R"({"backup_config_id":")" + id + R"("})",
                                       R"({"backup_config_id":")" + id + R"(","cursor":null,"limit":null})",
                                       R"({"backup_config_id":")" + id + R"(","cursor":[0,255],"limit":-1})"})
        EXPECT_EQ(b.call("list_backed_up_files", payload), not_set_up("list_backed_up_files")) << payload;
    // Read, then refused only for want of the state, which this bridge never has.
    EXPECT_EQ(b.call("open_restored_file", R"({"destination_type":"local","destination_path":"/x"})"),
              not_set_up("open_restored_file"));
    EXPECT_EQ(b.call("open_restored_file",
                     R"({"destination_type":"local","destination_storage_id":null,"destination_path":"/x"})"),
              not_set_up("open_restored_file"));
}

// A string sent in place of the whole login or unlock request is shown as "<redacted>", while
// accept_policy shows the string it met. Without this difference a mistyped request could carry a
// password into an error message.
TEST(Dispatch, RefusalsOfRecordsThatHoldSecretsDoNotQuoteTheirValues) {
    Bridge b;
    // The mistake lies in a field inside the record, yet the refusal names the argument "request",
    // because that is the key the command reads.
    const std::string text =
        rejection_text(b.call("login", R"({"request":{"email":"a@b.c","password":["hunter2-secret"]}})"));
    EXPECT_TRUE(text.starts_with("invalid args `request` for command `login`: invalid type: ")) << text;
    const std::string misplaced =
        rejection_text(b.call("verify_email", R"({"request":{"email":{"x":1},"code":"123456"}})"));
    EXPECT_TRUE(misplaced.starts_with("invalid args `request` for command `verify_email`: ")) << misplaced;
    // A number of the wrong type is quoted with its value. The expected type is that of the inner
    // field, a string, and not the record around it.
    const std::string quoted =
        rejection_text(b.call("create_user", R"({"request":{"name":"n","email":"e","password":7}})"));
    EXPECT_EQ(
        quoted,
        "invalid args `request` for command `create_user`: invalid type: integer `7`, expected a string");
    // A key repeated in the payload keeps its last value, so this one is a valid request.
    EXPECT_EQ(b.call("login", R"({"request":{"email":"e","password":"p","x":1,"email":"hunter2"}})"),
              (models::Answer{false, R"({"code":"internal","message":"Command login ran before the )"
                                     R"(application was set up"})"}));
    // Here the argument itself is of the wrong kind, so the expected type named is the record.
    const std::string redacted = rejection_text(b.call("login", R"({"request":"hunter2-secret"})"));
    EXPECT_EQ(
        redacted,
        "invalid args `request` for command `login`: invalid type: string \"<redacted>\", expected struct "
        "LoginRequest");
    EXPECT_EQ(rejection_text(b.call("unlock_encryption", R"({"request":"hunter2-secret"})")),
              "invalid args `request` for command `unlock_encryption`: invalid type: string \"<redacted>\", "
              "expected struct UnlockEncryptionRequest");
    // Records without secrets quote what they met.
    EXPECT_EQ(
        rejection_text(b.call("accept_policy", R"({"request":"v2"})")),
        "invalid args `request` for command `accept_policy`: invalid type: string \"v2\", expected struct "
        "AcceptPolicyRequest");
}

// A table of test commands over the real dispatcher, to watch bodies run.
constexpr auto wait_twice = command<Given::None>("wait_twice", "null", text("tag"));
// Takes no arguments and is given nothing else, so an empty object is enough to reach its body.
constexpr auto throws = command<Given::None>("throws", "null");
// The body receives the AppState before its own argument; while the state is null it is not called
// at all.
constexpr auto needs_state = command<Given::State>("needs_state", "null", u64("n"));
// The body receives the AppHandle before its own argument and reaches the event hub through it.
constexpr auto emits = command<Given::Handle>("emits", "null", text("event"));

TEST(Dispatch, EachInvocationIsItsOwnTaskSoTwoCallsOfOneCommandRunSideBySide) {
    CommandTable t;
    t.declare(wait_twice);
    // Declared before the bridge, so it is still alive while the bridge is destroyed and waits for
    // tasks whose bodies hold it by reference.
    std::latch both_running(2);
    // The command is declared with the result "null" and yet returns a string: the declared result
    // is a description and does not bind the body's type.
    t.set_body(wait_twice, [&](std::string tag) -> error::CommandResult<std::string> {
        // Each body counts down once, then polls up to 2000 times with 5 ms between, about 10
        // seconds in all. That is less than the 20 seconds a call waits, so if the calls ran one
        // after the other, the first would answer "ran alone" before its caller gave up.
        both_running.count_down();
        // Serialised calls would never get here together; the wait is only a safety net.
        for (int i = 0; i < 2000 && !both_running.try_wait(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!both_running.try_wait()) return std::unexpected(error::CommandError::from("ran alone"));
        return tag;
    });
    Bridge b(std::move(t));
    // A call blocks until its answer, so each needs a thread of its own for both to be under way
    // at once.
    auto first = std::async(std::launch::async, [&] { return b.call("wait_twice", R"({"tag":"a"})"); });
    auto second = std::async(std::launch::async, [&] { return b.call("wait_twice", R"({"tag":"b"})"); });
    EXPECT_EQ(first.get(), (models::Answer{true, R"("a")"}));
    EXPECT_EQ(second.get(), (models::Answer{true, R"("b")"}));
}

// Calls the dispatcher directly, without the bridge, to see what dispatch_command returns and what
// it leaves in the invocation.
TEST(Dispatch, DispatchReturnsBeforeTheBodyRunsAndAnswersExactlyOnce) {
    CommandTable t;
    t.declare(wait_twice);
    // Holds the body back until dispatch has returned. If the body ran inside dispatch_command the
    // test would hang, because the count-down comes only after that call.
    std::latch release(1);
    t.set_body(wait_twice, [&](std::string tag) -> error::CommandResult<std::string> {
        release.wait();
        return tag;
    });
    Bridge b(std::move(t));
    std::promise<models::Answer> answered;
    int answers = 0;
    Invocation invocation{"wait_twice", nlohmann::json{{"tag", "x"}}, [&](models::Answer a) {
                              // Counted before set_value, which throws on a second answer, so a
                              // repeated answer would show in the count either way.
                              ++answers;
                              answered.set_value(std::move(a));
                          }};
    EXPECT_TRUE(b.dispatcher.dispatch_command(invocation));
    release.count_down();  // the body was still waiting: dispatch did not
    EXPECT_EQ(answered.get_future().get(), (models::Answer{true, R"("x")"}));
    // The answer is sent from inside the task, which may still be running when the future is
    // ready. Waiting for it to end gives a second answer the chance to be counted.
    b.tasks.wait_idle();
    EXPECT_EQ(answers, 1);

    // Only a name that is found has its fields moved out, so this invocation must keep both its
    // name and its responder.
    Invocation unknown{"nope", nlohmann::json::object(), [&](models::Answer) { ++answers; }};
    EXPECT_FALSE(b.dispatcher.dispatch_command(unknown));
    EXPECT_EQ(unknown.command, "nope");
    ASSERT_TRUE(unknown.respond);  // left for the caller to refuse
    b.tasks.wait_idle();
    EXPECT_EQ(answers, 1);
}

// The dispatcher's catch block makes this answer. The exception's own text, "boom", goes to the
// log, and the page learns only the command's name.
TEST(Dispatch, ABodyThatThrowsIsAnsweredAsAnInternalFailure) {
    CommandTable t;
    t.declare(throws);
    t.set_body(throws, []() -> error::CommandResult<void> { throw std::runtime_error("boom"); });
    Bridge b(std::move(t));
    EXPECT_EQ(
        b.call("throws", "{}"),
        (models::Answer{false, R"({"code":"internal","message":"Command throws failed unexpectedly"})"}));
}

TEST(Dispatch, BodiesGetTheSuppliedStateAndHandleAndCommandsNeedingStateWaitForTheSetup) {
    CommandTable t;
    t.declare(needs_state);
    t.declare(emits);
    // The body would set this before its answer is sent, so it can be checked as soon as the call
    // has returned.
    bool ran = false;
    t.set_body(needs_state, [&](state::AppState&, std::uint64_t) {
        ran = true;
        return error::CommandResult<void>();
    });
    t.set_body(emits, [](AppHandle& handle, std::string event) {
        handle.events().emit(event, nlohmann::ordered_json{{"n", 1}});
        return error::CommandResult<void>();
    });
    Bridge b(std::move(t));
    EXPECT_EQ(
        b.call("needs_state", R"({"n":1})"),
        (models::Answer{
            false,
            R"({"code":"internal","message":"Command needs_state ran before the application was set up"})"}));
    EXPECT_FALSE(ran);

    // Listening has to come first, since an event without listeners is delivered to nobody. The
    // answer 1 is the listener's identifier and 9 is the handler number the page chose; both come
    // back in the delivery below.
    EXPECT_EQ(b.call("plugin:event|listen", R"({"event":"done","target":{"kind":"Any"},"handler":9})"),
              (models::Answer{true, "1"}));
    EXPECT_EQ(b.call("emits", R"({"event":"done"})"), (models::Answer{true, "null"}));
    // In order: event name, listener identifier, handler number, payload, and the fields sent
    // beside the payload, which are empty here.
    EXPECT_EQ(b.page.wait_for(1), (std::vector<events::Delivery>{{"done", 1, 9, R"({"n":1})", ""}}));
}

// Emits straight into the hub, without a command, and reads what the recording page received.
// Listeners are numbered in one sequence across event names, so the restore-progress listener gets
// 3 and not 1.
TEST(IpcBridge, ListenersHearEveryEventOfTheirNameUntilTheyStop) {
    Bridge b;
    EXPECT_EQ(
        b.call("plugin:event|listen", R"({"event":"backup-progress","target":{"kind":"Any"},"handler":4})"),
        (models::Answer{true, "1"}));
    EXPECT_EQ(
        b.call("plugin:event|listen", R"({"event":"backup-progress","target":{"kind":"Any"},"handler":5})"),
        (models::Answer{true, "2"}));
    EXPECT_EQ(
        b.call("plugin:event|listen", R"({"event":"restore-progress","target":{"kind":"Any"},"handler":6})"),
        (models::Answer{true, "3"}));
    // The text holds a real line break and a real quote. In the expected payload they are JSON
    // escapes, since a raw string keeps its backslashes, while the accented letter travels
    // unescaped.
    b.hub.emit("backup-progress", nlohmann::ordered_json{{"type", "Completed"}, {"text", "é\n\""}});
    const std::string payload = R"({"type":"Completed","text":"é\n\""})";
    // One delivery for each listener of that name, in the order they registered; the
    // restore-progress listener gets none.
    EXPECT_EQ(b.page.items(), (std::vector<events::Delivery>{{"backup-progress", 1, 4, payload, ""},
                                                             {"backup-progress", 2, 5, payload, ""}}));

    EXPECT_EQ(b.call("plugin:event|unlisten", R"({"event":"backup-progress","eventId":1})"),
              (models::Answer{true, "null"}));
    // Stopping a listener that is already gone is no error and answers the same null.
    EXPECT_EQ(b.call("plugin:event|unlisten", R"({"event":"backup-progress","eventId":1})"),
              (models::Answer{true, "null"}));
    // With listener 1 gone this adds a single delivery, and scheduler-event has no listener and
    // adds none, so the total becomes 2 + 1 = 3.
    b.hub.emit("backup-progress", nullptr);
    b.hub.emit("scheduler-event", nullptr);
    const auto all = b.page.items();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2], (events::Delivery{"backup-progress", 2, 5, "null", ""}));
    // Fields beside the payload travel apart from it; an empty set is none.
    b.hub.emit_beside("backup-progress", nlohmann::ordered_json{{"Completed", nullptr}},
                      {{"config_id", "c1"}});
    b.hub.emit_beside("backup-progress", nullptr, nlohmann::json::object());
    const auto later = b.page.items();
    // Two more emissions to the one remaining listener: 3 + 2 = 5. Fatal, because the next checks
    // index up to 4.
    ASSERT_EQ(later.size(), 5u);
    EXPECT_EQ(later[3],
              (events::Delivery{"backup-progress", 2, 5, R"({"Completed":null})", R"({"config_id":"c1"})"}));
    EXPECT_EQ(later[4], (events::Delivery{"backup-progress", 2, 5, "null", ""}));
    // Listener 2 remains for the first name and listener 3 for the second, so the repeated stop
    // has not taken another one away.
    EXPECT_EQ(b.hub.listener_count("backup-progress"), 1u);
    EXPECT_EQ(b.hub.listener_count("restore-progress"), 1u);
}

// Two refusals are told apart here. "Not allowed by ACL" comes from the access tables, while "not
// found" is the answer for a plugin command that the tables let through but nothing implements,
// such as plugin:window|title.
TEST(IpcBridge, PluginCommandsMeetTheTablesAndOnlyListeningIsImplemented) {
    Bridge b;
    struct Case {
        std::string command;
        std::string payload;
        acl::Caller caller;
        models::Answer answer;
    };
    // The listen cases with a different caller send a complete payload, so the caller alone is the
    // cause of the refusal. The next ones use the allowed caller and leave out one key at a time.
    // The identifier -1 lies below the range of an unsigned 32-bit integer.
    const std::vector<Case> cases = {
        {"plugin:window|title", "{}", main_window, rejected("Command plugin:window|title not found")},
        {"plugin:event|emit", R"({"event":"x"})", main_window,
         rejected("Command plugin:event|emit not found")},
        {"plugin:window|close", "{}", main_window,
         rejected("Command plugin:window|close not allowed by ACL")},
        {"plugin:autostart|enable", "{}", main_window,
         rejected("Command plugin:autostart|enable not allowed by ACL")},
        {"plugin:updater|check", "{}", main_window,
         rejected("Command plugin:updater|check not allowed by ACL")},
        {"plugin:folder-picker|pick_folder", "{}", main_window,
         rejected("Command plugin:folder-picker|pick_folder not allowed by ACL")},
        {"plugin:event|listen",
         R"({"event":"e","target":1,"handler":1})",
         {"other", "other", true},
         rejected("Command plugin:event|listen not allowed by ACL")},
        {"plugin:event|listen",
         R"({"event":"e","target":1,"handler":1})",
         {"main", "main", false},
         rejected("Command plugin:event|listen not allowed by ACL")},
        {"plugin:event|listen", R"({"event":"e","target":1})", main_window,
         rejected(
             "invalid args `handler` for command `plugin:event|listen`: command plugin:event|listen missing "
             "required key handler")},
        {"plugin:event|listen", R"({"event":"e","handler":1})", main_window,
         rejected(
             "invalid args `target` for command `plugin:event|listen`: command plugin:event|listen missing "
             "required key target")},
        {"plugin:event|unlisten", R"({"event":"e","eventId":-1})", main_window,
         rejected("invalid args `eventId` for command `plugin:event|unlisten`: invalid value: integer `-1`, "
                  "expected "
                  "u32")},
        // The program's own commands never meet the tables, whichever window calls.
        {"get_platform", "{}", {"other", "other", false}, {true, R"("linux")"}},
        {"no_such_command", "{}", main_window, rejected("Command no_such_command not found")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.payload);
        EXPECT_EQ(b.call(c.command, c.payload, c.caller), c.answer);
    }
    // None of the refused listen calls for the event "e" may leave a registration behind.
    EXPECT_EQ(b.hub.listener_count("e"), 0u);
}

// The payload breaks off after the colon. As get_platform reads no arguments, nothing but the
// parsing step can refuse it, which shows that the payload is parsed even for a command that
// ignores it.
TEST(IpcBridge, APayloadThatIsNotJsonIsRefusedBeforeAnyCommandRuns) {
    Bridge b;
    const std::string text = rejection_text(b.call("get_platform", "{\"a\":"));
    EXPECT_TRUE(text.starts_with("invalid payload for command get_platform: ")) << text;
}

// Found by fuzzing: the refusal of a payload that does not parse quoted it, and a name or text that is
// not UTF-8 made the JSON writer throw out of the bridge (and so out of the web view's callback).
TEST(IpcBridge, HostilePayloadsAndNamesAreAnsweredWithoutEchoOrThrow) {
    Bridge b;
    struct Case {
        std::string command;
        std::string payload;
        std::string refusal;
    };
    // The word hunter2 marks payload content that must not come back. The byte FF cannot occur in
    // UTF-8, and in a command name it is answered as the replacement character U+FFFD. When name
    // and payload are both bad, the payload is refused first. The last payload has 16777216
    // letters and 8 bytes of JSON around them, 16777224 in all, which is over the accepted size.
    const std::vector<Case> cases = {
        {"get_platform", R"({"password":"hunter2)",
         "invalid payload for command get_platform: syntax error while parsing value - invalid string: "
         "missing closing quote"},
        {"get_platform", "{\"password\":\"hunter2\xFF\"}",
         "invalid payload for command get_platform: syntax error while parsing value - invalid string: "
         "ill-formed UTF-8 byte"},
        {"get_platform", R"({"a":)" + std::string(10000, '[') + std::string(10000, ']') + "}",
         "invalid payload for command get_platform: recursion limit exceeded"},
        {"get_platform", R"({"a":1} hunter2)",
         "invalid payload for command get_platform: syntax error while parsing value - invalid literal"},
        {"get\xFFplatform", "{}", "Command get\uFFFDplatform not found"},
        {"get\xFFplatform", "{",
         "invalid payload for command get\uFFFDplatform: syntax error while parsing "
         "object key - unexpected end of input; expected string literal"},
        {"plugin:event|\xFF", "{}", "Command plugin:event|\uFFFD not allowed by ACL"},
        {"get_platform", R"({"a":")" + std::string(16 * 1024 * 1024, 'h') + R"("})",
         "invalid payload for command get_platform: payload too large"},
    };
    for (const Case& c : cases) {
        // Cut to 40 characters, or a failure would print the whole 16 MiB payload.
        SCOPED_TRACE(c.command + " " + c.payload.substr(0, 40));
        models::Answer answer;
        // Assigned inside the macro so that the answer can be examined afterwards; fatal, since a
        // throw would leave nothing to examine.
        ASSERT_NO_THROW(answer = b.call(c.command, c.payload));
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.json.find("hunter2"), std::string::npos) << answer.json;
        // Unwrapping parses the answer again, which also shows that it is valid JSON in valid
        // UTF-8, even when the name sent was not.
        EXPECT_EQ(rejection_text(answer), c.refusal);
    }
}

// Runs the program's real bodies on the machine at hand, so host name and machine identifier
// cannot be written down as fixed values. The platform name can, and this test expects Linux.
TEST(SystemInfo, PlatformHostNameAndMachineIdentifier) {
    Bridge b;
    // A command without arguments ignores its payload, be it an object with unknown members or, in
    // the next line, raw bytes.
    EXPECT_EQ(b.call("get_platform", R"({"anything":[1,2]})"), (models::Answer{true, R"("linux")"}));
    EXPECT_EQ(b.call_bytes("get_platform"), (models::Answer{true, R"("linux")"}));
    const models::Answer host = b.call("get_hostname", "{}");
    ASSERT_TRUE(host.ok) << host.json;
    EXPECT_FALSE(nlohmann::json::parse(host.json).get<std::string>().empty());
    EXPECT_EQ(b.call("confirm_mobile_device", R"({"physical_device_id":"p"})"),
              (models::Answer{true, "null"}));

    const models::Answer machine = b.call("get_machine_id", "{}");
    // A container may have neither of these files. A coded internal refusal is then the expected
    // answer, and only its beginning is fixed.
    if (std::filesystem::exists("/etc/machine-id") || std::filesystem::exists("/var/lib/dbus/machine-id")) {
        ASSERT_TRUE(machine.ok) << machine.json;
        // Compared with a fresh read, since the value differs from machine to machine.
        EXPECT_EQ(machine.json, nlohmann::json(*system::read_machine_id()).dump());
    } else {
        EXPECT_TRUE(machine.json.starts_with(R"({"code":"internal","message":)")) << machine.json;
    }
}

// Builds a state for tests that need a real one behind the dispatcher's pointer. The fixed URL has
// to parse, as the result is dereferenced at once.
state::AppState make_state() {
    // Sends nothing until a command calls the service; no command here does.
    return state::AppState(
        quillmere_core::app_env::AppEnv(*foundation::url::Url::parse("http://127.0.0.1:9"), nullptr));
}

TEST(DispatchWithState, ArgumentFailuresLeaveTheStateAloneAndGoodArgumentsReachTheBody) {
    // Declared before the bridge, whose dispatcher keeps only a pointer to it, so that it outlives
    // the tasks using it.
    state::AppState app = make_state();
    state::DataKey key;
    // The content of the key does not matter; later checks ask only whether a key is present.
    std::fill(key.mutable_bytes().begin(), key.mutable_bytes().end(), 7);
    app.data_key->set(std::move(key));

    // Starts from the program's table and replaces the bodies of the three commands called below.
    // Their real argument descriptions stay in force while none of their real work runs.
    CommandTable t = CommandTable::program();
    int logins = 0;
    int enables = 0;
    std::vector<std::string> listed;
    // Clearing the key leaves a trace in the state: if the key is still there after a refused
    // login, the body did not run.
    t.set_body(ipc::login, [&](state::AppState& s, api_types::auth::LoginRequest) {
        ++logins;
        s.data_key->clear();  // what signing in does first
        return error::CommandResult<void>();
    });
    // A command given both receives the state first, then the handle, then its arguments.
    t.set_body(ipc::enable_auto_backup, [&](state::AppState&, AppHandle&, std::uint64_t) {
        ++enables;
        return error::CommandResult<void>();
    });
    // Records each call as one line of text: the identifier, the length of the cursor and the
    // limit, with a dash for a value that is absent.
    t.set_body(ipc::list_backed_up_files,
               [&](state::AppState&, foundation::Uuid id, std::optional<Bytes> cursor,
                   std::optional<std::int64_t> limit) {
                   listed.push_back(fmt::format("{} {} {}", id.to_string(),
                                                cursor ? std::to_string(cursor->size()) : "-",
                                                limit ? std::to_string(*limit) : "-"));
                   return error::CommandResult<bool>(true);
               });
    // The table moves into the bridge here, so the bodies had to be set before this line.
    Bridge b(std::move(t));
    // Must come before the first call, since each dispatch copies the state pointer as it is at
    // that moment.
    b.dispatcher.set_state(&app);

    // First no request at all, then a request without its password; neither may reach the body.
    EXPECT_FALSE(b.call("login", "{}").ok);
    EXPECT_FALSE(b.call("login", R"({"request":{"email":"a@b.c"}})").ok);
    EXPECT_EQ(logins, 0);
    EXPECT_TRUE(app.data_key->has_value());

    for (const char* bad : {R"({"interval_minutes":-5})", R"({"interval_minutes":1.5})", R"({})"})
        EXPECT_FALSE(b.call("enable_auto_backup", bad).ok) << bad;
    EXPECT_EQ(enables, 0);
    // 18446744073709551615 is 2 to the power of 64 minus 1, the largest value this argument can
    // hold, so the upper end of the range is accepted as well.
    EXPECT_EQ(b.call("enable_auto_backup", R"({"interval_minutes":18446744073709551615})"),
              (models::Answer{true, "null"}));
    EXPECT_EQ(enables, 1);

    const std::string id = uuid_text;
    for (const std::string& payload :
         {R"({"backup_config_id":")" + id + R"("})",
          R"({"backup_config_id":")" + id + R"(","cursor":null,"limit":null})",
          R"({"backup_config_id":")" + id + R"(","cursor":[0,255],"limit":-9223372036854775808})"})
        EXPECT_EQ(b.call("list_backed_up_files", payload), (models::Answer{true, "true"})) << payload;
    // Absent and null both arrive as an empty optional and show as a dash. In the third line, 2 is
    // the length of the cursor [0,255], and the limit is the smallest signed 64-bit integer.
    EXPECT_EQ(listed, (std::vector<std::string>{id + " - -", id + " - -", id + " 2 -9223372036854775808"}));

    // The counterpart of the refused logins: with both fields present the body runs once and the
    // key is gone.
    EXPECT_EQ(b.call("login", R"({"request":{"email":"a@b.c","password":"p"}})"),
              (models::Answer{true, "null"}));
    EXPECT_EQ(logins, 1);
    EXPECT_FALSE(app.data_key->has_value());
}

TEST(DispatchWithState, TrayConfigurationsAreReadIdBeforeNameAndWhole) {
    Bridge b;
    // Both fields are wrong and name comes first in the text, yet the refusal speaks of 7, the
    // value of id. The reader therefore does not follow the order in which the members were sent.
    EXPECT_EQ(
        rejection_text(b.call("set_tray_configs", R"({"configs":[{"name":5,"id":7}]})")),
        "invalid args `configs` for command `set_tray_configs`: invalid type: integer `7`, expected a UUID "
        "string");
    // The second item is an array, which is read as a record by position. It holds an identifier
    // but no name, so there is one element where two are needed. The valid first item does not
    // help: the list is refused as a whole.
    EXPECT_EQ(rejection_text(b.call("set_tray_configs", R"({"configs":[{"id":")" + std::string(uuid_text) +
                                                            R"(","name":"a"},[")" + std::string(uuid_text) +
                                                            R"("]]})")),
              "invalid args `configs` for command `set_tray_configs`: invalid length 1, expected struct "
              "TrayConfigItem with 2 elements");
    // A list that reads reaches the body, which here has no tray to show it on.
    EXPECT_EQ(b.call("set_tray_configs", R"({"configs":[]})"),
              (models::Answer{false, R"({"code":"internal","message":"The tray is not available"})"}));
}

}  // namespace
}  // namespace shell::dispatcher
