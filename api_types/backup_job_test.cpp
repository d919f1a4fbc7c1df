/*
 * Pins the JSON form of the backup job records and the labels for their statuses. Reading is
 * checked with tables whose rows hold a JSON text, the expected value or nullopt, and the expected
 * error message. Writing is checked against complete texts, so a changed key, key order or null
 * shows up as a failure. The tests share fixed ids, one start time and small builders that
 * assemble JSON, so a builder's text and the C++ value it is compared with must be changed
 * together.
 */
#include "api_types/backup_job.hpp"

#include <gtest/gtest.h>

#include "api_types/reading_table.hpp"

namespace api_types::backup_job {
namespace {

using namespace std::chrono;
using api_types::testing::expect_reading_table;
using foundation::Uuid;
using foundation::json::from_json_text;
using foundation::json::from_json_value;
using foundation::json::to_json_text;

// Three distinct ids, so that a job, configuration or file id landing in the wrong field shows up
// in a comparison.
const Uuid job = Uuid::parse("11111111-1111-4111-8111-111111111111").value();
const Uuid config = Uuid::parse("22222222-2222-4222-8222-222222222222").value();
const Uuid file = Uuid::parse("33333333-3333-4333-8333-333333333333").value();
// The same ids as text for building JSON; each must stay equal to its parsed counterpart above.
const std::string job_text = "11111111-1111-4111-8111-111111111111";
const std::string config_text = "22222222-2222-4222-8222-222222222222";
const std::string file_text = "33333333-3333-4333-8333-333333333333";
// Noon UTC on 1 March 2024, the instant that the JSON builders spell in different ways.
const foundation::time::Timestamp started = sys_days(2024y / 3 / 1) + 12h;

// Builds a running job without completed_at. The tail goes in just before the closing brace, so it
// must be empty or begin with a comma.
std::string summary_json(const std::string& tail) {
    return R"({"id":")" + job_text + R"(","backup_config_id":")" + config_text +
           R"(","status":"running","total_files":5,"original_bytes":100,"uploaded_bytes":60,)"
           R"("deduplicated_bytes":40,"started_at":"2024-03-01T12:00:00Z")" +
           tail + "}";
}

TEST(BackupJobSummary, ReadingTableAndWrite) {
    // Filled by position: 5 files, then 100 original, 60 uploaded and 40 deduplicated bytes.
    const BackupJobSummary running{job, config, "running", 5, 100, 60, 40, started, std::nullopt};
    BackupJobSummary ended = running;
    // Gives 12:01:30.5 UTC, which the table writes as 13:01:30.5+01:00 to show that the offset is
    // subtracted.
    ended.completed_at = started + 90s + 500ms;
    // The tail with a second total_files is reported as a duplicate although its number is also
    // too large for the field. The range checks therefore spell out the whole object, with the key
    // only once. Both use the first number past the limit: 2147483648 for 32 bits and
    // 9223372036854775808 for 64 bits.
    expect_reading_table<BackupJobSummary>({
        {summary_json(""), running, ""},
        {summary_json(R"(,"completed_at":null,"extra":1)"), running, ""},
        {summary_json(R"(,"completed_at":"2024-03-01T13:01:30.5+01:00")"), ended, ""},
        {summary_json(R"(,"total_files":2147483648)"), std::nullopt, "duplicate field `total_files`"},
        {R"({"id":")" + job_text + R"(","backup_config_id":")" + config_text +
             R"(","status":"s","total_files":2147483648,"original_bytes":1,"uploaded_bytes":1,)"
             R"("deduplicated_bytes":1,"started_at":"2024-03-01T12:00:00Z"})",
         std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {R"({"id":")" + job_text + R"(","backup_config_id":")" + config_text +
             R"(","status":"s","total_files":1,"original_bytes":9223372036854775808,"uploaded_bytes":1,)"
             R"("deduplicated_bytes":1,"started_at":"2024-03-01T12:00:00Z"})",
         std::nullopt, "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"id":")" + job_text + R"(","backup_config_id":")" + config_text +
             R"(","status":"s","total_files":1,"original_bytes":1,"uploaded_bytes":1,"deduplicated_bytes":1})",
         std::nullopt, "missing field `started_at`"},
    });
    // Not ended: the interface still gets the key, with null.
    EXPECT_EQ(to_json_text(running), summary_json(R"(,"completed_at":null)"));
    // The half second is written with three digits and in UTC, whatever offset the text that was
    // read had.
    EXPECT_EQ(to_json_text(ended), summary_json(R"(,"completed_at":"2024-03-01T12:01:30.500Z")"));
}

