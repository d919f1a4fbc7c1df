/*
 * Pins down how JSON argument values turn into request records, and the exact message given when
 * they do not. The tables go through check, which parses a text, reads it with read_request and
 * compares the outcome from error_of; read_ok returns a record whose fields are then compared.
 * Both helpers parse into nlohmann::json, which sorts object members by key, so which of several
 * errors is expected depends on key order and not on the order in the text. Messages are compared
 * whole, so a change of wording in the reader must be repeated here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/models/account_requests.hpp"
#include "shell/models/storage_requests.hpp"

namespace shell::models {
namespace {

namespace rj = api_types::restore_job;
using foundation::Uuid;

// A failed read is recorded without stopping the test: the caller gets a default record, so the
// field comparisons after it may fail too. The first failure, which carries the JSON text and the
// message, is the one to look at.
template <class T>
T read_ok(const std::string& text) {
    // With its default arguments parse throws on malformed text, so the texts given here must be
    // valid JSON; only the shape and the values are the reader's concern.
    auto r = read_request<T>(nlohmann::json::parse(text));
    if (!r) {
        ADD_FAILURE() << text << ": " << r.error().message;
        return T{};
    }
    // Request records have no copy constructor, so the record has to be moved out of the result.
    return std::move(*r);
}

// Folds success and failure into one string, so that a table can hold accepted and refused values
// side by side. "(read)" stands for success and the record itself is dropped.
template <class T>
std::string error_of(const std::string& text) {
    auto r = read_request<T>(nlohmann::json::parse(text));
    if (r) return "(read)";
    return r.error().message;
}

// One row of a table: the text to read and the outcome error_of must give for it, compared
// character by character.
struct Case {
    std::string json;
    std::string error;  // "(read)" when the value reads
};

// T cannot be deduced from the rows and has to be named by the caller. EXPECT_EQ lets the
// remaining rows run after a mismatch, and the streamed JSON tells which row failed.
template <class T>
void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(error_of<T>(c.json), c.error) << c.json;
}

// The five members that must be present, without the enclosing braces, so that a row can put
// others before or after them. The optional members are left out, which shows that they may be
// missing.
const std::string kSftpBase =
    R"("host":"h","port":22,"username":"u","auth_method":"password","remote_root_path":"/r")";

// This record is marked holds_secrets, so read_request takes the redacting reader: a text of the
// wrong type shows as "<redacted>", while numbers are still quoted, as in the row with password 7.
TEST(StorageRequests, SftpConnectionTest) {
    // Array positions follow the declared field order, and an optional member still needs its
    // element: nine elements ending in null read, while eight are refused with the struct's name
    // and the expected count. Ten give the shorter "fewer elements" message. Elements are read
    // before the length is judged, so ["h","hunter2"] fails on the port at the second position and
    // not on its length of 2.
    check<TestSftpConnectionRequest>({
        {"{}", "missing field `host`"},
        {"{" + kSftpBase + "}", "(read)"},
        {"{" + kSftpBase +
             R"(,"password":null,"private_key_pem":null,"private_key_passphrase":null,)"
             R"("known_host_key":null})",
         "(read)"},
        // Ports: a u16 written as an integer, nothing else.
        {R"({"host":"h","port":65535,"username":"u","auth_method":"x","remote_root_path":"/"})", "(read)"},
        {R"({"host":"h","port":0,"username":"u","auth_method":"x","remote_root_path":"/"})", "(read)"},
        {R"({"host":"h","port":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"host":"h","port":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"host":"h","port":22.5})", "invalid type: floating point `22.5`, expected u16"},
        {R"({"host":"h","port":22.0})", "invalid type: floating point `22.0`, expected u16"},
        {R"({"host":"h","port":2e1})", "invalid type: floating point `20.0`, expected u16"},
        {R"({"host":"h","port":"22"})", R"(invalid type: string "<redacted>", expected u16)"},
        // The member whose key sorts first is reported; null is no text.
        {R"({"port":"22","host":5})", "invalid type: integer `5`, expected a string"},
        {R"({"host":null})", "invalid type: null, expected a string"},
        // A credential of the wrong type fails whatever the method.
        {"{" + kSftpBase + R"(,"auth_method":"private_key","password":7})",
         "invalid type: integer `7`, expected a string"},
        // Unknown members are skipped whatever they hold; keys match exactly.
        {"{" + kSftpBase + R"(,"extra":{"a":[1,2]},"Host":5,"remoteRootPath":[]})", "(read)"},
        {R"({"host":"h","port":22,"username":"u","auth_method":"password","remoteRootPath":"/r"})",
         "missing field `remote_root_path`"},
        // Missing fields in declaration order, after every present member was read.
        {R"({"username":"u"})", "missing field `host`"},
        {R"({"host":"h","auth_method":"a"})", "missing field `port`"},
        {R"({"username":5})", "invalid type: integer `5`, expected a string"},
        // Other shapes.
        {R"("request")", R"(invalid type: string "<redacted>", expected struct TestSftpConnectionRequest)"},
        {"null", "invalid type: null, expected struct TestSftpConnectionRequest"},
        {"7", "invalid type: integer `7`, expected struct TestSftpConnectionRequest"},
        {R"(["h",22,"u","password",null,null,null,"/r",null])", "(read)"},
        {R"(["h",22,"u","password",null,null,null,"/r"])",
         "invalid length 8, expected struct TestSftpConnectionRequest with 9 elements"},
        {R"(["h",22,"u","password",null,null,null,"/r",null,1])",
         "invalid length 10, expected fewer elements in array"},
        // A secret in the wrong place of the array form is not quoted back.
        {R"(["h","hunter2"])", R"(invalid type: string "<redacted>", expected u16)"},
    });

    // Covers every optional state at once: password is absent and the other three are sent, one of
    // them as an empty text.
    const auto r = read_ok<TestSftpConnectionRequest>(
        R"({"host":" h ","port":2222,"username":"","auth_method":"key","private_key_pem":"PEM",)"
        R"("private_key_passphrase":"","remote_root_path":"/r","known_host_key":"SHA256:x"})");
    EXPECT_EQ(r.host, " h ");  // texts are taken as sent
    EXPECT_EQ(r.port, 2222);
    EXPECT_EQ(r.username, "");
    EXPECT_EQ(r.auth_method, "key");
    // An absent optional member becomes nullopt.
    EXPECT_EQ(r.password, std::nullopt);
    EXPECT_EQ(r.private_key_pem, "PEM");
    // An empty text is still a value: it must not collapse into nullopt like the absent password
    // above.
    EXPECT_EQ(r.private_key_passphrase, "");
    EXPECT_EQ(r.known_host_key, "SHA256:x");
}

// The SFTP form with storage_name declared in front, so "{}" now names that field as missing
// instead of host, and the array form takes ten elements instead of nine.
TEST(StorageRequests, AddSftpStorage) {
    check<AddSftpStorageRequest>({
        {"{}", "missing field `storage_name`"},
        {R"({"storage_name":"n",)" + kSftpBase + "}", "(read)"},
        {R"({"storage_name":"n",)" + kSftpBase + R"(,"known_host_key":5})",
         "invalid type: integer `5`, expected a string"},
        {R"([])", "invalid length 0, expected struct AddSftpStorageRequest with 10 elements"},
    });
    // By position: the third element is the port, the sixth the password, then two nulls for the
    // key and its passphrase, an empty root path and a null host key.
    const auto r = read_ok<AddSftpStorageRequest>(R"(["n","h",0,"u","password","pw",null,null,"",null])");
    EXPECT_EQ(r.storage_name, "n");
    // Zero lies within u16, so the reader lets it through.
    EXPECT_EQ(r.port, 0);
    EXPECT_EQ(r.password, "pw");
    EXPECT_EQ(r.remote_root_path, "");
    EXPECT_EQ(r.known_host_key, std::nullopt);
}

// The three S3 records share the same four s3_ members; what differs is the fields around them,
// and with those the first missing field and the array length.
TEST(StorageRequests, S3Forms) {
    check<TestS3ConnectionRequest>({
        {R"({"s3_access_key":"a","s3_secret":"s","s3_region":"r","s3_bucket":"b"})", "(read)"},
        {R"({"s3_access_key":"a","s3_secret":"s","s3_region":"r"})", "missing field `s3_bucket`"},
        {R"("text")", R"(invalid type: string "<redacted>", expected struct TestS3ConnectionRequest)"},
        {R"(["a","s"])", "invalid length 2, expected struct TestS3ConnectionRequest with 4 elements"},
    });
    // Only the added storage_name is at stake here: it is declared first, so it is the field an
    // empty object reports.
    check<AddRemoteStorageRequest>({
        {"{}", "missing field `storage_name`"},
        {R"({"storage_name":"n","s3_access_key":"a","s3_secret":"s","s3_region":"r","s3_bucket":"b"})",
         "(read)"},
    });
    // Ends in a comma, so that a row can append local_device_id directly.
    const std::string setup = R"("storage_name":"n","s3_access_key":"a","s3_secret":"s","s3_region":"r",)"
                              R"("s3_bucket":"b","source_directory":"~/Documents",)";
    // The substr call drops the trailing comma of setup, which leaves valid JSON without
    // local_device_id. In the UUID message the position counts from 1: the "n" of "not-a-uuid" is
    // found at 1. A number is refused by type before any UUID parsing.
    check<CompleteStorageSetupRequest>({
        {"{" + setup + R"("local_device_id":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})", "(read)"},
        {"{" + setup + R"("local_device_id":"not-a-uuid"})",
         "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], found `n` at 1"},
        {"{" + setup + R"("local_device_id":12})", "invalid type: integer `12`, expected a UUID string"},
        {"{" + setup.substr(0, setup.size() - 1) + "}", "missing field `local_device_id`"},
        {R"(["n","a","s","r","b","~"])",
         "invalid length 6, expected struct CompleteStorageSetupRequest with 7 elements"},
    });
    // The id is sent without hyphens and comes back from to_string in the hyphenated form, so the
    // record holds the parsed value and not the text.
    const auto r = read_ok<CompleteStorageSetupRequest>(
        "{" + setup + R"("local_device_id":"6f9619ff8b86d011b42d00c04fc964ff"})");
    EXPECT_EQ(r.source_directory, "~/Documents");  // expanded by the command, not the reader
    EXPECT_EQ(r.local_device_id.to_string(), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
}

// These records have no holds_secrets specialization, so they go through the plain reader and a
// misplaced text appears in the message.
TEST(StorageRequests, LocalFolderForms) {
    // A record with a single field still needs its object or array around it: the bare text
    // "/data" is refused, while ["/data"] reads. The length message uses the singular "1 element"
    // here.
    check<TestLocalConnectionRequest>({
        {R"(["/data"])", "(read)"},
        {"[]", "invalid length 0, expected struct TestLocalConnectionRequest with 1 element"},
        {R"(["/a","/b"])", "invalid length 2, expected fewer elements in array"},
        {R"({"root_path":["/a"]})", "invalid type: sequence, expected a string"},
        {R"({"root_path":{}})", "invalid type: map, expected a string"},
        {R"({"root_path":true})", "invalid type: boolean `true`, expected a string"},
        // No secrets here: a misplaced text is quoted as it is.
        {R"("/data")", R"(invalid type: string "/data", expected struct TestLocalConnectionRequest)"},
    });
    // The reader leaves the leading "~" as it is.
    EXPECT_EQ(read_ok<TestLocalConnectionRequest>(R"(["~/x"])").root_path, "~/x");
    // "storageName" counts as an unknown member and is skipped, which leaves storage_name missing.
    // An empty name is present, and that is enough for the reader.
    check<AddLocalStorageRequest>({
        {R"({"root_path":"/data","storageName":"n"})", "missing field `storage_name`"},
        {R"({"root_path":"/data","storage_name":""})", "(read)"},
    });
}

// Account records made up of texts only. The reader checks presence and type, not content, so
// empty passwords and unusual keys pass.
TEST(AccountRequests, Texts) {
    // name is declared first, so it is reported as missing even when the other two members are
    // present and valid.
    check<SignupAndLoginRequest>({
        {"{}", "missing field `name`"},
        {R"({"email":"a@b","password":"pw"})", "missing field `name`"},
        {R"({"name":"n","email":"a@b","password":"pw"})", "(read)"},
        {R"(["n","a@b"])", "invalid length 2, expected struct SignupAndLoginRequest with 3 elements"},
    });
    // Both members of the first row have the wrong type, and the integer in the message tells
    // which was read first: 2 belongs to current_password although new_password comes first in the
    // text.
    check<ChangeEncryptionPasswordRequest>({
        // Both wrong: current_password sorts first.
        {R"({"new_password":1,"current_password":2})", "invalid type: integer `2`, expected a string"},
        {R"(["only"])", "invalid length 1, expected struct ChangeEncryptionPasswordRequest with 2 elements"},
        {R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
        {R"({"current_password":"a"})", "missing field `new_password`"},
    });
    // Position alone decides here: swapping the two fields in the declaration would silently swap
    // the old and the new password for callers of the array form.
    const auto change = read_ok<ChangeEncryptionPasswordRequest>(R"(["old","new"])");
    EXPECT_EQ(change.current_password, "old");
    EXPECT_EQ(change.new_password, "new");

    EXPECT_EQ(read_ok<SetupEncryptionRequest>(R"({"password":""})").password, "");
    // null for a required text is a type error and not a missing field, because the member is
    // present.
    EXPECT_EQ(error_of<UnlockEncryptionRequest>(R"({"password":null})"),
              "invalid type: null, expected a string");
    // A bare text is not taken as the record's only field, and since it may be the key itself the
    // message hides it.
    EXPECT_EQ(error_of<UnlockWithRecoveryKeyRequest>(R"("ABCD-EFGH")"),
              R"(invalid type: string "<redacted>", expected struct UnlockWithRecoveryKeyRequest)");
    EXPECT_EQ(read_ok<UnlockWithRecoveryKeyRequest>(R"({"recovery_key":"ABCD"})").recovery_key, "ABCD");
    EXPECT_EQ(error_of<ChangePasswordAfterRecoveryRequest>("{}"), "missing field `new_password`");

    // A key named twice in the text holds its last value once parsed.
    EXPECT_EQ(read_ok<SetupEncryptionRequest>(R"({"password":"a","password":"b"})").password, "b");
}

// Hyphenated, plain, braced and urn:uuid: spellings are accepted in this table, and so is the
// all-zero id. The failures show the order of checks: a foreign character is named with its
// position counted from 1 ("g" is the 36th of 36), eight digits without hyphens are measured
// against 32, four groups against five. With the right number of groups each length counts:
// "b42d0" is group 4 and has five digits instead of four.
TEST(AccountRequests, StartBackupUuidForms) {
    check<StartBackupRequest>({
        {R"({"config_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})", "(read)"},
        {R"({"config_id":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})", "(read)"},
        {R"({"config_id":"6f9619ff8b86d011b42d00c04fc964ff"})", "(read)"},
        {R"({"config_id":"{6f9619ff-8b86-d011-b42d-00c04fc964ff}"})", "(read)"},
        {R"({"config_id":"urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff"})", "(read)"},
        {R"({"config_id":"00000000-0000-0000-0000-000000000000"})", "(read)"},
        {R"({"config_id":"6f9619ff-8b86-d011-b42d-00c04fc964fg"})",
         "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], found `g` at 36"},
        {R"({"config_id":"6f9619ff"})",
         "UUID parsing failed: invalid length: expected length 32 for simple format, found 8"},
        {R"({"config_id":"6f9619ff-8b86-d011-b42d"})",
         "UUID parsing failed: invalid group count: expected 5, found 4"},
        {R"({"config_id":"6f9619ff-8b86-d011-b42d0-0c04fc964ff"})",
         "UUID parsing failed: invalid group length in group 4: expected 4, found 5"},
        {R"({"config_id":null})", "invalid type: null, expected a UUID string"},
        {"{}", "missing field `config_id`"},
        {R"("6f9619ff-8b86-d011-b42d-00c04fc964ff")",
         R"(invalid type: string "6f9619ff-8b86-d011-b42d-00c04fc964ff", expected struct StartBackupRequest)"},
    });
    // Braces and upper case leave no trace in the value: it equals the id parsed from the plain
    // lower-case form.
    EXPECT_EQ(
        read_ok<StartBackupRequest>(R"({"config_id":"{6F9619FF-8B86-D011-B42D-00C04FC964FF}"})").config_id,
        *Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff"));
}

// A bare member without braces, to be joined with others; the rows add "{" in front and the rest
// behind.
const std::string kConfig = R"("config_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff")";
// A complete object, used alone and as an element of file_selections. Its size is the largest i64
// and its version the largest u32, so each row using it also tests the upper bounds.
const std::string kSelection =
    R"({"version_id":"00000000-0000-0000-0000-000000000001","file_path":"/a","size":9223372036854775807,"version":4294967295})";

// The numeric limits are crossed by one: 9223372036854775808 is one above i64 and 4294967296 one
// above u32. Numbers written with a fraction or an exponent are floating point to the parser and
// are refused even when whole, as 1e3 is. Rows lacking other fields still report the bad number,
// because present members are read before missing ones are looked for.
TEST(AccountRequests, RestoreSelections) {
    check<RestoreFileSelectionDto>({
        {"{}", "missing field `version_id`"},
        {R"({"version_id":"00000000-0000-0000-0000-000000000001"})", "missing field `file_path`"},
        {kSelection, "(read)"},
        {R"({"version_id":"00000000-0000-0000-0000-000000000001","file_path":"/a","size":1,"version":1,"x":[{}]})",
         "(read)"},
        {R"({"size":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"size":1e3})", "invalid type: floating point `1000.0`, expected i64"},
        {R"({"size":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"size":18446744073709551615})", "invalid value: integer `18446744073709551615`, expected i64"},
        // A negative size reads; the restore command refuses it.
        {R"({"version_id":"00000000-0000-0000-0000-000000000001","file_path":"/a","size":-1,"version":1})",
         "(read)"},
        {R"({"size":-1,"version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"version":"1"})", "invalid type: string \"1\", expected u32"},
        // "size" sorts before "version_id": the bad size is reported first.
        {R"({"version_id":"x","size":"big"})", "invalid type: string \"big\", expected i64"},
    });
    // Compares the bounds themselves, since a detour through double would round
    // 9223372036854775807.
    const auto s = read_ok<RestoreFileSelectionDto>(kSelection);
    EXPECT_EQ(s.size, 9223372036854775807);
    EXPECT_EQ(s.version, 4294967295u);
}

// Destinations come in two spellings: a bare name for a variant without content, or a map with
// exactly one key whose value is the content. Most rows leave out later fields on purpose, since
// an error in a present member is reported before a missing field.
TEST(AccountRequests, StartRestore) {
    // Starts with a comma and closes the object, so it fits directly behind "{" and kConfig.
    const std::string rest =
        R"(,"file_selections":[],"destination":"OriginalPath","overwrite_behavior":"KeepBoth"})";
    // In the row with two wrong members, destination is reported before file_selections because
    // its key sorts first. "CustomPath" and "RemoteStorage" as bare names fail since their content
    // is missing, each naming the kind it expected. A map with no key or with two is refused
    // before its content is read.
    check<StartRestoreRequest>({
        {"{}", "missing field `config_id`"},
        {"{" + kConfig + rest, "(read)"},
        // Order of reports: config_id, destination, file_selections, overwrite_behavior.
        {R"({"config_id":1,"overwrite_behavior":"x"})", "invalid type: integer `1`, expected a UUID string"},
        {"{" + kConfig + R"(,"file_selections":{},"destination":7})",
         "invalid type: integer `7`, expected string or map"},
        {"{" + kConfig + R"(,"file_selections":{}})", "invalid type: map, expected a sequence"},
        {"{" + kConfig + R"(,"file_selections":[{"version_id":"abc"}]})",
         "UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
        // Destinations.
        {"{" + kConfig + R"(,"destination":"CustomPath"})",
         "invalid type: unit variant, expected newtype variant"},
        {"{" + kConfig + R"(,"destination":{"CustomPath":"/x","OriginalPath":null}})",
         "invalid value: map, expected map with a single key"},
        {"{" + kConfig + R"(,"destination":{}})", "invalid value: map, expected map with a single key"},
        {"{" + kConfig + R"(,"destination":{"CustomPath":5}})",
         "invalid type: integer `5`, expected a string"},
        {"{" + kConfig + R"(,"destination":"RemoteStorage"})",
         "invalid type: unit variant, expected struct variant"},
        {"{" + kConfig + R"(,"destination":{"RemoteStorage":[]}})",
         "invalid type: sequence, expected struct variant"},
        {"{" + kConfig + R"(,"destination":{"RemoteStorage":{}}})", "missing field `storage_id`"},
        {"{" + kConfig + R"(,"destination":{"OriginalPath":1}})", "invalid type: integer `1`, expected unit"},
        {"{" + kConfig + R"(,"destination":"Elsewhere"})",
         "unknown variant `Elsewhere`, expected one of `OriginalPath`, `DownloadFolder`, `CustomPath`, "
         "`RemoteStorage`"},
        // Overwrite behaviours.
        {"{" + kConfig +
             R"(,"file_selections":[],"destination":"OriginalPath","overwrite_behavior":"overwrite"})",
         "unknown variant `overwrite`, expected one of `Overwrite`, `KeepBoth`, `SkipIfExists`"},
        {"{" + kConfig +
             R"(,"file_selections":[],"destination":"OriginalPath","overwrite_behavior":["Overwrite"]})",
         "invalid type: sequence, expected string or map"},
        {"{" + kConfig + R"(,"file_selections":[],"destination":"OriginalPath"})",
         "missing field `overwrite_behavior`"},
        {R"("x")", R"(invalid type: string "x", expected struct StartRestoreRequest)"},
    });

    // Wraps a destination in an otherwise valid request and returns the destination by value, so
    // it outlives the temporary record. The overwrite behaviour is sent as {"SkipIfExists":null},
    // which also proves the map spelling for that enumeration.
    const auto destination_of = [&](const std::string& d) {
        return read_ok<StartRestoreRequest>("{" + kConfig + R"(,"file_selections":[],"destination":)" + d +
                                            R"(,"overwrite_behavior":{"SkipIfExists":null}})")
            .destination;
    };
    // A variant without content may be written as a map if its value is null; the 1 in the table
    // above is refused.
    EXPECT_EQ(destination_of(R"({"OriginalPath":null})"), rj::RestoreDestination(rj::OriginalPath{}));
    EXPECT_EQ(destination_of(R"("DownloadFolder")"), rj::RestoreDestination(rj::DownloadFolder{}));
    EXPECT_EQ(destination_of(R"({"CustomPath":"/tmp/out"})"),
              rj::RestoreDestination(rj::CustomPath{"/tmp/out"}));
    // The unknown member "x" is skipped inside the variant's content just as at the top level.
    EXPECT_EQ(
        destination_of(R"({"RemoteStorage":{"storage_id":"00000000-0000-0000-0000-000000000002","x":1}})"),
        rj::RestoreDestination(rj::RemoteStorage{*Uuid::parse("00000000-0000-0000-0000-000000000002")}));

    // The positional form, with selections kept in order.
    const auto r =
        read_ok<StartRestoreRequest>(R"(["6f9619ff-8b86-d011-b42d-00c04fc964ff",[)" + kSelection + "," +
                                     R"(["00000000-0000-0000-0000-000000000003","/b",2,1]],)"
                                     R"("DownloadFolder","SkipIfExists"])");
    // ASSERT_EQ stops the test here, because indexing a shorter vector below would be undefined.
    ASSERT_EQ(r.file_selections.size(), 2u);
    EXPECT_EQ(r.file_selections[0].file_path, "/a");
    EXPECT_EQ(r.file_selections[1].file_path, "/b");
    // The second selection was itself sent as an array, so its third element is the size and the
    // fourth, 1, the version.
    EXPECT_EQ(r.file_selections[1].size, 2u);
    EXPECT_EQ(r.overwrite_behavior, rj::OverwriteBehavior::SkipIfExists);
}

// Guards the order of errors against the container: the other tests parse into nlohmann::json,
// which sorts its keys and so could not show a reader that merely follows iteration order.
TEST(RequestReaders, AValueThatKeptInsertionOrderIsReadInKeyOrder) {
    // The parsed value a caller holds may keep text order; members are still examined by key order.
    const auto value = nlohmann::ordered_json::parse(R"({"version_id":"x","size":"big"})");
    // Calls the reader directly, as read_request takes a nlohmann::json and a conversion to it
    // would sort the members. In text order "version_id" would fail first; by key order it is
    // "size".
    EXPECT_EQ(foundation::json::from_json_value<RestoreFileSelectionDto>(value).error().message,
              "invalid type: string \"big\", expected i64");
}

}  // namespace
}  // namespace shell::models
