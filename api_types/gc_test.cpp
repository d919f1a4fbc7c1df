/*
 * Checks the garbage collection records mostly by reading JSON and writing it back, which covers
 * both directions in one table. Each row picks its record type through rewrite<T>, whose result is
 * the rewritten text or "error: " followed by the message. The other tests cover requests built in
 * code, decoded values that are looked at directly, and bodies that hold no answer. Texts go
 * through ids(), which turns marks such as @1 into UUIDs, so a row shows at a glance which ids are
 * the same.
 */
#include "api_types/gc.hpp"

#include <gtest/gtest.h>

#include "api_types/record_test_support.hpp"

namespace api_types::gc {
namespace {

using foundation::json::from_json_text;
using foundation::json::to_json_text;
using testing::ids;
using testing::rewrite;
using testing::RewriteCase;

// Written exactly as the writer would produce it: fields in record order, the null present, times
// in UTC. It can therefore serve as input and expected output at once. The fraction .500 also pins
// that milliseconds keep three digits and are not shortened to .5.
const std::string run_row = ids(
    R"({"id":"@1","status":"Completed","versions_deleted":2,"chunks_deleted":5,"storage_freed_bytes":10485760,)"
    R"("error_message":null,"started_at":"2024-05-01T10:00:00Z","completed_at":"2024-05-01T10:00:03.500Z"})");

// Already passed through ids(), so the rows join it to their text outside their own ids() calls.
const std::string orphan = ids(
    R"({"chunk_id":"@2","storage_id":"@3","size":2097152,"storage_meta":{"ObjectStore":{"key":"u/ab","hash":"ab",)"
    R"("encryption":{"nonce":[0,1,2,3,4,5,6,7,8,9,10,11],"algorithm":"Aes256Gcm"}}}})");

// Rows whose two texts differ show what a rewrite normalises. Unknown keys disappear, keys take
// the record's order, absent optionals become null, and an offset time becomes UTC: 12:00:00+02:00
// is written as 10:00:00Z. Signed counts may be negative, as chunks_deleted -3 in a run row shows,
// while the same name in a confirm answer is unsigned and refuses -1.
TEST(GcRecords, ReadingAndWritingTable) {
    // Limits follow each field's own width. versions_deleted takes 4294967296, which is 2^32, in a
    // collect answer, but 2147483648, one more than a signed 32-bit integer holds, is refused in a
    // run row. A byte list refuses 256. An integer that does not fit is an invalid value, whereas
    // 1.0 is an invalid type although it is whole. Where several fields are missing, the first in
    // record order is named, so {"id":"@2"} complains about status. One bad run fails the whole
    // list.
    const RewriteCase cases[] = {
        // collect answers
        {rewrite<GcCollectResponse>,
         ids(R"({"gc_run_id":"@1","versions_deleted":4294967296,"orphaned_chunks":[)") + orphan + "]}",
         ids(R"({"gc_run_id":"@1","versions_deleted":4294967296,"orphaned_chunks":[)") + orphan + "]}"},
        {rewrite<GcCollectResponse>,
         ids(R"({"orphaned_chunks":[],"versions_deleted":0,"gc_run_id":"@1","x":{}})"),
         ids(R"({"gc_run_id":"@1","versions_deleted":0,"orphaned_chunks":[]})")},
        {rewrite<GcCollectResponse>, ids(R"({"gc_run_id":"@1","versions_deleted":-1,"orphaned_chunks":[]})"),
         "error: invalid value: integer `-1`, expected u64"},
        {rewrite<GcCollectResponse>, ids(R"({"gc_run_id":"@1","versions_deleted":1})"),
         "error: missing field `orphaned_chunks`"},
        {rewrite<GcCollectResponse>, ids(R"({"gc_run_id":"@1","versions_deleted":1.0,"orphaned_chunks":[]})"),
         "error: invalid type: floating point `1.0`, expected u64"},
        {rewrite<GcCollectResponse>, "[]",
         "error: invalid length 0, expected struct GcCollectResponse with 3 elements"},
        {rewrite<GcCollectResponse>, R"("done")",
         "error: invalid type: string \"done\", expected struct GcCollectResponse"},
        {rewrite<GcCollectResponse>, "{}", "error: missing field `gc_run_id`"},
        // orphaned chunks: "S3" is read as ObjectStore and written as ObjectStore; encryption left out
        {rewrite<OrphanedChunkInfo>,
         ids(R"({"chunk_id":"@2","storage_id":"@3","size":7,"storage_meta":{"S3":{"hash":"ab","key":"u/ab"}}})"),
         ids(R"({"chunk_id":"@2","storage_id":"@3","size":7,"storage_meta":{"ObjectStore":{"key":"u/ab","hash":"ab"}}})")},
        {rewrite<OrphanedChunkInfo>,
         ids(R"({"chunk_id":"@2","storage_id":"@3","size":3000000000,"storage_meta":{"S3":{"hash":"a","key":"k"}}})"),
         "error: invalid value: integer `3000000000`, expected i32"},
        {rewrite<OrphanedChunkInfo>, ids(R"({"chunk_id":"@2","storage_id":"@3","size":7})"),
         "error: missing field `storage_meta`"},
        {rewrite<OrphanedChunkInfo>,
         ids(R"({"chunk_id":"@2","storage_id":"not-a-uuid","size":7,"storage_meta":{"S3":{"hash":"a","key":"k"}}})"),
         "error: UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed "
         "by "
         "[0-9a-fA-F-], found `n` at 1"},
        // confirm answers
        {rewrite<ConfirmChunkDeletionsResponse>, R"({"chunks_deleted":3,"storage_freed_bytes":-4096})",
         R"({"chunks_deleted":3,"storage_freed_bytes":-4096})"},
        {rewrite<ConfirmChunkDeletionsResponse>, R"({"chunks_deleted":-1,"storage_freed_bytes":0})",
         "error: invalid value: integer `-1`, expected u64"},
        {rewrite<ConfirmChunkDeletionsResponse>,
         R"({"chunks_deleted":1,"chunks_deleted":1,"storage_freed_bytes":0})",
         "error: duplicate field `chunks_deleted`"},
        // run rows: absent optionals are written as null; each count keeps its own width
        {rewrite<GcRunSummary>, run_row, run_row},
        {rewrite<GcRunSummary>,
         ids(R"({"id":"@1","status":"Running","versions_deleted":0,"chunks_deleted":-3,"storage_freed_bytes":0,)"
             R"("started_at":"2024-05-01T12:00:00+02:00"})"),
         ids(R"({"id":"@1","status":"Running","versions_deleted":0,"chunks_deleted":-3,"storage_freed_bytes":0,)"
             R"("error_message":null,"started_at":"2024-05-01T10:00:00Z","completed_at":null})")},
        {rewrite<GcRunSummary>,
         ids(R"({"id":"@1","status":"Failed","versions_deleted":0,"chunks_deleted":0,"storage_freed_bytes":0,)"
             R"("error_message":"storage unreachable","started_at":"2024-05-01T10:00:00.000001Z","completed_at":null})"),
         ids(R"({"id":"@1","status":"Failed","versions_deleted":0,"chunks_deleted":0,"storage_freed_bytes":0,)"
             R"("error_message":"storage unreachable","started_at":"2024-05-01T10:00:00.000001Z","completed_at":null})")},
        {rewrite<GcRunSummary>,
         ids(R"({"id":"@1","status":"Running","versions_deleted":2147483648,"chunks_deleted":0,)"
             R"("storage_freed_bytes":0,"started_at":"2024-05-01T10:00:00Z"})"),
         "error: invalid value: integer `2147483648`, expected i32"},
        {rewrite<GcRunSummary>,
         ids(R"({"id":"@1","status":"running","versions_deleted":0,"chunks_deleted":0,"storage_freed_bytes":0,)"
             R"("started_at":"2024-05-01T10:00:00Z"})"),
         "error: unknown variant `running`, expected one of `Running`, `Completed`, `Failed`"},
        {rewrite<GcRunSummary>,
         ids(R"({"id":"@1","status":"Running","versions_deleted":0,"chunks_deleted":0,"storage_freed_bytes":0,)"
             R"("error_message":5,"started_at":"2024-05-01T10:00:00Z"})"),
         "error: invalid type: integer `5`, expected a string"},
        {rewrite<GcRunSummary>,
         ids(R"({"id":"@1","status":"Running","versions_deleted":0,"chunks_deleted":0,"storage_freed_bytes":0})"),
         "error: missing field `started_at`"},
        {rewrite<ListGcRunsResponse>, "{\"runs\":[" + run_row + "," + run_row + "]}",
         "{\"runs\":[" + run_row + "," + run_row + "]}"},
        {rewrite<ListGcRunsResponse>, "{\"runs\":[" + run_row + ids(R"(,{"id":"@2"}]})"),
         "error: missing field `status`"},
        {rewrite<ListGcRunsResponse>, R"({"runs":[7]})",
         "error: invalid type: integer `7`, expected struct GcRunSummary"},
        // detail answers
        {rewrite<GcRunDetailResponse>,
         "{\"run\":" + run_row +
             ids(R"(,"versions":[{"file_version_id":"@2","encrypted_name":[],"name_nonce":[1,2],"version":-1,"size":-5}],)"
                 R"("chunks":[{"chunk_id":"@3","storage_id":"@4","size":100,"deleted_from_storage":true}]})"),
         "{\"run\":" + run_row +
             ids(R"(,"versions":[{"file_version_id":"@2","encrypted_name":[],"name_nonce":[1,2],"version":-1,"size":-5}],)"
                 R"("chunks":[{"chunk_id":"@3","storage_id":"@4","size":100,"deleted_from_storage":true}]})")},
        {rewrite<GcRunVersionInfo>,
         ids(R"({"file_version_id":"@2","encrypted_name":[1,256],"name_nonce":[],"version":1,"size":1})"),
         "error: invalid value: integer `256`, expected u8"},
        {rewrite<GcRunChunkInfo>,
         ids(R"({"chunk_id":"@3","storage_id":"@4","size":1,"deleted_from_storage":1})"),
         "error: invalid type: integer `1`, expected a boolean"},
        {rewrite<GcRunDetailResponse>, "{\"run\":" + run_row + ",\"versions\":[]}",
         "error: missing field `chunks`"},
        // retention and requests
        {rewrite<GetRetentionSettingsResponse>, R"({"bin_retention_days":30,"max":365})",
         R"({"bin_retention_days":30})"},
        {rewrite<GetRetentionSettingsResponse>, R"({"bin_retention_days":"30"})",
         "error: invalid type: string \"30\", expected i32"},
        {rewrite<ListGcRunsRequest>, "{}", R"({"limit":null})"},
        {rewrite<ListGcRunsRequest>, R"({"limit":-2147483648})", R"({"limit":-2147483648})"},
    };
    for (const RewriteCase& c : cases) {
        // All rows share one assertion, so the trace adds the input to a failure and shows which
        // row it came from.
        SCOPED_TRACE(c.input);
        // c.read is the rewrite function for the row's record type; holding it in the row lets one
        // array mix cases for different records.
        EXPECT_EQ(c.read(c.input), c.expected);
    }
}

// These records are built in code and only written. The chunk ids are passed as b, a and must come
// out as @3, @2, because their order is the order of deletion and sorting would lose it. An empty
// list is written as [], and an unset limit as null instead of being left out. Writing applies no
// range check, so -7 days appear as given.
TEST(GcRecords, RequestsWrittenByTheClient) {
    // value() throws if the text is not a valid UUID, so a broken id ends the test before any
    // comparison.
    const foundation::Uuid run = foundation::Uuid::parse(ids("@1")).value();
    const foundation::Uuid a = foundation::Uuid::parse(ids("@2")).value();
    const foundation::Uuid b = foundation::Uuid::parse(ids("@3")).value();

    EXPECT_EQ(to_json_text(ConfirmChunkDeletionsRequest{run, {b, a}}),
              ids(R"({"gc_run_id":"@1","chunk_ids":["@3","@2"]})"));
    EXPECT_EQ(to_json_text(ConfirmChunkDeletionsRequest{run, {}}),
              ids(R"({"gc_run_id":"@1","chunk_ids":[]})"));
    EXPECT_EQ(to_json_text(ListGcRunsRequest{}), R"({"limit":null})");
    EXPECT_EQ(to_json_text(ListGcRunsRequest{20}), R"({"limit":20})");
    EXPECT_EQ(to_json_text(GetGcRunDetailRequest{run}), ids(R"({"gc_run_id":"@1"})"));
    EXPECT_EQ(to_json_text(UpdateRetentionSettingsRequest{-7}), R"({"bin_retention_days":-7})");
}

// Looks at the decoded members instead of rewritten text. The count 18446744073709551615 is 2^64 -
// 1, the top of the unsigned 64-bit range; passing through a double on the way would round it up
// to 2^64, so the exact match shows that the integer was kept.
TEST(GcRecords, CollectAnswerValues) {
    auto r = from_json_text<GcCollectResponse>(
        ids(R"({"gc_run_id":"@1","versions_deleted":18446744073709551615,"orphaned_chunks":[)") + orphan +
        "]}");
    // The ASSERT checks in this test guard the lines after them: the result is dereferenced,
    // element 0 is taken and encryption is followed, each of which needs something to be there.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->versions_deleted, 18446744073709551615ull);
    ASSERT_EQ(r->orphaned_chunks.size(), 1u);
    // std::get throws if another alternative is held, so this line also checks that the
    // ObjectStore tag selected this type.
    const auto& meta = std::get<chunk::ChunkObjectStoreMeta>(r->orphaned_chunks[0].storage_meta);
    EXPECT_EQ(meta.key, "u/ab");
    ASSERT_TRUE(meta.encryption);
    EXPECT_EQ(meta.encryption->nonce.size(), 12u);
    // to_string() goes through the JSON variant name, so this pins the spelling used in JSON as
    // well.
    EXPECT_EQ(to_string(GcRunStatus::Failed), "Failed");
}

// Neither an empty body nor a bare null may turn into a record filled with defaults: zero chunks
// deleted or zero retention days would look like a real answer from the service.
TEST(GcRecords, AnEmptyBodyIsNoAnswer) {
    EXPECT_FALSE(from_json_text<GcCollectResponse>(""));
    EXPECT_FALSE(from_json_text<ConfirmChunkDeletionsResponse>(""));
    EXPECT_FALSE(from_json_text<GetRetentionSettingsResponse>("null"));
}

}  // namespace
}  // namespace api_types::gc