TEST(BackupJobAnswers, OptionalJobsAndCounts) {
    // An absent job and a null job give the same empty answer, but null in place of the whole
    // object is an error.
    expect_reading_table<GetLatestBackupJobResponse>({
        {R"({"job":null})", GetLatestBackupJobResponse{}, ""},
        {R"({})", GetLatestBackupJobResponse{}, ""},
        {"null", std::nullopt, "invalid type: null, expected struct GetLatestBackupJobResponse"},
    });
    // Writing has a single form: an empty job is written as null, not left out.
    EXPECT_EQ(to_json_text(GetLatestBackupJobResponse{}), R"({"job":null})");

    // The second blind index is empty on purpose: it has to survive as [] instead of being
    // dropped.
    const ResumableBackupJob resumable{{job, config, "running", 5, 100, 60, 40, started, std::nullopt},
                                       {{1, 2}, {}}};
    // The last row leaves out completed_blind_indexes inside the nested job, showing that an
    // optional outer field does not make the inner ones optional.
    expect_reading_table<GetResumableBackupJobResponse>({
        {R"({})", GetResumableBackupJobResponse{}, ""},
        {R"({"job":{"job":)" + summary_json("") + R"(,"completed_blind_indexes":[[1,2],[]]}})",
         GetResumableBackupJobResponse{resumable}, ""},
        {R"({"job":{"job":)" + summary_json("") + "}}", std::nullopt,
         "missing field `completed_blind_indexes`"},
    });
    EXPECT_EQ(to_json_text(GetResumableBackupJobResponse{}), R"({"job":null})");

    // Covers both ends of the unsigned 32-bit range, 0 and 4294967295, and the first value below
    // it.
    expect_reading_table<AbandonStaleJobsResponse>({
        {R"({"count":0})", AbandonStaleJobsResponse{0}, ""},
        {R"({"count":4294967295})", AbandonStaleJobsResponse{4294967295u}, ""},
        {R"({"count":-1})", std::nullopt, "invalid value: integer `-1`, expected u32"},
    });
    EXPECT_EQ(to_json_text(AbandonStaleJobsResponse{0}), R"({"count":0})");

    // One job with a total_count of 41 shows that the count is taken as sent and not compared with
    // the list.
    expect_reading_table<ListBackupJobsResponse>({
        {R"({"jobs":[],"total_count":0})", ListBackupJobsResponse{}, ""},
        {R"({"jobs":[)" + summary_json("") + R"(],"total_count":41})",
         ListBackupJobsResponse{{{job, config, "running", 5, 100, 60, 40, started, std::nullopt}}, 41}, ""},
        {R"({"total_count":0})", std::nullopt, "missing field `jobs`"},
    });
    // The second id is one digit short. Its expected message is taken from reading the same text
    // as another record with a single id field, so the test demands equal wording without fixing
    // what that wording is.
    expect_reading_table<CreateBackupJobResponse>({
        {R"({"id":")" + job_text + R"("})", CreateBackupJobResponse{job}, ""},
        {R"({"id":"11111111-1111-4111-8111-11111111111"})", std::nullopt,
         from_json_text<CreateBackupJobFileResponse>(R"({"id":"11111111-1111-4111-8111-11111111111"})")
             .error()
             .message},
    });
}

TEST(BackupJobRequests, InterfaceArgumentsAndGoldenWrites) {
    // The keys arrive in reverse order; the write below puts page first again, following the
    // record's field list.
    auto list = from_json_value<ListBackupJobsRequest>(nlohmann::json::parse(R"({"page_size":20,"page":1})"));
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (ListBackupJobsRequest{1, 20}));
    EXPECT_EQ(to_json_text(*list), R"({"page":1,"page_size":20})");
    // A missing page_size fails instead of falling back to the struct's zero.
    EXPECT_FALSE(from_json_value<ListBackupJobsRequest>(nlohmann::json::parse(R"({"page":1})")));
    // An id must be text, so a number is refused.
    EXPECT_FALSE(
        from_json_value<GetResumableBackupJobRequest>(nlohmann::json::parse(R"({"backup_config_id":7})")));

    // The extra millisecond proves that a fraction is kept, as .001Z; a whole second is written
    // without one elsewhere in these tests.
    EXPECT_EQ(to_json_text(CreateBackupJobRequest{config, started + 1ms}),
              R"({"backup_config_id":")" + config_text + R"(","started_at":"2024-03-01T12:00:00.001Z"})");
    // 9223372036854775807 is the largest signed 64-bit value and must come out digit for digit,
    // which a detour through a double would not manage.
    EXPECT_EQ(
        to_json_text(CreateBackupJobFileRequest{job, {1, 2}, {3}, {4}, 9223372036854775807}),
        R"({"job_id":")" + job_text +
            R"(","encrypted_name":[1,2],"name_nonce":[3],"blind_index":[4],"original_size":9223372036854775807})");
    // The closing {} is the empty error_message, which appears as null in the text.
    EXPECT_EQ(to_json_text(
                  CompleteBackupJobFileRequest{file, 10, 20, 3, 1, std::string(file_status_completed), {}}),
              R"({"id":")" + file_text +
                  R"(","uploaded_size":10,"deduplicated_size":20,"total_chunks":3,"deduplicated_chunks":1,)"
                  R"("status":"completed","error_message":null})");
    // Combines the status constant with the generated message, so a change to either text breaks
    // this comparison.
    EXPECT_EQ(to_json_text(CompleteBackupJobRequest{job, std::string(job_status_completed_with_errors),
                                                    files_failed_message(2)}),
              R"({"id":")" + job_text +
                  R"(","status":"completed_with_errors","error_message":"2 file(s) failed during backup"})");
    // Of the nested braces, the outer pair is the list and the next one its single entry, made of
    // three byte arrays and the size.
    EXPECT_EQ(to_json_text(LogCleanupFilesRequest{job, {{{1}, {2}, {3}, 4}}}),
              R"({"job_id":")" + job_text +
                  R"(","files":[{"encrypted_name":[1],"name_nonce":[2],"blind_index":[3],"size":4}]})");
    // These three constants are not part of the JSON written above, so their texts are pinned
    // directly.
    EXPECT_EQ(file_status_failed, "failed");
    EXPECT_EQ(job_status_completed, "completed");
    EXPECT_EQ(job_status_failed, "failed");
}

