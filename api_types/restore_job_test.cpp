/*
 * Pins the JSON of the restore job types in both directions, together with the restore engine's
 * error texts. Reading tables pair an input with its value or its exact error message, and written
 * text is compared character by character, so key order and nulls count too. Builder functions
 * supply the long summary, row and detail texts, with openings where a case can insert, repeat or
 * leave out a key. The same fixed ids and start time are shared by the tests, which otherwise do
 * not depend on each other.
 */
#include "api_types/restore_job.hpp"

#include <gtest/gtest.h>

#include "api_types/reading_table.hpp"

namespace api_types::restore_job {
namespace {

using namespace std::chrono;
using api_types::testing::expect_reading_table;
using foundation::Uuid;
using foundation::json::from_json_value;
using foundation::json::to_json_text;

// The ids differ from one another, so an id written under the wrong key shows up in the compared
// text.
const Uuid job = Uuid::parse("11111111-1111-4111-8111-111111111111").value();
const Uuid config = Uuid::parse("22222222-2222-4222-8222-222222222222").value();
const Uuid storage = Uuid::parse("44444444-4444-4444-8444-444444444444").value();
const Uuid user = Uuid::parse("55555555-5555-4555-8555-555555555555").value();
const std::string job_text = "11111111-1111-4111-8111-111111111111";
const std::string config_text = "22222222-2222-4222-8222-222222222222";
const std::string storage_text = "44444444-4444-4444-8444-444444444444";
// This is 08:00 UTC. The inputs below give the same instant as 10:00+02:00 and 03:00-05:00, which
// proves that offsets are applied on reading.
const foundation::time::Timestamp started = sys_days(2024y / 7 / 1) + 8h;

// Command arguments arrive parsed.
template <class T>
foundation::json::Result<T> argument(const std::string& text) {
    // json::parse throws on malformed text, so the inputs have to be valid JSON; an error result
    // then comes from reading the value into T. The parsed object also keeps a single value per
    // key, so a duplicate key cannot be tested by this route.
    return from_json_value<T>(nlohmann::json::parse(text));
}

TEST(OverwriteBehavior, ReadingAndWriting) {
    // Each row gives the input, the expected value and the error message. A row that must fail has
    // nullopt as its value, and one that must succeed has an empty message.
    expect_reading_table<OverwriteBehavior>({
        {R"("Overwrite")", OverwriteBehavior::Overwrite, ""},
        {R"("KeepBoth")", OverwriteBehavior::KeepBoth, ""},
        {R"({"KeepBoth":null})", OverwriteBehavior::KeepBoth, ""},
        {R"("SkipIfExists")", OverwriteBehavior::SkipIfExists, ""},
        {R"("keepboth")", std::nullopt,
         "unknown variant `keepboth`, expected one of `Overwrite`, `KeepBoth`, `SkipIfExists`"},
        {R"({"KeepBoth":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
    });
    EXPECT_EQ(to_json_text(OverwriteBehavior::KeepBoth), R"("KeepBoth")");
}

TEST(RestoreDestination, ReadingTable) {
    // The "bucket" key shows that unknown keys are skipped, while the repeated storage_id shows
    // that a known key may appear only once. The failing rows give each kind of case a payload of
    // the wrong shape: none for CustomPath, a number instead of its text, and a string instead of
    // RemoteStorage's object.
    expect_reading_table<RestoreDestination>({
        {R"("OriginalPath")", RestoreDestination(OriginalPath{}), ""},
        {R"("DownloadFolder")", RestoreDestination(DownloadFolder{}), ""},
        {R"({"DownloadFolder":null})", RestoreDestination(DownloadFolder{}), ""},
        {R"({"CustomPath":"~/Restored"})", RestoreDestination(CustomPath{"~/Restored"}), ""},
        {R"({"RemoteStorage":{"storage_id":")" + storage_text + R"(","bucket":"b"}})",
         RestoreDestination(RemoteStorage{storage}), ""},
        {R"("CustomPath")", std::nullopt, "invalid type: unit variant, expected newtype variant"},
        {R"({"CustomPath":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
        {R"({"RemoteStorage":")" + storage_text + R"("})", std::nullopt,
         "invalid type: string \"" + storage_text + "\", expected struct variant"},
        {R"({"RemoteStorage":{}})", std::nullopt, "missing field `storage_id`"},
        {R"({"RemoteStorage":{"storage_id":"x"}})", std::nullopt,
         api_types::testing::read_error<RemoteStorage>(R"({"storage_id":"x"})")},
        {R"({"RemoteStorage":{"storage_id":")" + storage_text + R"(","storage_id":")" + storage_text +
             R"("}})",
         std::nullopt, "duplicate field `storage_id`"},
        {R"("Desktop")", std::nullopt,
         "unknown variant `Desktop`, expected one of `OriginalPath`, `DownloadFolder`, `CustomPath`, "
         "`RemoteStorage`"},
    });
    // The row with the id "x" borrows its expected message from read_error, so this check makes
    // sure that the id is really refused.
    EXPECT_NE(api_types::testing::read_error<RemoteStorage>(R"({"storage_id":"x"})"), "<read>");
}

