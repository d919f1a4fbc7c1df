/*
 * Pins the JSON form of the file version records, down to the exact wording of read errors. Most
 * checks sit in tables: a row holds a text with the value, the rewritten text or the error it must
 * give, and a loop runs the rows under a trace that names the current one. Answers from the
 * service go through rewrite, which reads and writes back, so that one expected text covers both
 * directions. Requests are mostly built as values and only written. The short ids in the texts are
 * expanded to full UUIDs by ids before they are read or compared.
 */
#include "api_types/remote_file_version.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "api_types/record_test_support.hpp"
#include "api_types/restore_file_info.hpp"

namespace api_types::remote_file_version {
namespace {

using namespace std::chrono;
using namespace file_version_status;
using foundation::Uuid;
using foundation::json::from_json_text;
using foundation::json::to_json_text;
using testing::ids;
using testing::rewrite;
using testing::RewriteCase;

// Goes through ids, so that a record built in code holds the same UUID that "@n" stands for in an
// expected text. n must be 1 to 4: "@5" would stay as it is, which is no UUID.
Uuid id(int n) {
    return Uuid::parse(ids("@" + std::to_string(n))).value();
}

// The tail of the reader's unknown-variant message, in the order the alternatives are declared.
// Adding, renaming or moving a variant changes this text as well.
const std::string eight_names =
    "one of `Uploading`, `UploadCompleted`, `UploadFailed`, `VerifiedOnRemoteStorage`, "
    "`VerifiedOnRemoteStorageFailed`, `MovedToBin`, `Restored`, `Deleted`";

// A variant without data reads from its bare name or from an object with a null payload; a failure
// variant needs the object with a string, which may be empty.
TEST(FileVersionStatus, ReadingTable) {
    struct Case {
        const char* text;
        // None means that the text must be refused with exactly `error`.
        std::optional<FileVersionStatus> value;
        std::string error;
    };
    // Names match by case, an object must have exactly one member, and nothing but white space may
    // follow the value, as the last row shows with its stray x.
    const Case cases[] = {
        {R"("Uploading")", Uploading{}, ""},
        {R"("UploadCompleted")", UploadCompleted{}, ""},
        {R"("VerifiedOnRemoteStorage")", VerifiedOnRemoteStorage{}, ""},
        {R"("MovedToBin")", MovedToBin{}, ""},
        {R"("Restored")", Restored{}, ""},
        {R"( "Deleted" )", Deleted{}, ""},
        {R"({"MovedToBin":null})", MovedToBin{}, ""},
        {R"({"UploadFailed":"disk full"})", UploadFailed{"disk full"}, ""},
        {R"({ "VerifiedOnRemoteStorageFailed" : "" })", VerifiedOnRemoteStorageFailed{""}, ""},
        // the text-carrying variants only in the object form, with a text
        {R"("UploadFailed")", std::nullopt, "invalid type: unit variant, expected newtype variant"},
        {R"({"UploadFailed":null})", std::nullopt, "invalid type: null, expected a string"},
        {R"({"UploadFailed":{"text":"x"}})", std::nullopt, "invalid type: map, expected a string"},
        {R"({"MovedToBin":"x"})", std::nullopt, "invalid type: string \"x\", expected unit"},
        {R"({"UploadFailed":"a","Deleted":null})", std::nullopt,
         "invalid value: map, expected map with a single key"},
        {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"("uploading")", std::nullopt, "unknown variant `uploading`, expected " + eight_names},
        {R"({"Lost":"x"})", std::nullopt, "unknown variant `Lost`, expected " + eight_names},
        {R"(3)", std::nullopt, "invalid type: integer `3`, expected string or map"},
        {R"(["Uploading"])", std::nullopt, "invalid type: sequence, expected string or map"},
        {R"({"UploadFailed":"a"} x)", std::nullopt, "trailing characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = from_json_text<FileVersionStatus>(c.text);
        if (c.value) {
            // ASSERT, since *r must not be touched after a failed read. It also leaves the whole
            // test, so the rows after a failing one do not run.
            ASSERT_TRUE(r) << r.error().message;
            // Equality covers the text as well as the variant: UploadFailed{"a"} would not equal
            // UploadFailed{"disk full"}.
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

// Takes one status per variant through writing, name(), text() and reading back. The row with
// quotes and a newline shows that the text is escaped in the JSON but comes back from text()
// unescaped.
TEST(FileVersionStatus, WritesNamesAndOneMemberObjects) {
    struct Case {
        FileVersionStatus status;
        const char* json;
        std::string_view name;
        std::optional<std::string_view> text;
    };
    const Case cases[] = {
        {Uploading{}, R"("Uploading")", "Uploading", std::nullopt},
        {UploadCompleted{}, R"("UploadCompleted")", "UploadCompleted", std::nullopt},
        {UploadFailed{"disk full"}, R"({"UploadFailed":"disk full"})", "UploadFailed", "disk full"},
        {VerifiedOnRemoteStorage{}, R"("VerifiedOnRemoteStorage")", "VerifiedOnRemoteStorage", std::nullopt},
        {VerifiedOnRemoteStorageFailed{"hash \"x\"\n"}, R"({"VerifiedOnRemoteStorageFailed":"hash \"x\"\n"})",
         "VerifiedOnRemoteStorageFailed", "hash \"x\"\n"},
        {MovedToBin{}, R"("MovedToBin")", "MovedToBin", std::nullopt},
        {Restored{}, R"("Restored")", "Restored", std::nullopt},
        {Deleted{}, R"("Deleted")", "Deleted", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(to_json_text(c.status), c.json);
        EXPECT_EQ(c.status.name(), c.name);
        // An empty optional differs from an empty text, so a variant without data must give none
        // here, not "".
        EXPECT_EQ(c.status.text(), c.text);
        // Closes the circle: the text just matched must read back as the same status. If the read
        // failed, value() would have nothing to return and the row would fail.
        EXPECT_EQ(from_json_text<FileVersionStatus>(c.json).value(), c.status);
    }
    // kind() casts the variant index, so these two lines guard the match between the order of Kind
    // and that of the alternatives. UploadFailed is third in both, and a default status holds the
    // first, Uploading.
    EXPECT_EQ(FileVersionStatus(UploadFailed{"x"}).kind(), FileVersionStatus::Kind::UploadFailed);
    EXPECT_EQ(FileVersionStatus{}.kind(), FileVersionStatus::Kind::Uploading);
}

TEST(FileVersionRecords, CreationAndStatusUpdates) {
    // The values are positional, in the order of the struct's members; the {} is the status, which
    // value-initializes to Uploading. The byte fields are much shorter than real ones, as writing
    // does not check their lengths.
    CreateFileVersionRequest request{
        id(1), id(2), id(3), 0, {}, sys_days(2024y / 3 / 9) + 8h + 7min + 6s, 3, {1, 2, 255}, {9, 8}, {0, 7}};
    // every creation says Uploading, whatever version it is; a whole-second time has no fraction
    EXPECT_EQ(
        to_json_text(request),
        ids(R"({"backup_config_id":"@1","device_id":"@2","storage_id":"@3","size":0,"status":"Uploading",)"
            R"("local_file_updated_at":"2024-03-09T08:07:06Z","version":3,"encrypted_name":[1,2,255],)"
            R"("name_nonce":[9,8],"name_blind_index":[0,7]})"));
    // The edges of the number fields: size is signed and written as it stands, while 4294967295 is
    // the largest version a u32 can hold.
    request.size = -1;
    request.version = 4294967295u;
    // 123 microseconds appear as .000123, six digits with the leading zeros kept, where the whole
    // second above had no fraction at all.
    request.local_file_updated_at += 123us;
    EXPECT_EQ(
        to_json_text(request),
        ids(R"({"backup_config_id":"@1","device_id":"@2","storage_id":"@3","size":-1,"status":"Uploading",)"
            R"("local_file_updated_at":"2024-03-09T08:07:06.000123Z","version":4294967295,)"
            R"("encrypted_name":[1,2,255],"name_nonce":[9,8],"name_blind_index":[0,7]})"));

    // An update carries the status in its bare-name form, next to the id of the version it
    // concerns.
    EXPECT_EQ(to_json_text(UpdateFileVersionStatusRequest{id(4), UploadCompleted{}}),
              ids(R"({"id":"@4","status":"UploadCompleted"})"));
    EXPECT_EQ(to_json_text(UpdateFileVersionStatusRequest{id(4), VerifiedOnRemoteStorage{}}),
              ids(R"({"id":"@4","status":"VerifiedOnRemoteStorage"})"));

    // Unknown members are skipped and do not come back in the written text, so the service may add
    // some. A repeated id is refused even when both values are equal.
    const RewriteCase answers[] = {
        {rewrite<CreateFileVersionResponse>, ids(R"({"id":"@1"})"), ids(R"({"id":"@1"})")},
        {rewrite<CreateFileVersionResponse>, ids(R"({"created":true,"id":"@1","n":[1]})"),
         ids(R"({"id":"@1"})")},
        {rewrite<CreateFileVersionResponse>, R"({"created":true})", "error: missing field `id`"},
        {rewrite<CreateFileVersionResponse>, ids(R"({"id":"@1","id":"@1"})"), "error: duplicate field `id`"},
        {rewrite<CreateFileVersionResponse>, R"({"id":7})",
         "error: invalid type: integer `7`, expected a UUID string"},
        {rewrite<CreateFileVersionResponse>, R"(true)",
         "error: invalid type: boolean `true`, expected struct CreateFileVersionResponse"},
    };
    for (const RewriteCase& c : answers) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(c.read(c.input), c.expected);
    }
    // Empty text must fail rather than give a default record; the wording of that error is left
    // open.
    EXPECT_FALSE(from_json_text<CreateFileVersionResponse>(""));
}

// Serves as both input and expected output, so it has to stay in canonical form: members in
// declared order, no spaces, and a time with all nine fraction digits.
const std::string version_row =
    ids(R"({"version_id":"@3","version":2,"size":-4,"status":{"UploadFailed":"disk full"},)"
        R"("created_at":"2024-06-01T00:00:00.123456789Z"})");

// `path_member` is pasted in as it is, so it must bring its own trailing comma, or be empty to
// leave the path out. version_row is appended outside ids because its id is already expanded.
std::string file_row(const std::string& path_member) {
    return ids(R"({"file_id":"@2","encrypted_name":[1,2],"name_nonce":[3],"blind_index":[4],)") +
           path_member + R"("size":10,"file_updated_at":"2024-06-01T00:00:00Z","versions":[)" + version_row +
           "]}";
}

// Where input and expected are the same variable, the row shows that canonical text survives
// reading and writing unchanged.
TEST(FileListingRecords, ReadingAndWritingTable) {
    const std::string file = file_row(R"("path":"docs/a.txt",)");
    const std::string unnamed = file_row(R"("path":"",)");
    // The numeric rows sit just outside each range: -1 and 4294967296 for a u32, 256 for a byte.
    // An error within a listed file comes out with the inner message alone, as the {} after a good
    // file shows. Members may arrive in another order but are written in the declared one.
    const RewriteCase cases[] = {
        // a missing path reads as the empty text, a null one is refused
        {rewrite<BackedUpFile>, file, file},
        {rewrite<BackedUpFile>, file_row(""), unnamed},
        {rewrite<BackedUpFile>, file_row(R"("path":null,)"), "error: invalid type: null, expected a string"},
        {rewrite<BackedUpFile>, file_row(R"("path":"a","path":"a",)"), "error: duplicate field `path`"},
        {rewrite<BackedUpFile>,
         ids(R"({"file_id":"@2","encrypted_name":[],"name_nonce":[],"blind_index":[],)"
             R"("size":0,"file_updated_at":"2024-06-01T02:00:00+02:00"})"),
         "error: missing field `versions`"},
        {rewrite<FileVersionSummary>, version_row, version_row},
        {rewrite<FileVersionSummary>,
         ids(R"({"version_id":"@3","version":-1,"size":0,"status":"Restored","created_at":"2024-06-01T00:00:00Z"})"),
         "error: invalid value: integer `-1`, expected u32"},
        {rewrite<FileVersionSummary>,
         ids(R"({"version_id":"@3","version":4294967296,"size":0,"status":"Restored",)"
             R"("created_at":"2024-06-01T00:00:00Z"})"),
         "error: invalid value: integer `4294967296`, expected u32"},
        {rewrite<FileVersionSummary>,
         ids(R"({"version_id":"@3","version":1,"size":0,"status":"UploadFailed","created_at":"2024-06-01T00:00:00Z"})"),
         "error: invalid type: unit variant, expected newtype variant"},
        {rewrite<FileVersionSummary>, R"(1)",
         "error: invalid type: integer `1`, expected struct FileVersionSummary"},
        // pages: absent cursor and total are written as null, never left out
        {rewrite<ListBackedUpFilesResponse>, R"({"files":[],"has_more":false})",
         R"({"files":[],"has_more":false,"next_cursor":null,"total_files":null})"},
        {rewrite<ListBackedUpFilesResponse>,
         "{\"total_files\":-1,\"next_cursor\":[0,255],\"has_more\":true,\"files\":[" + file + "]}",
         "{\"files\":[" + file + "],\"has_more\":true,\"next_cursor\":[0,255],\"total_files\":-1}"},
        {rewrite<ListBackedUpFilesResponse>, R"({"files":[],"has_more":true,"next_cursor":[256]})",
         "error: invalid value: integer `256`, expected u8"},
        {rewrite<ListBackedUpFilesResponse>, R"({"files":[]})", "error: missing field `has_more`"},
        {rewrite<ListBackedUpFilesResponse>, "{\"files\":[" + file + ",{}],\"has_more\":false}",
         "error: missing field `file_id`"},
        {rewrite<ListBackedUpFilesResponse>, R"({"files":{},"has_more":false})",
         "error: invalid type: map, expected a sequence"},
        {rewrite<ListBackedUpFilesResponse>, R"("page")",
         "error: invalid type: string \"page\", expected struct ListBackedUpFilesResponse"},
        // the bin
        {rewrite<ListBinVersionsResponse>, R"({"files":[],"count":0})", R"({"files":[]})"},
        {rewrite<ListBinVersionsResponse>, "{\"files\":[" + file_row("") + "]}",
         "{\"files\":[" + unnamed + "]}"},
        {rewrite<ListBinVersionsResponse>, R"({})", "error: missing field `files`"},
        {rewrite<ListBinVersionsResponse>, R"(null)",
         "error: invalid type: null, expected struct ListBinVersionsResponse"},
    };
    // Rows of different record types share one loop because each carries its own instance of
    // rewrite as a function pointer.
    for (const RewriteCase& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(c.read(c.input), c.expected);
    }
}

// Checks the fields themselves, since a reader and a writer that were wrong in the same way could
// still give back matching text.
TEST(FileListingRecords, ValuesReadFromAPage) {
    auto r = from_json_text<ListBackedUpFilesResponse>(
        "{\"files\":[" + file_row("") + "],\"has_more\":true,\"next_cursor\":null,\"total_files\":9}");
    ASSERT_TRUE(r) << r.error().message;
    // The sizes are asserted before files[0] and versions[0] are used, because indexing an empty
    // vector is undefined.
    ASSERT_EQ(r->files.size(), 1u);
    EXPECT_EQ(r->files[0].path, "");
    EXPECT_EQ(r->files[0].file_updated_at, sys_days(2024y / 6 / 1));
    ASSERT_EQ(r->files[0].versions.size(), 1u);
    EXPECT_EQ(r->files[0].versions[0].status, FileVersionStatus(UploadFailed{"disk full"}));
    // The ninth digit must survive: a timestamp cut to microseconds would lose the final 789.
    EXPECT_EQ(r->files[0].versions[0].created_at, sys_days(2024y / 6 / 1) + 123456789ns);
    EXPECT_FALSE(r->next_cursor);
    // Compares the optional with a plain number, so a missing total would fail here too.
    EXPECT_EQ(r->total_files, 9);
}

// Bytes go out as arrays of numbers from 0 to 255, not as encoded text.
TEST(FileListingRecords, RequestsWrittenByTheClient) {
    // A request for the first page still names its cursor, as null.
    EXPECT_EQ(to_json_text(ListBackedUpFilesRequest{id(1), std::nullopt, 50}),
              ids(R"({"backup_config_id":"@1","cursor":null,"limit":50})"));
    // The limit is written unchecked, so even -1 goes through.
    EXPECT_EQ(to_json_text(ListBackedUpFilesRequest{id(1), Bytes{7, 0, 200}, -1}),
              ids(R"({"backup_config_id":"@1","cursor":[7,0,200],"limit":-1})"));
    EXPECT_EQ(to_json_text(ListBinVersionsRequest{id(1)}), ids(R"({"backup_config_id":"@1"})"));
    EXPECT_EQ(to_json_text(ListAllVersionsRequest{id(1)}), ids(R"({"backup_config_id":"@1"})"));
    // Moving to the bin, restoring and fetching chunks share one shape, a lone version_id, though
    // each has its own record type.
    EXPECT_EQ(to_json_text(MoveVersionToBinRequest{id(2)}), ids(R"({"version_id":"@2"})"));
    EXPECT_EQ(to_json_text(RestoreVersionFromBinRequest{id(2)}), ids(R"({"version_id":"@2"})"));
    EXPECT_EQ(to_json_text(restore_file_info::GetFileVersionChunksRequest{id(2)}),
              ids(R"({"version_id":"@2"})"));
    EXPECT_EQ(to_json_text(MoveAllVersionsToBinRequest{id(1), {0, 128, 255}}),
              ids(R"({"backup_config_id":"@1","name_blind_index":[0,128,255]})"));

    // the bin commands read their arguments from parsed values
    EXPECT_EQ(testing::rewrite_value<MoveAllVersionsToBinRequest>(
                  ids(R"({"name_blind_index":[1],"backup_config_id":"@1","extra":0})")),
              ids(R"({"backup_config_id":"@1","name_blind_index":[1]})"));
    // Only the first 27 characters are compared, which is the length of the expected prefix up to
    // its colon; the detail that follows is not pinned.
    EXPECT_EQ(testing::rewrite_value<MoveVersionToBinRequest>(R"({"version_id":"v1"})").substr(0, 27),
              "error: UUID parsing failed:");
}

}  // namespace
}  // namespace api_types::remote_file_version