// Changes only the first match. The check names the text that was not found, so a builder edited
// without its callers is noticed instead of leaving a row that tests nothing.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// The name is inserted as raw JSON, which lets a caller pass an array such as [1,2] or a quoted
// string for the refusal case. The original_size of -1 shows that negative sizes are read as they
// are.
std::string file_row(const std::string& name, const std::string& tail = "") {
    return R"({"id":")" + file_text + R"(","encrypted_name":)" + name +
           R"(,"name_nonce":[0,1,2,3,4,5,6,7,8,9,10,11],"blind_index":[7],"original_size":-1,)"
           R"("uploaded_size":0,"deduplicated_size":0,"total_chunks":0,"deduplicated_chunks":0,"status":"pending")" +
           tail + "}";
}

// Leaves out error_message and completed_at unless the tail supplies them. The start, 14:00+02:00,
// is the same instant as the shared noon UTC value.
std::string detail_json(const std::string& files, const std::string& tail = "") {
    return R"({"id":")" + job_text + R"(","backup_config_id":")" + config_text +
           R"(","status":"in_progress","total_files":1,"total_files_succeeded":0,"total_files_failed":0,)"
           R"("original_bytes":5,"uploaded_bytes":0,"deduplicated_bytes":0,"deduplicated_chunks":0,)"
           R"("started_at":"2024-03-01T14:00:00+02:00")" +
           tail + R"(,"files":)" + files + "}";
}

