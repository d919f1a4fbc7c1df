/*
 * Pins the JSON of the events that report on a backup, a restore and the scheduler. Each test
 * builds events in C++, compares their text with a fixed one, then reads that text back and
 * expects an equal event. Backup and restore events are objects with one key, the event's name,
 * whose value holds the fields. Scheduler events are flat, with the name under the key type beside
 * the fields. Reading tables add inputs that are refused or that differ from what is written.
 */
#include <gtest/gtest.h>

#include "api_types/backup.hpp"
#include "api_types/reading_table.hpp"
#include "api_types/restore.hpp"
#include "api_types/scheduler.hpp"

namespace api_types {
namespace {

using namespace std::chrono;
using api_types::testing::expect_reading_table;
using foundation::Uuid;
using foundation::json::to_json_text;

const Uuid config = Uuid::parse("22222222-2222-4222-8222-222222222222").value();
const Uuid storage = Uuid::parse("44444444-4444-4444-8444-444444444444").value();
// Has to spell the same UUID as config, just as storage_text must match storage, since expected
// texts are joined from these strings while the events hold the parsed values.
const std::string config_text = "22222222-2222-4222-8222-222222222222";
const std::string storage_text = "44444444-4444-4444-8444-444444444444";

// The using directive stays inside the test body because backup and restore both define names such
// as ConfigLoaded, FileStarted and Failed; at file level the two would clash.
TEST(BackupResult, GoldenWrites) {
    using namespace backup;
    struct Case {
        BackupResult value;
        std::string text;
    };
    // The file size 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value, and must
    // come through digit for digit; passing it through a double would round it. Rows full of zeros
    // show that zero counts are written and not left out, and the Failed row shows the same for an
    // absent path, which becomes null.
    const Case cases[] = {
        {ConfigLoaded{config, storage},
         R"({"ConfigLoaded":{"config_id":")" + config_text + R"(","storage_id":")" + storage_text + R"("}})"},
        {IndexUpdated{3, 1}, R"({"IndexUpdated":{"files_updated":3,"files_failed":1}})"},
        {CandidatesFound{0, 0}, R"({"CandidatesFound":{"total_files":0,"total_bytes":0}})"},
        {FileStarted{"/h/a", 18446744073709551615ull, 1},
         R"({"FileStarted":{"file_path":"/h/a","file_size":18446744073709551615,"version":1}})"},
        {ChunkUploaded{"/h/a", 2, 4096, 0, true, 12288, 20000},
         R"({"ChunkUploaded":{"file_path":"/h/a","chunk_index":2,"chunk_size":4096,"uploaded_size":0,)"
         R"("deduplicated":true,"bytes_uploaded":12288,"file_size":20000}})"},
        {FileCompleted{"/h/a", 5, 100, 40},
         R"({"FileCompleted":{"file_path":"/h/a","total_chunks":5,"uploaded_bytes":100,"deduplicated_bytes":40}})"},
        {FileFailed{"/h/b", "Network error: reset"},
         R"({"FileFailed":{"file_path":"/h/b","reason":"Network error: reset"}})"},
        {Completed{0, 0, 0, 0},
         R"({"Completed":{"total_files":0,"total_bytes":0,"uploaded_bytes":0,"deduplicated_bytes":0}})"},
        {CleanupCompleted{2, 30}, R"({"CleanupCompleted":{"files_deleted":2,"bytes_freed":30}})"},
        {Failed{"Internal error: x", std::nullopt},
         R"({"Failed":{"reason":"Internal error: x","file_path":null}})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_json_text(c.value), c.text);
        // The interface reads them with the same definitions.
        auto back = foundation::json::from_json_text<BackupResult>(c.text);
        // Stops before the dereference below when the read failed, and prints the reader's
        // message.
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, c.value);
    }
    // Failed may lack its file_path when read, although writing always puts the key in. A bare
    // string names an event without fields, which Completed is not, so it is refused. A count of
    // -1 is below the unsigned range and is an error; it does not wrap to a huge number.
    expect_reading_table<BackupResult>({
        {R"({"Failed":{"reason":"r"}})", BackupResult(Failed{"r", std::nullopt}), ""},
        {R"("Completed")", std::nullopt, "invalid type: unit variant, expected struct variant"},
        {R"({"Started":{}})", std::nullopt,
         "unknown variant `Started`, expected one of `ConfigLoaded`, `IndexUpdated`, `CandidatesFound`, "
         "`FileStarted`, `ChunkUploaded`, `FileCompleted`, `FileFailed`, `Completed`, `CleanupCompleted`, "
         "`Failed`"},
        {R"({"CandidatesFound":{"total_files":-1,"total_bytes":0}})", std::nullopt,
         "invalid value: integer `-1`, expected u64"},
    });
}

TEST(RestoreResult, GoldenWrites) {
    using namespace restore;
    struct Case {
        RestoreResult value;
        std::string text;
    };
    // The version 4294967295 is 2^32 - 1, the top of the unsigned 32-bit range. Failed appears
    // both with a path and without one, since the two are written differently: a string or null.
    // FileStarted also exists in the backup events, with the same three keys.
    const Case cases[] = {
        {ConfigLoaded{storage}, R"({"ConfigLoaded":{"storage_id":")" + storage_text + R"("}})"},
        {VerifyingChunks{2, 6}, R"({"VerifyingChunks":{"total_files":2,"total_chunks":6}})"},
        {ChunkVerified{"/h/a", 0, false},
         R"({"ChunkVerified":{"file_path":"/h/a","chunk_index":0,"available":false}})"},
        {IntegrityCheckComplete{10, 8, 2},
         R"({"IntegrityCheckComplete":{"total_chunks":10,"available":8,"missing":2}})"},
        {FileStarted{"/h/a", 10, 4294967295u},
         R"({"FileStarted":{"file_path":"/h/a","file_size":10,"version":4294967295}})"},
        {ChunkDownloaded{"/h/a", 1, 5, 10, 10},
         R"({"ChunkDownloaded":{"file_path":"/h/a","chunk_index":1,"chunk_size":5,"bytes_restored":10,)"
         R"("file_size":10}})"},
        {FileCompleted{"/h/a", 2, 10},
         R"({"FileCompleted":{"file_path":"/h/a","total_chunks":2,"restored_bytes":10}})"},
        {FileSkipped{"/h/b"}, R"({"FileSkipped":{"file_path":"/h/b"}})"},
        {Completed{2, 10}, R"({"Completed":{"total_files":2,"total_bytes":10}})"},
        {Failed{"Validation error: v", "/h/a"},
         R"({"Failed":{"reason":"Validation error: v","file_path":"/h/a"}})"},
        {Failed{"Internal error: x", std::nullopt},
         R"({"Failed":{"reason":"Internal error: x","file_path":null}})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_json_text(c.value), c.text);
        // Here the event names resolve among the restore events, so FileCompleted expects
        // restored_bytes where the backup one has uploaded_bytes and deduplicated_bytes.
        auto back = foundation::json::from_json_text<RestoreResult>(c.text);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, c.value);
    }
    // The restore's ConfigLoaded has no configuration id, so a backup-shaped one still reads.
    EXPECT_EQ(
        foundation::json::from_json_text<RestoreResult>(R"({"ConfigLoaded":{"config_id":")" + config_text +
                                                        R"(","storage_id":")" + storage_text + R"("}})")
            .value(),
        RestoreResult(ConfigLoaded{storage}));
}