TEST(RestoreDestination, DestinationFieldsAndTheJobRequest) {
    struct Case {
        RestoreDestination destination;
        RestoreDestinationFields fields;
    };
    // Covers all four destinations. The custom folder contains "~" and a space to show that it is
    // neither expanded nor escaped, and the storage prefix ends with the user id and no slash.
    const Case cases[] = {
        {OriginalPath{}, {"original_path", {}, {}}},
        {DownloadFolder{}, {"download_folder", {}, {}}},
        {CustomPath{"~/Restored here"}, {"custom_path", {}, "~/Restored here"}},
        {RemoteStorage{storage}, {"configured_storage", storage, "quillmere-restored/" + user.to_string()}},
    };
    for (const Case& c : cases) EXPECT_EQ(restore_destination_metadata(c.destination, user), c.fields);

    // Follows the path of a real request: the derived fields are copied into the job request and
    // the finished JSON is compared.
    const auto fields = restore_destination_metadata(RemoteStorage{storage}, user);
    const CreateRestoreJobRequest request{config,
                                          OverwriteBehavior::KeepBoth,
                                          fields.destination_type,
                                          fields.destination_storage_id,
                                          fields.destination_prefix,
                                          started};
    // The user id in the expected prefix is split over two adjacent literals, which the compiler
    // joins into one string.
    EXPECT_EQ(to_json_text(request),
              R"({"backup_config_id":")" + config_text +
                  R"(","overwrite_behavior":"KeepBoth","destination_type":"configured_storage",)"
                  R"("destination_storage_id":")" +
                  storage_text +
                  R"(","destination_prefix":"quillmere-restored/55555555-5555-4555-8555-)"
                  R"(555555555555","started_at":"2024-07-01T08:00:00Z"})");
    const CreateRestoreJobRequest original{config, OverwriteBehavior::Overwrite, "original_path", {}, {},
                                           started};
    // The storage id and prefix are empty for this destination, yet both keys must appear with
    // null.
    EXPECT_EQ(to_json_text(original),
              R"({"backup_config_id":")" + config_text +
                  R"(","overwrite_behavior":"Overwrite","destination_type":"original_path",)"
                  R"("destination_storage_id":null,"destination_prefix":null,)"
                  R"("started_at":"2024-07-01T08:00:00Z"})");
}

