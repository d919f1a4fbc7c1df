/*
 * Tests the progress forwarders and the operation commands at two levels. The forwarders are
 * called directly, with a channel filled by hand and an emit lambda that records or fails. The
 * commands are called by name with JSON, as the page would, on a fixture that sets up an account
 * and its storage. Besides the answer, the tests often check which service calls were made, which
 * events reached the page and which log lines were written. Keys and device id are cleared in the
 * shared state to show what a command needs and in which order it asks.
 */
#include "shell/commands/operation_commands.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/applications/backup/backup_config/backup_config.hpp"
#include "core/domain/metadata_crypto.hpp"
#include "foundation/encoding/encoding.hpp"
#include "shell/testing/commands/operations_fixture.hpp"

namespace shell::commands::testing {
namespace {

namespace stdfs = std::filesystem;
namespace br = api_types::backup;
namespace rr = api_types::restore;
namespace bj = api_types::backup_job;
using foundation::log::Level;

// The object the page receives for a failed command; comparing it whole pins both the kind and the
// text.
json command_error(const std::string& code, const std::string& message) {
    return {{"code", code}, {"message", message}};
}

// ---- forwarders, fed by hand ----

TEST(ProgressForwarders, EveryRecordInOrderUntilTheRunClosesItsChannel) {
    auto log = foundation::log::install_capture();
    // Room for 32 records lets the test send them all on this thread before anything reads the
    // channel.
    auto [tx, rx] = foundation::make_channel<br::BackupResult>(32);
    tx.send(br::CandidatesFound{2, 10});
    tx.send(br::Failed{"storage unreachable", std::nullopt});
    tx.send(br::Completed{1, 2, 3, 4});  // nothing special about any variant
    { auto gone = std::move(tx); }
    std::vector<std::string> emitted;
    // The sender was moved into the inner block and destroyed there, so the channel is closed but
    // still holds three records. The forwarder drains them and returns; with the sender alive it
    // would go on waiting.
    forward_backup_progress(
        [&](std::string_view event,
            const nlohmann::ordered_json& payload) -> std::expected<void, std::string> {
            emitted.push_back(std::string(event) + " " + payload.dump());
            return {};
        },
        std::move(rx));
    // Each record is an object with its variant's name as the single key, and an absent file path
    // is written as null rather than left out.
    EXPECT_EQ(
        emitted,
        (std::vector<std::string>{
            R"(backup-progress {"CandidatesFound":{"total_files":2,"total_bytes":10}})",
            R"(backup-progress {"Failed":{"reason":"storage unreachable","file_path":null}})",
            R"(backup-progress {"Completed":{"total_files":1,"total_bytes":2,"uploaded_bytes":3,"deduplicated_bytes":4}})"}));
    EXPECT_TRUE(log->with_message("Restore failed").empty())
        << "the backup forwarder logs nothing of its own";
}

// Three records wait in the channel and the second emit fails, so the third must never be offered.
TEST(ProgressForwarders, AFailedEmitIsLoggedOnceAndEndsTheForwarderWhileTheRunGoesOn) {
    auto log = foundation::log::install_capture();
    auto [tx, rx] = foundation::make_channel<br::BackupResult>(32);
    ASSERT_TRUE(tx.send(br::CandidatesFound{1, 1}));
    ASSERT_TRUE(tx.send(br::CandidatesFound{2, 2}));
    ASSERT_TRUE(tx.send(br::CandidatesFound{3, 3}));
    int emits = 0;
    // The sender is still alive here, so it is the failed emit that makes this call return, not a
    // closed channel.
    forward_backup_progress(
        [&](std::string_view, const nlohmann::ordered_json&) -> std::expected<void, std::string> {
            if (++emits == 2) return std::unexpected(std::string("window closed"));
            return {};
        },
        std::move(rx));
    EXPECT_EQ(emits, 2);
    const auto lines = log->with_message("Failed to emit backup event: window closed");
    // One line for the failed emit; no second attempt and no line for the dropped record.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::Error);
    // The receiver is gone: the run's next send fails at once instead of waiting.
    EXPECT_FALSE(tx.send(br::CandidatesFound{4, 4}));
}

// A run whose channel closes before its outcome did not complete: the page hears of a failure instead
// of waiting for an end that never comes.
TEST(ProgressForwarders, AChannelThatClosesWithoutAnOutcomeEndsAsAFailure) {
    // Takes either forwarder with its matching receiver and returns the events as "name payload"
    // texts.
    const auto forward_all = [](auto forwarder, auto rx) {
        std::vector<std::string> emitted;
        forwarder(
            [&](std::string_view event,
                const nlohmann::ordered_json& payload) -> std::expected<void, std::string> {
                emitted.push_back(std::string(event) + " " + payload.dump());
                return {};
            },
            std::move(rx));
        return emitted;
    };
    {
        auto [tx, rx] = foundation::make_channel<br::BackupResult>(32);
        // A progress record is not an outcome, so once the channel closes the forwarder adds a
        // Failed record of its own.
        tx.send(br::CandidatesFound{2, 10});
        { auto gone = std::move(tx); }
        EXPECT_EQ(
            forward_all(&forward_backup_progress, std::move(rx)),
            (std::vector<std::string>{
                R"(backup-progress {"CandidatesFound":{"total_files":2,"total_bytes":10}})",
                R"(backup-progress {"Failed":{"reason":"The backup ended without an outcome","file_path":null}})"}));
    }
    {
        auto [tx, rx] = foundation::make_channel<rr::RestoreResult>(32);
        tx.send(rr::FileStarted{"/d/a", 3, 1});
        { auto gone = std::move(tx); }
        const auto emitted = forward_all(&forward_restore_progress, std::move(rx));
        // The FileStarted record that was sent, then the failure added at the end.
        ASSERT_EQ(emitted.size(), 2u);
        EXPECT_EQ(
            emitted[1],
            R"(restore-progress {"Failed":{"reason":"The restore ended without an outcome","file_path":null}})");
    }
}

// Reads the log from inside the emit function, which is the only moment that shows whether a line
// was written before or after its event.
TEST(ProgressForwarders, RestoreOutcomesAreLoggedBeforeTheirEvent) {
    auto log = foundation::log::install_capture();
    auto [tx, rx] = foundation::make_channel<rr::RestoreResult>(32);
    tx.send(rr::FileStarted{"/d/a", 3, 1});
    tx.send(rr::Failed{"chunk missing", std::string("/d/a")});
    tx.send(rr::Failed{"no config", std::nullopt});
    tx.send(rr::Completed{2, 30});
    { auto gone = std::move(tx); }
    std::vector<std::string> seen;  // each event with the log lines written before it
    forward_restore_progress(
        [&](std::string_view event,
            const nlohmann::ordered_json& payload) -> std::expected<void, std::string> {
            // A record has one key, so the first key is the variant's name. The two numbers are
            // the log lines present at the time of this emit.
            seen.push_back(fmt::format("{} {} failed={} completed={}", event, payload.begin().key(),
                                       log->with_message("Restore failed").size(),
                                       log->with_message("Restore completed").size()));
            return {};
        },
        std::move(rx));
    // The counts add up: the second Failed already sees 2 lines, its own included. FileStarted
    // adds none.
    EXPECT_EQ(seen, (std::vector<std::string>{"restore-progress FileStarted failed=0 completed=0",
                                              "restore-progress Failed failed=1 completed=0",
                                              "restore-progress Failed failed=2 completed=0",
                                              "restore-progress Completed failed=2 completed=1"}));
    const auto failed = log->with_message("Restore failed");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].level, Level::Error);
    // The path is logged as an optional: Some("...") when the failure concerns one file, None
    // otherwise.
    EXPECT_EQ(failed[0].field("file_path"), R"(Some("/d/a"))");
    EXPECT_EQ(failed[0].field("reason"), "chunk missing");
    EXPECT_EQ(failed[1].field("file_path"), "None");
    const auto done = log->with_message("Restore completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].level, Level::Info);
    EXPECT_EQ(done[0].field("total_files"), "2");
    EXPECT_EQ(done[0].field("total_bytes"), "30");
}

// ---- starting runs ----

class RunCommands : public OperationsTest {};

TEST_F(RunCommands, BackupChecksTheDataKeyThenTheDerivedKeysThenTheDevice) {
    set_up_account(local_storage());
    // A fatal assertion inside a helper only leaves the helper, so the test has to stop itself
    // here.
    if (HasFatalFailure()) return;
    const std::string id = foundation::Uuid::new_v4().to_string();
    const json request = {{"request", {{"config_id", id}}}};
    struct Case {
        bool data_key, derived_keys, device;
        std::string message;
    };
    // Rows with several things missing show which check comes first: with all three gone the data
    // key is named, with derived keys and device gone the derived keys are.
    const std::vector<Case> cases = {
        {false, false, false, "Encryption not unlocked. Please enter your encryption password first."},
        {false, true, true, "Encryption not unlocked. Please enter your encryption password first."},
        {true, false, false, "Derived keys not available. Please unlock encryption first."},
        {true, false, true, "Derived keys not available. Please unlock encryption first."},
        {true, true, false, "Device not registered. Please complete setup first."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Earlier rows cleared the keys; without this the third row would report the data key
        // again instead of the derived keys.
        unlock_state();
        if (!c.data_key) app_->data_key->clear();
        if (!c.derived_keys) app_->derived_keys->clear();
        if (!c.device) app_->local_device_id->clear();
        // The counts below are meant for this row alone.
        log_->clear();
        EXPECT_EQ(error_of("start_backup_command", request), command_error("internal", c.message));
        // Present although the start is refused, so the line is written before the checks.
        EXPECT_EQ(log_->with_message("Starting backup for config: " + id).size(), 1u);
        // A locked or unregistered application is an expected state: one debug line, and no
        // "Command failed".
        const auto skipped = log_->with_message("Command skipped (expected state)");
        ASSERT_EQ(skipped.size(), 1u);
        EXPECT_EQ(skipped[0].level, Level::Debug);
        EXPECT_TRUE(log_->with_message("Command failed").empty());
    }
    // The refusal comes before the service is asked for the configuration and before any event is
    // sent.
    EXPECT_EQ(calls("api/backup_config/get"), 0u);
    EXPECT_TRUE(delivered("backup-progress").empty());
}

TEST_F(RunCommands, UnknownConfigurationsAnswerNullAndFailInTheirEvents) {
    set_up_account(local_storage());
    if (HasFatalFailure()) return;
    const foundation::Uuid nowhere = foundation::Uuid::new_v4();
    // The command itself succeeds; that the configuration is unknown is learnt from the run's
    // single event.
    const auto backup = backup_now(nowhere);
    ASSERT_EQ(backup.size(), 1u);
    EXPECT_EQ(variant_of(backup[0]), "Failed");
    // The failure concerns the run as a whole, so it names no file.
    EXPECT_TRUE(backup[0]["Failed"]["file_path"].is_null());

    // A restore needs the data key alone.
    app_->derived_keys->clear();
    // With derived keys and device id both gone, the restore still starts and fails only for its
    // unknown configuration.
    app_->local_device_id->clear();
    const auto restore = restore_now(nowhere, json::array(), "DownloadFolder");
    ASSERT_EQ(restore.size(), 1u);
    EXPECT_EQ(variant_of(restore[0]), "Failed");
    // The one Failed event has its one log line from the restore forwarder.
    EXPECT_EQ(command_lines("Restore failed").size(), 1u);

    // With the last key gone the answer itself is the error, and no run is started.
    app_->data_key->clear();
    EXPECT_EQ(
        error_of("start_restore_command", {{"request",
                                            {{"config_id", nowhere.to_string()},
                                             {"file_selections", json::array()},
                                             {"destination", "OriginalPath"},
                                             {"overwrite_behavior", "SkipIfExists"}}}}),
        command_error("internal", "Encryption not unlocked. Please enter your encryption password first."));
}

// Choosing no files is not an error: the run ends with Completed and both totals at 0.
TEST_F(RunCommands, AnEmptySelectionRestoresNothingAndCompletes) {
    put(source / "a.txt", Bytes{'a'});
    set_up_account(local_storage());
    if (HasFatalFailure()) return;
    const foundation::Uuid config_id = create_config();
    const auto restored = restore_now(config_id, json::array(), {{"CustomPath", (tmp_ / "out").string()}});
    ASSERT_FALSE(restored.empty());
    EXPECT_EQ(restored.back(), (json{{"Completed", {{"total_files", 0}, {"total_bytes", 0}}}}));
}

// Two layers refuse numbers here. The argument reader rejects what does not fit the request's
// types; the command rejects what fits there but not in the engine's.
TEST_F(RunCommands, SelectionNumbersBeyondTheEngineWidthsAreRefusedNotWrapped) {
    set_up_account(local_storage());
    if (HasFatalFailure()) return;
    const foundation::Uuid config_id = create_config();
    // The command's own refusal, an object with code and message.
    const auto refused = [](const std::string& message) { return command_error("validation", message); };
    // The argument reader's refusal, a bare string, which is why Case keeps its answer as JSON.
    const auto unread = [](const std::string& failure) {
        return json("invalid args `request` for command `start_restore_command`: " + failure);
    };
    struct Case {
        json size;
        std::uint32_t version;
        json answer;
    };
    // 2147483648 is 2^31, one more than a signed 32-bit number holds; wrapped, it would become
    // -2147483648, and 4294967295 would become -1. Negative sizes fit the signed 64-bit field and
    // are refused by the command, while 9223372036854775808 is 2^63, one too many for that field.
    const std::vector<Case> cases = {
        {1, 2147483648u, refused("A restore selection's version number 2147483648 is out of range.")},
        {1, 4294967295u, refused("A restore selection's version number 4294967295 is out of range.")},
        {-1, 1, refused("A restore selection's size -1 is out of range.")},
        {std::numeric_limits<std::int64_t>::min(), 1,
         refused("A restore selection's size -9223372036854775808 is out of range.")},
        // The size is signed 64-bit on the wire: beyond it the reader refuses the call.
        {9223372036854775808u, 1, unread("invalid value: integer `9223372036854775808`, expected i64")},
        {1.5, 1, unread("invalid type: floating point `1.5`, expected i64")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        const json selection = {{"version_id", foundation::Uuid::new_v4().to_string()},
                                {"file_path", "/a"},
                                {"size", c.size},
                                {"version", c.version}};
        EXPECT_EQ(error_of("start_restore_command", {{"request",
                                                      {{"config_id", config_id.to_string()},
                                                       {"file_selections", json::array({selection})},
                                                       {"destination", "DownloadFolder"},
                                                       {"overwrite_behavior", "Overwrite"}}}}),
                  c.answer);
    }
    // Neither kind of refusal gets as far as recording a job or sending an event.
    EXPECT_EQ(calls("api/restore_job/create"), 0u);
    EXPECT_TRUE(delivered("restore-progress").empty());
}

// A custom folder that cannot take the files is refused before the restore is recorded at the service
// and before any chunk is looked up or probed in storage.
TEST_F(RunCommands, AnUnusableCustomFolderFailsBeforeTheJobAndTheChunkCheck) {
    // A real backup comes first, so that the folder is the only thing wrong with the restores
    // below.
    put(source / "a.txt", Bytes{'a', 'b'});
    set_up_account(local_storage());
    if (HasFatalFailure()) return;
    const foundation::Uuid config_id = create_config();
    // A successful backup run ends with CleanupCompleted, not with Completed.
    ASSERT_EQ(variant_of(backup_now(config_id).back()), "CleanupCompleted");
    const auto files = backed_up(config_id);
    ASSERT_EQ(files.size(), 1u);
    // An array with one object, built from the version the service recorded, so that the selection
    // itself is valid.
    const json selection = json::array({{{"version_id", files[0].versions[0].version_id.to_string()},
                                         {"file_path", files[0].path},
                                         {"size", files[0].versions[0].size},
                                         {"version", files[0].versions[0].version}}});

    quillmere_testing::write_file(tmp_ / "a-file", Bytes{'x'});
    stdfs::create_directories(tmp_ / "shared");
    // Set by chmod because the mode of a newly made folder is narrowed by the process's umask;
    // this gives 0777 whatever the umask is.
    ASSERT_EQ(::chmod((tmp_ / "shared").c_str(), 0777), 0);
    struct Case {
        std::string folder;
        std::string reason;
    };
    // In the third case the message names "a-file", the part of the path that is in the way, not
    // the folder that was asked for.
    const std::vector<Case> cases = {
        {"relative/folder", "restore folder must be an absolute path"},
        {(tmp_ / "a-file").string(), "restore destination is not a folder: " + (tmp_ / "a-file").string()},
        {(tmp_ / "a-file" / "below").string(),
         "restore destination is not a folder: " + (tmp_ / "a-file").string()},
        {(tmp_ / "shared").string(),
         "restore destination folder is writable by everyone: " + (tmp_ / "shared").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const auto run = restore_now(config_id, selection, {{"CustomPath", c.folder}});
        // The failure is the run's only event, so no file was started before it.
        ASSERT_EQ(run.size(), 1u) << run.back();
        EXPECT_EQ(run[0]["Failed"]["reason"], "Validation error: " + c.reason);
    }
    // Counted over all four cases: no restore job was recorded and no chunk list was asked for.
    EXPECT_EQ(calls("api/restore_job/create"), 0u);
    EXPECT_EQ(calls("api/chunk/version-chunks"), 0u);
    // The refused restore left nothing behind at that path.
    EXPECT_FALSE(stdfs::exists(tmp_ / "a-file" / "below"));

    // A folder that does not exist yet is made.
    const stdfs::path fresh = tmp_ / "new" / "restore";
    // Both "new" and "new/restore" are missing beforehand, so more than one level has to be made.
    const auto run = restore_now(config_id, selection, {{"CustomPath", fresh.string()}});
    ASSERT_EQ(variant_of(run.back()), "Completed") << run.back();
    // The file lands directly in the chosen folder, without the path of its source folder above
    // it.
    EXPECT_EQ(quillmere_testing::read_file(fresh / "a.txt"), (Bytes{'a', 'b'}));
}

// Runs at once are told apart by the configuration id beside each record of a backup run; the record
// keeps its own shape. A restore's records have nothing beside them.
TEST_F(RunCommands, ABackupRunsRecordsCarryTheirConfigurationBesideThem) {
    put(source / "a.txt", Bytes{'a', 'b'});
    set_up_account(local_storage());
    if (HasFatalFailure()) return;
    const foundation::Uuid config_id = create_config();
    // Remembers how many events the page already had, so that only those of the coming run are
    // checked.
    const std::size_t from = page_.items().size();
    const auto run = backup_now(config_id);
    ASSERT_EQ(variant_of(run.back()), "CleanupCompleted");
    const auto all = page_.items();
    std::size_t seen = 0;
    for (std::size_t i = from; i < all.size(); ++i) {
        if (all[i].event != "backup-progress") continue;
        ++seen;
        // The id travels beside the record and is the only thing there.
        EXPECT_EQ(json::parse(all[i].beside), json({{"config_id", config_id.to_string()}})) << all[i].payload;
        // Still just the variant's name at the top level: the id was not merged into the record.
        EXPECT_EQ(json::parse(all[i].payload).size(), 1u) << all[i].payload;
    }
    // Guards against a loop that checked nothing: it must have seen as many events as the run
    // delivered.
    EXPECT_EQ(seen, run.size());
    const auto restored = restore_now(config_id, json::array(), {{"CustomPath", (tmp_ / "out").string()}});
    ASSERT_FALSE(restored.empty());
    // Goes over everything the page got; the restore's events are picked out by name and have an
    // empty text beside them.
    for (const auto& d : page_.items()) {
        if (d.event == "restore-progress") {
            EXPECT_EQ(d.beside, "") << d.payload;
        }
    }
}

// ---- job history ----

class HistoryCommands : public OperationsTest {
  protected:
    // A job recorded at the service with one file whose name is sealed under `sealing_keys`.
    foundation::Uuid job_with_file(const foundation::Uuid& config_id,
                                   const qc::domain::DerivedKeys& sealing_keys, const std::string& name) {
        // Goes straight to the service interface, not through a command, so a job can exist
        // without a real backup run.
        auto job = env().backup_job_api.create_job({config_id, foundation::time::now()});
        EXPECT_TRUE(job) << job.error();
        // The metadata key seals the name, the index key makes its blind index; both have to come
        // from the same set of keys.
        auto sealed = qc::domain::metadata_crypto::encrypt_file_path(name, sealing_keys.metadata_key.bytes(),
                                                                     sealing_keys.index_key.bytes());
        EXPECT_TRUE(sealed);
        auto file = env().backup_job_api.create_job_file({job->id, std::move(sealed->ciphertext),
                                                          std::move(sealed->nonce),
                                                          std::move(sealed->blind_index), 5});
        EXPECT_TRUE(file) << file.error();
        return job->id;
    }
};

TEST_F(HistoryCommands, PassThroughCommandsWorkWhileLocked) {
    set_up_account(local_storage());
    if (HasFatalFailure()) return;
    // Made before the keys are cleared, since creating a configuration needs the derived keys.
    const foundation::Uuid config_id = create_config();
    app_->data_key->clear();
    app_->derived_keys->clear();
    // No job yet is a normal answer with a null job, not an error.
    EXPECT_EQ(ok("get_latest_backup_job"), (json{{"job", nullptr}}));
    EXPECT_EQ(ok("get_latest_restore_job"), (json{{"job", nullptr}}));
    EXPECT_EQ(
        ok("get_resumable_job_for_config", {{"request", {{"backup_config_id", config_id.to_string()}}}}),
        (json{{"job", nullptr}}));
    EXPECT_EQ(ok("list_backup_jobs", {{"request", {{"page", 1}, {"page_size", 5}}}}),
              (json{{"jobs", json::array()}, {"total_count", 0}}));
    EXPECT_EQ(ok("list_restore_jobs", {{"request", {{"page", 1}, {"page_size", 5}}}}),
              (json{{"jobs", json::array()}, {"total_count", 0}}));
    EXPECT_EQ(ok("abandon_stale_backup_jobs"), (json{{"count", 0}}));
    // The line is written for a count of 0 as well.
    const auto abandoned = log_->with_message("Abandoned 0 stale backup job(s)");
    ASSERT_EQ(abandoned.size(), 1u);
    EXPECT_EQ(abandoned[0].level, Level::Info);
    EXPECT_EQ(abandoned[0].field("count"), "0");
    // The service's own refusal keeps its kind.
    EXPECT_EQ(error_of("list_backup_jobs", {{"request", {{"page", 1}, {"page_size", 0}}}})["code"],
              "validation");
}

TEST_F(HistoryCommands, DetailsFetchTheJobFirstAndOpenEveryNameOrNone) {
    set_up_account(local_storage());
    if (HasFatalFailure()) return;
    const foundation::Uuid config_id = create_config();
    // Sealed under the account's own keys, so its name must come back readable.
    const foundation::Uuid mine = job_with_file(config_id, *keys, "/home/ada/Documents/tax.pdf");

    const json detail = ok("get_backup_job_detail", {{"request", {{"id", mine.to_string()}}}});
    ASSERT_EQ(detail["job"]["files"].size(), 1u) << detail;
    EXPECT_EQ(detail["job"]["files"][0]["file_path"], "/home/ada/Documents/tax.pdf");
    EXPECT_EQ(detail["job"]["id"], mine.to_string());

    // A job without files has no name that could fail, so it answers an empty list.
    auto empty = env().backup_job_api.create_job({config_id, foundation::time::now()});
    ASSERT_TRUE(empty);
    EXPECT_EQ(ok("get_backup_job_detail", {{"request", {{"id", empty->id.to_string()}}}})["job"]["files"],
              json::array());

    // One name sealed under another account's keys spoils the whole job.
    const auto foreign = qc::domain::DerivedKeys::derive(qc::domain::Dek::generate().value()).value();
    // The readable name is added first and the foreign one second, so the error also shows that
    // names already opened are not handed out.
    const foundation::Uuid mixed = job_with_file(config_id, *keys, "/ok");
    {
        auto sealed = qc::domain::metadata_crypto::encrypt_file_path("/other", foreign.metadata_key.bytes(),
                                                                     foreign.index_key.bytes());
        ASSERT_TRUE(env().backup_job_api.create_job_file({mixed, std::move(sealed->ciphertext),
                                                          std::move(sealed->nonce),
                                                          std::move(sealed->blind_index), 1}));
    }
    // Neither the readable name nor the name of the failing file appears in the answer.
    EXPECT_EQ(error_of("get_backup_job_detail", {{"request", {{"id", mixed.to_string()}}}}),
              command_error("internal", "Encryption failed"));

    // Locked: the service is asked first; its refusal is the answer, else the missing keys are.
    app_->derived_keys->clear();
    // Taken after the earlier detail calls, so the comparison at the end covers only the locked
    // ones.
    const std::size_t before = calls("api/backup_job/detail");
    EXPECT_EQ(error_of("get_backup_job_detail",
                       {{"request", {{"id", foundation::Uuid::new_v4().to_string()}}}})["code"],
              "not_found");
    EXPECT_EQ(error_of("get_restore_job_detail",
                       {{"request", {{"id", foundation::Uuid::new_v4().to_string()}}}})["code"],
              "not_found");
    // The job exists, so this time the missing keys are the answer.
    EXPECT_EQ(error_of("get_backup_job_detail", {{"request", {{"id", mine.to_string()}}}}),
              command_error("internal", "Encryption not unlocked."));
    // One call for the unknown backup job and one for the existing one; the restore detail is not
    // among them. Both were made although the keys were gone.
    EXPECT_EQ(calls("api/backup_job/detail"), before + 2);
}

// ---- creating a configuration ----

class CreateConfigCommand : public OperationsTest {
  protected:
    // Sends a complete, valid request by default; a test changes only what it is about.
    json create(const json& extra = json::object(), const std::string& folder = "~/Documents") {
        json request = {{"storage_id", storage_id.to_string()},
                        {"display_name", "Docs"},
                        {"source_directory", folder},
                        {"local_device_id", device_id.to_string()}};
        // Keys in extra replace the defaults of the same name or are added to them.
        request.update(extra);
        return call_json("create_backup_config", {{"request", request}});
    }
    // Returns the answer's JSON for success and failure alike, so a caller looks for "id" or
    // "code" itself.
    json call_json(const std::string& name, const json& payload) {
        const models::Answer a = call(name, payload);
        return json::parse(a.json);
    }
    // The last configuration the service received, with its sealed folder opened.
    std::string sealed_folder(const json& body) {
        // The blind index is left empty, since opening the name works from ciphertext, nonce and
        // metadata key.
        auto opened = qc::domain::metadata_crypto::decrypt_file_path(
            {body["encrypted_source_dir"].get<Bytes>(), body["source_dir_nonce"].get<Bytes>(), {}},
            keys->metadata_key.bytes());
        EXPECT_TRUE(opened) << opened.error();
        // A failed opening has been recorded just above; the empty text only lets the caller go
        // on.
        return opened ? *opened : std::string();
    }
};

TEST_F(CreateConfigCommand, TheFolderIsSealedAsExpandedWithItsBlindIndex) {
    set_up_account(local_storage());
    if (HasFatalFailure()) return;
    const std::string h = home.string();
    // A tilde is expanded only when it stands alone or is followed by a slash or backslash.
    // "~other", a tilde further inside and a relative path stay as typed, and a trailing slash is
    // kept.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"~", h},
        {"~/Docs", h + "/Docs"},
        {"~\\Docs", h + "\\Docs"},
        {"~other/Docs", "~other/Docs"},
        {"/data/~/x", "/data/~/x"},
        {"relative", "relative"},
        {"/srv/share", "/srv/share"},
        {"/srv/share/", "/srv/share/"},
    };
    for (const auto& [typed, sealed] : cases) {
        SCOPED_TRACE(typed);
        const json made = create(json::object(), typed);
        ASSERT_TRUE(made.contains("id")) << made;
        const json body = bodies("api/backup_config/create").back();
        EXPECT_EQ(sealed_folder(body), sealed);
        // Sealed again only for the blind index: the ciphertext differs from one sealing to the
        // next, while the index is the same for the same text and keys.
        const auto index = qc::domain::metadata_crypto::encrypt_file_path(sealed, keys->metadata_key.bytes(),
                                                                          keys->index_key.bytes());
        EXPECT_EQ(body["source_dir_blind_index"].get<Bytes>(), index->blind_index);
        // The request named no cleanup, so this is the default.
        EXPECT_EQ(body["cleanup_type"], "NoCleanup");
        // The exclusion rules are sealed even when there are none, and open to an empty list.
        auto rules = qc::applications::backup::backup_config::decrypt_exclusion_config(
            body["encrypted_exclusion_config"].get<Bytes>(), body["exclusion_config_nonce"].get<Bytes>(),
            keys->metadata_key.bytes());
        ASSERT_TRUE(rules) << rules.error();
        EXPECT_TRUE(rules->entries.empty());
    }
    const auto all = bodies("api/backup_config/create");
    // The last two cases, "/srv/share" and "/srv/share/". The index is made from the exact text,
    // so the slash alone makes them two different folders.
    const json& plain = all[all.size() - 2];
    const json& slashed = all[all.size() - 1];
    EXPECT_NE(plain["source_dir_blind_index"], slashed["source_dir_blind_index"]);

    // The same folder twice: two configurations, one blind index, two seals.
    const json a = create();
    const json b = create();
    EXPECT_NE(a["id"], b["id"]);
    const auto twice = bodies("api/backup_config/create");
    const json& first = twice[twice.size() - 2];
    const json& second = twice[twice.size() - 1];
    // The equal index is what lets the same folder be recognised without opening it; fresh nonces
    // make the two seals differ.
    EXPECT_EQ(first["source_dir_blind_index"], second["source_dir_blind_index"]);
    EXPECT_NE(first["encrypted_source_dir"], second["encrypted_source_dir"]);
    EXPECT_NE(first["source_dir_nonce"], second["source_dir_nonce"]);

    // A cleanup with a value is sent as an object with the variant's name as its key, unlike the
    // plain text of the default.
    ASSERT_TRUE(create({{"cleanup_type", {{"DaysAfterLastBackup", 7}}}}).contains("id"));
    EXPECT_EQ(bodies("api/backup_config/create").back()["cleanup_type"], (json{{"DaysAfterLastBackup", 7}}));
}

// Two refusals that are logged differently: a locked application is an expected state, an unknown
// storage is a failed command.
TEST_F(CreateConfigCommand, LockedOrUnknownStorageCreatesNothing) {
    set_up_account(local_storage());
    if (HasFatalFailure()) return;
    app_->derived_keys->clear();
    EXPECT_EQ(create(), command_error("internal", "Encryption not unlocked."));
    // The keys are checked before anything is sent to the service.
    EXPECT_EQ(calls("api/backup_config/create"), 0u);
    const auto skipped = log_->with_message("Command skipped (expected state)");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].level, Level::Debug);

    unlock_state();
    // Replaces the fixture's storage id, which create() puts into its request, with one that the
    // service does not know.
    storage_id = foundation::Uuid::new_v4();
    EXPECT_EQ(create()["code"], "not_found");
    EXPECT_EQ(log_->with_message("Command failed").size(), 1u);
}

// ---- bin and collection ----

TEST_F(OperationsTest, BinCommandsAnswerTheServiceAndCollectionNeedsTheDataKey) {
    set_up_account(local_storage());
    if (HasFatalFailure()) return;
    // The bin commands below still reach the service, so its "not_found" is the answer rather than
    // a missing key.
    app_->data_key->clear();
    const std::string nowhere = foundation::Uuid::new_v4().to_string();
    EXPECT_EQ(error_of("move_version_to_bin", {{"version_id", nowhere}})["code"], "not_found");
    EXPECT_EQ(error_of("restore_version_from_bin", {{"version_id", nowhere}})["code"], "not_found");
    // One line for each of the two refused calls.
    EXPECT_EQ(log_->with_message("API client error").size(), 2u);
    // The blind index goes through unchecked, whatever its length.
    const models::Answer all =
        call("move_all_versions_to_bin", {{"backup_config_id", nowhere}, {"name_blind_index", {1, 2, 3}}});
    EXPECT_EQ(bodies("api/remote_file_version/move_all_to_bin").back()["name_blind_index"], (json{1, 2, 3}))
        << all.json;
    // 256 does not fit into a byte, so the call is refused while its arguments are read, and the
    // count below stays at the one call made before.
    EXPECT_FALSE(
        call("move_all_versions_to_bin", {{"backup_config_id", nowhere}, {"name_blind_index", {256}}}).ok);
    EXPECT_EQ(calls("api/remote_file_version/move_all_to_bin"), 1u);

    // The data key was cleared at the start, so the collection stops before the service hears of
    // it.
    EXPECT_EQ(error_of("run_garbage_collection"), command_error("internal", "Encryption not unlocked."));
    EXPECT_EQ(calls("api/gc/collect"), 0u);
}

}  // namespace
}  // namespace shell::commands::testing