// The fields sit on the same level as type, so no scheduler event can have a field of its own
// called type.
TEST(SchedulerEvent, FlatTaggedObjects) {
    using namespace scheduler;
    // A whole second, 2024-09-01T13:05:00 UTC; the table uses it as it is and with a fraction
    // added.
    const foundation::time::Timestamp whole = sys_days(2024y / 9 / 1) + 13h + 5min;
    struct Case {
        SchedulerEvent value;
        std::string text;
    };
    // Times here end in +00:00, not in the Z of the device records. A whole second has no
    // fraction, while adding 1500 microseconds, or 0.0015 seconds, gives .001500 with six digits.
    // The reasons come from constants but are spelled out in the expected text, so changing the
    // wording of a constant fails the test.
    const Case cases[] = {
        {BackupStarting{config, "Docs"},
         R"({"type":"BackupStarting","config_id":")" + config_text + R"(","config_name":"Docs"})"},
        {BackupCompleted{config}, R"({"type":"BackupCompleted","config_id":")" + config_text + R"("})"},
        {BackupSkipped{config, std::string(reason_backup_in_progress)},
         R"({"type":"BackupSkipped","config_id":")" + config_text +
             R"(","reason":"Backup already in progress"})"},
        {BackupFailed{config, std::string(reason_backup_failed)},
         R"({"type":"BackupFailed","config_id":")" + config_text + R"(","reason":"Backup failed"})"},
        {NextBackupAt::at(whole), R"({"type":"NextBackupAt","timestamp":"2024-09-01T13:05:00+00:00"})"},
        {NextBackupAt::at(whole + 1500us),
         R"({"type":"NextBackupAt","timestamp":"2024-09-01T13:05:00.001500+00:00"})"},
        {StateChanged{true, 3600}, R"({"type":"StateChanged","enabled":true,"interval_secs":3600})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_json_text(c.value), c.text);
        // Also shows that the time texts, with and without a fraction, read back to an equal
        // NextBackupAt.
        auto back = foundation::json::from_json_text<SchedulerEvent>(c.text);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, c.value);
    }
    // type_name gives the same text that is written under the key type.
    EXPECT_EQ(SchedulerEvent(StateChanged{}).type_name(), "StateChanged");
    // In the first row type comes after the fields, so the reader cannot depend on seeing the name
    // first. The row with StateChanged as an outer key has the shape of the backup and restore
    // events; here that key is just unknown, and the error is the missing type. BackupCompleted
    // without config_id shows that a known name is not enough: its own fields are checked as well.
    expect_reading_table<SchedulerEvent>({
        {R"({"interval_secs":60,"enabled":false,"type":"StateChanged","extra":1})",
         SchedulerEvent(StateChanged{false, 60}), ""},
        {R"({"enabled":true,"interval_secs":1})", std::nullopt, "missing field `type`"},
        {R"({"type":"StateChanged","type":"StateChanged","enabled":true,"interval_secs":1})", std::nullopt,
         "duplicate field `type`"},
        {R"({"type":"Paused"})", std::nullopt,
         "unknown variant `Paused`, expected one of `BackupStarting`, `BackupCompleted`, `BackupSkipped`, "
         "`BackupFailed`, `NextBackupAt`, `StateChanged`"},
        {R"({"type":3})", std::nullopt, "invalid type: integer `3`, expected variant identifier"},
        {R"({"type":"BackupCompleted"})", std::nullopt, "missing field `config_id`"},
        {R"({"StateChanged":{"enabled":true,"interval_secs":1}})", std::nullopt, "missing field `type`"},
        {R"("StateChanged")", std::nullopt,
         "invalid type: string \"StateChanged\", expected internally tagged enum SchedulerEvent"},
    });
}

}  // namespace
}  // namespace api_types