TEST(RestoreJobRequests, GoldenWritesAndMessages) {
    // The one-byte arrays differ, so an exchange of name, nonce and index would be noticed. The
    // size of -5 shows that writing does no range check.
    EXPECT_EQ(to_json_text(CreateRestoreJobFileRequest{job, config, {1}, {2}, {3}, -5}),
              R"({"job_id":")" + job_text + R"(","remote_file_version_id":")" + config_text +
                  R"(","encrypted_name":[1],"name_nonce":[2],"blind_index":[3],"original_size":-5})");
    // The status constant is a string_view, which does not convert to std::string implicitly,
    // hence the explicit construction. The expected text has a destination path even though the
    // file was skipped.
    EXPECT_EQ(to_json_text(CompleteRestoreJobFileRequest{
                  job, 0, 0, std::string(file_status_skipped), "quillmere-restored/u/a.txt", {}}),
              R"({"id":")" + job_text +
                  R"(","restored_size":0,"total_chunks":0,"status":"skipped",)"
                  R"("destination_path":"quillmere-restored/u/a.txt","error_message":null})");
    // The "Internal error: " prefix is added here by the test; integrity_check_failed_message
    // supplies the text after it.
    EXPECT_EQ(
        to_json_text(CompleteRestoreJobRequest{job, std::string(job_status_failed),
                                               "Internal error: " + integrity_check_failed_message(2, 10)}),
        R"({"id":")" + job_text +
            R"(","status":"failed","error_message":"Internal error: Pre-restore integrity check failed: 2 of )"
            R"(10 chunks missing from storage"})");
    // These texts can end up in a job's error message, so they are compared in full, down to the
    // dash.
    EXPECT_EQ(chunk_without_encryption_message(3),
              "Chunk 3 has no encryption metadata \u2014 cannot decrypt");
    EXPECT_EQ(chunk_hash_mismatch_message(0, "ab", "cd"), "Chunk 0 hash mismatch: expected ab, got cd");
    EXPECT_EQ(destination_path_not_relative_message, "restore destination path must be relative");
    EXPECT_EQ(unsafe_destination_segment_message(".."), "unsafe restore destination path segment: ..");
    EXPECT_EQ(file_status_completed, "completed");
    EXPECT_EQ(file_status_failed, "failed");
    EXPECT_EQ(job_status_completed, "completed");

    // The unknown "sort" key is dropped, so it is absent when the request is written again, while
    // the page of -1 survives.
    auto list = argument<ListRestoreJobsRequest>(R"({"page":-1,"page_size":20,"sort":"x"})");
    // ASSERT ends the test here on a failed read; with EXPECT the next line would go on to
    // dereference a result without a value.
    ASSERT_TRUE(list);
    EXPECT_EQ(to_json_text(*list), R"({"page":-1,"page_size":20})");
    // Numbers are not rounded: a fractional page is an error.
    EXPECT_EQ(argument<ListRestoreJobsRequest>(R"({"page":1.5,"page_size":20})").error().message,
              "invalid type: floating point `1.5`, expected i64");
    // page_size has an initial value of 0 in the struct, but an absent key is still refused.
    EXPECT_FALSE(argument<ListRestoreJobsRequest>(R"({"page":1})"));
}

// The head goes in right after the configuration id and must end with a comma; the tail follows
// started_at and must begin with one. Through the head a case can drop a required key or place a
// second copy of a later one.
std::string summary_json(const std::string& head, const std::string& tail = "") {
    return R"({"id":")" + job_text + R"(","backup_config_id":")" + config_text + R"(",)" + head +
           R"("status":"restoring","total_files":-1,"original_bytes":10,"restored_bytes":0,)"
           R"("started_at":"2024-07-01T10:00:00+02:00")" +
           tail + "}";
}