TEST(BackupJobDetail, ReadingTable) {
    // Must match file_row("[1,2]") field by field, including the twelve nonce bytes and the size
    // of -1.
    const BackupJobFileSummary row{
        file, {1, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {7}, -1, 0, 0, 0, 0, "pending", std::nullopt};
    // total_files is 1 while the list is empty, so the first table row also shows that the two are
    // not compared.
    const BackupJobDetail empty{job,          config,  "in_progress", 1, 0, 0, 5, 0, 0, 0,
                                std::nullopt, started, std::nullopt,  {}};
    BackupJobDetail one = empty;
    one.files = {row};
    // The accepted rows cover optional keys that are absent and ones that are null, plus an
    // unknown key inside a file. The refused rows cover null or missing containers, text in place
    // of bytes, 256 as the first number too large for a byte, integers past their limits, and 1.0,
    // which is not taken as an integer despite its whole value.
    expect_reading_table<GetBackupJobDetailResponse>({
        {R"({"job":)" + detail_json("[]") + "}", GetBackupJobDetailResponse{empty}, ""},
        {R"({"job":)" +
             detail_json("[" + file_row("[1,2]", R"(,"error_message":null,"later":true)") + "]",
                         R"(,"error_message":null,"completed_at":null)") +
             "}",
         GetBackupJobDetailResponse{one}, ""},
        {R"({"job":)" + detail_json("null") + "}", std::nullopt, "invalid type: null, expected a sequence"},
        {R"({"job":null})", std::nullopt, "invalid type: null, expected struct BackupJobDetail"},
        {R"({})", std::nullopt, "missing field `job`"},
        {"null", std::nullopt, "invalid type: null, expected struct GetBackupJobDetailResponse"},
        {R"({"job":)" + detail_json("[" + file_row(R"("AQI=")") + "]") + "}", std::nullopt,
         "invalid type: string \"AQI=\", expected a sequence"},
        {R"({"job":)" + detail_json("[" + file_row("[1,256]") + "]") + "}", std::nullopt,
         "invalid value: integer `256`, expected u8"},
        {R"({"job":)" + replace(detail_json("[]"), R"("total_files":1)", R"("total_files":2147483648)") + "}",
         std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {R"({"job":)" +
             replace(detail_json("[" + file_row("[1]") + "]"), R"("original_size":-1)",
                     R"("original_size":9223372036854775808)") +
             "}",
         std::nullopt, "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"job":)" + replace(detail_json("[]"), R"("total_files":1)", R"("total_files":1.0)") + "}",
         std::nullopt, "invalid type: floating point `1.0`, expected i32"},
    });
}

TEST(BackupJobDetail, OpenedFormIsWrittenWithNullsAndUtc) {
    // The unfamiliar status on the second file must pass through unchanged, and both files may
    // carry the same id because writing does not look for duplicates.
    const DecryptedBackupJobDetailResponse opened{
        {job,
         config,
         "completed_with_errors",
         2,
         1,
         1,
         30,
         20,
         10,
         1,
         files_failed_message(1),
         started,
         std::nullopt,
         {{file, "/home/u/a.txt", 10, 10, 0, 1, 0, "completed", std::nullopt},
          {file, "/home/u/b.txt", 20, 0, 0, 0, 0, "weird_status", "Network error: reset"}}}};
    // Compares the complete text: empty optionals appear as null at job and file level, and the
    // paths stand under file_path with no sealed bytes beside them.
    EXPECT_EQ(
        to_json_text(opened),
        R"({"job":{"id":")" + job_text + R"(","backup_config_id":")" + config_text +
            R"(","status":"completed_with_errors","total_files":2,"total_files_succeeded":1,)"
            R"("total_files_failed":1,"original_bytes":30,"uploaded_bytes":20,"deduplicated_bytes":10,)"
            R"("deduplicated_chunks":1,"error_message":"1 file(s) failed during backup",)"
            R"("started_at":"2024-03-01T12:00:00Z","completed_at":null,"files":[)"
            R"({"id":")" +
            file_text +
            R"(","file_path":"/home/u/a.txt","original_size":10,"uploaded_size":10,"deduplicated_size":0,)"
            R"("total_chunks":1,"deduplicated_chunks":0,"status":"completed","error_message":null},)"
            R"({"id":")" +
            file_text +
            R"(","file_path":"/home/u/b.txt","original_size":20,"uploaded_size":0,"deduplicated_size":0,)"
            R"("total_chunks":0,"deduplicated_chunks":0,"status":"weird_status",)"
            R"("error_message":"Network error: reset"}]}})");
    auto request =
        from_json_value<GetBackupJobDetailRequest>(nlohmann::json::parse(R"({"id":")" + job_text + R"("})"));
    ASSERT_TRUE(request);
    EXPECT_EQ(to_json_text(*request), R"({"id":")" + job_text + R"("})");
    EXPECT_FALSE(from_json_value<GetBackupJobDetailRequest>(nlohmann::json::parse(R"({})")));
    // Text alone is not enough for an id; it has to parse as a UUID.
    EXPECT_FALSE(from_json_value<GetBackupJobDetailRequest>(nlohmann::json::parse(R"({"id":"job-1"})")));
}

TEST(BackupJobStatus, DisplayLabels) {
    struct Case {
        const char* status;
        const char* job;
        const char* file;
    };
    // Every status runs through both functions, so a label leaking from one set into the other is
    // caught. "Completed" with a capital and "completed " with a trailing space give "Unknown",
    // since neither case nor blanks are normalised.
    const Case cases[] = {
        {"completed", "Completed", "Completed"},
        {"completed_with_errors", "Completed with errors", "Unknown"},
        {"failed", "Failed", "Failed"},
        {"interrupted", "Interrupted", "Unknown"},
        {"running", "Running", "Unknown"},
        {"in_progress", "Running", "Unknown"},
        {"uploading", "Unknown", "Uploading"},
        {"pending", "Unknown", "Pending"},
        {"restoring", "Unknown", "Restoring"},
        {"Completed", "Unknown", "Unknown"},
        {"completed ", "Unknown", "Unknown"},
        {"", "Unknown", "Unknown"},
    };
    // The status is added to the failure output because the loop would otherwise not reveal which
    // row failed.
    for (const Case& c : cases) {
        EXPECT_EQ(display_job_status(c.status), c.job) << c.status;
        EXPECT_EQ(display_file_status(c.status), c.file) << c.status;
    }
}

}  // namespace
}  // namespace api_types::backup_job