TEST(RestoreJobSummary, ReadingTableAndWrite) {
    // "MergeSomehow" and "tape" are values that this client does not define; they must come
    // through as plain text.
    const RestoreJobSummary summary{job, config, "MergeSomehow", "tape", {}, {}, "restoring", -1,
                                    10,  0,      started,        {}};
    const std::string texts = R"("overwrite_behavior":"MergeSomehow","destination_type":"tape",)";
    // In the last row total_files occurs twice, first as 2147483648 from the head and then as -1
    // from the builder. The range error of the first is expected, not a duplicate error, because
    // reading stops at the first problem.
    expect_reading_table<GetLatestRestoreJobResponse>({
        {R"({"job":)" + summary_json(texts) + "}", GetLatestRestoreJobResponse{summary}, ""},
        {R"({"job":null})", GetLatestRestoreJobResponse{}, ""},
        {R"({})", GetLatestRestoreJobResponse{}, ""},
        {"null", std::nullopt, "invalid type: null, expected struct GetLatestRestoreJobResponse"},
        {R"({"job":)" + summary_json(R"("overwrite_behavior":"Overwrite",)") + "}", std::nullopt,
         "missing field `destination_type`"},
        {R"({"job":)" + summary_json(texts + R"("total_files":2147483648,)") + "}", std::nullopt,
         "invalid value: integer `2147483648`, expected i32"},
    });
    // Reading accepts an absent job key, but writing still puts it out as null.
    EXPECT_EQ(to_json_text(GetLatestRestoreJobResponse{}), R"({"job":null})");
    // Written to the interface with all 12 keys, the missing optionals as null.
    EXPECT_EQ(
        to_json_text(summary),
        R"({"id":")" + job_text + R"(","backup_config_id":")" + config_text + R"(",)" + texts +
            R"("destination_storage_id":null,"destination_prefix":null,"status":"restoring","total_files":-1,)"
            R"("original_bytes":10,"restored_bytes":0,"started_at":"2024-07-01T08:00:00Z","completed_at":null})");
    // An empty list is valid only together with its total_count.
    expect_reading_table<ListRestoreJobsResponse>({
        {R"({"jobs":[],"total_count":0})", ListRestoreJobsResponse{}, ""},
        {R"({"jobs":[)" + summary_json(texts) + R"(],"total_count":1})",
         ListRestoreJobsResponse{{summary}, 1}, ""},
        {R"({"jobs":[]})", std::nullopt, "missing field `total_count`"},
    });
    // An id is required to be a UUID string; null does not count as an absent value here.
    expect_reading_table<CreateRestoreJobResponse>({
        {R"({"id":")" + job_text + R"("})", CreateRestoreJobResponse{job}, ""},
        {R"({"id":null})", std::nullopt, "invalid type: null, expected a UUID string"},
    });
}

// The name is raw JSON, so a case can pass an array, a string or bytes out of range. The tail
// starts with a comma and can add optional keys or repeat one that is already there.
std::string row_json(const std::string& name, const std::string& tail = "") {
    return R"({"id":")" + job_text + R"(","encrypted_name":)" + name +
           R"(,"name_nonce":[1],"blind_index":[2],"original_size":-3,"restored_size":4,"total_chunks":5,)"
           R"("chunks_completed":6,"status":"queued")" +
           tail + "}";
}

// Leaves out the storage id, prefix, error message and completion time, so each successful read
// also shows that these may be absent. The files argument is the raw JSON of the whole array.
std::string detail_json(const std::string& files) {
    return R"({"id":")" + job_text + R"(","backup_config_id":")" + config_text +
           R"(","overwrite_behavior":"SkipIfExists","destination_type":"custom_path","status":"completed",)"
           R"("total_files":1,"total_files_succeeded":1,"total_files_failed":0,"original_bytes":4,)"
           R"("restored_bytes":4,"started_at":"2024-07-01T03:00:00-05:00","files":)" +
           files + "}";
}

TEST(RestoreJobDetail, ReadingTableAndOpenedWrite) {
    // The numbers -3, 4, 5 and 6 are all different, so sizes and chunk counts assigned to the
    // wrong fields would make the comparison fail. They also show that more completed chunks than
    // the total is accepted.
    const RestoreJobFileSummary row{job, {9}, {1}, {2}, {}, -3, 4, 5, 6, "queued", {}};
    RestoreJobDetail detail{
        job, config, "SkipIfExists", "custom_path", {}, {}, "completed", 1, 1, 0, 4, 4, {}, started, {}, {}};
    // Differs from detail only in its files, so the two successful rows below can share the rest.
    RestoreJobDetail with_row = detail;
    with_row.files = {row};
    // The row with a file mixes an explicit null, an absent error_message and an unknown key; none
    // of them may change the result. The failing rows show that one bad file entry, such as a
    // repeated key or a byte of -1, fails the whole reply.
    expect_reading_table<GetRestoreJobDetailResponse>({
        {R"({"job":)" + detail_json("[]") + "}", GetRestoreJobDetailResponse{detail}, ""},
        {R"({"job":)" + detail_json("[" + row_json("[9]", R"(,"destination_path":null,"x":0)") + "]") + "}",
         GetRestoreJobDetailResponse{with_row}, ""},
        {R"({"job":null})", std::nullopt, "invalid type: null, expected struct RestoreJobDetail"},
        {R"({"job":)" + detail_json("[" + row_json("[9]", R"(,"chunks_completed":1)") + "]") + "}",
         std::nullopt, "duplicate field `chunks_completed`"},
        {R"({"job":)" + detail_json("[" + row_json(R"("CQ==")") + "]") + "}", std::nullopt,
         "invalid type: string \"CQ==\", expected a sequence"},
        {R"({"job":)" + detail_json("[" + row_json("[-1]") + "]") + "}", std::nullopt,
         "invalid value: integer `-1`, expected u8"},
    });
    // -2147483649 is one below the smallest 32-bit value. The row is read on its own here, and its
    // empty byte arrays are valid.
    EXPECT_EQ(
        api_types::testing::read_error<RestoreJobFileSummary>(
            R"({"id":")" + job_text +
            R"(","encrypted_name":[],"name_nonce":[],"blind_index":[],"original_size":0,"restored_size":0,)"
            R"("total_chunks":-2147483649,"chunks_completed":0,"status":"s"})"),
        "invalid value: integer `-2147483649`, expected i32");

    // Initialised by position in the order of the struct's members. The file entry carries a
    // readable path where the encrypted row above has its three byte arrays.
    const DecryptedRestoreJobDetailResponse opened{{job,
                                                    config,
                                                    "SkipIfExists",
                                                    "custom_path",
                                                    {},
                                                    {},
                                                    "completed",
                                                    1,
                                                    1,
                                                    0,
                                                    4,
                                                    4,
                                                    {},
                                                    started,
                                                    {},
                                                    {{job, "/home/u/a.txt", {}, -3, 4, 5, 6, "queued", {}}}}};
    // All keys are written even when their optionals are empty, in the job as well as in the file
    // entry. The text has file_path and none of the encrypted name, nonce or blind index keys.
    EXPECT_EQ(
        to_json_text(opened),
        R"({"job":{"id":")" + job_text + R"(","backup_config_id":")" + config_text +
            R"(","overwrite_behavior":"SkipIfExists","destination_type":"custom_path",)"
            R"("destination_storage_id":null,"destination_prefix":null,"status":"completed","total_files":1,)"
            R"("total_files_succeeded":1,"total_files_failed":0,"original_bytes":4,"restored_bytes":4,)"
            R"("error_message":null,"started_at":"2024-07-01T08:00:00Z","completed_at":null,"files":[)"
            R"({"id":")" +
            job_text +
            R"(","file_path":"/home/u/a.txt","destination_path":null,"original_size":-3,"restored_size":4,)"
            R"("total_chunks":5,"chunks_completed":6,"status":"queued","error_message":null}]}})");
    // An extra key in a command argument is ignored and does not reappear when the request is
    // written.
    auto request = argument<GetRestoreJobDetailRequest>(R"({"id":")" + job_text + R"(","more":1})");
    ASSERT_TRUE(request);
    EXPECT_EQ(to_json_text(*request), R"({"id":")" + job_text + R"("})");
    // A string is not enough for an id: "12" is no UUID and is refused.
    EXPECT_FALSE(argument<GetRestoreJobDetailRequest>(R"({"id":"12"})"));
}

}  // namespace
}  // namespace api_types::restore_job
