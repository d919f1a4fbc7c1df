/*
 * Pins the JSON form of the configuration records from both directions. Reading is checked with
 * tables whose rows hold an input text, the expected value or none, and the expected error
 * message, which is empty on success. Writing is checked against complete literal texts, so key
 * order, null and number forms are fixed too. Shared text pieces are joined with a varying tail,
 * so a row shows only what differs from a valid record.
 */
#include "api_types/backup_config.hpp"

#include <gtest/gtest.h>

#include "api_types/reading_table.hpp"

namespace api_types::backup_config {
namespace {

using namespace std::chrono;
using api_types::testing::expect_reading_table;
using api_types::testing::read_error;
using foundation::Uuid;
using foundation::json::from_json_value;
using foundation::json::to_json_text;

// Four ids that differ only in the last digit, each kept for one role: a for the configuration, b
// for the owner, c for the storage and d for the device. Swapping two id fields in a record then
// makes a comparison fail.
const Uuid id_a = Uuid::parse("00000000-0000-4000-8000-00000000000a").value();
const Uuid id_b = Uuid::parse("00000000-0000-4000-8000-00000000000b").value();
const Uuid id_c = Uuid::parse("00000000-0000-4000-8000-00000000000c").value();
const Uuid id_d = Uuid::parse("00000000-0000-4000-8000-00000000000d").value();

// A minimal record with a clean-up rule as a member, used to show that the union also works when
// nested. The comparison operator is what lets the round trip be checked as a whole value.
struct Holder {
    CleanupType cleanup_type;
    bool operator==(const Holder&) const = default;
};
// The plain field form is used, so the key is required here, with no fallback to NoCleanup.
QM_JSON_RECORD(Holder, QM_FIELD(cleanup_type))

TEST(CleanupType, ReadingAndWritingTable) {
    // A default-constructed variant holds its first alternative, so this fails if the two cases
    // are ever reordered.
    EXPECT_EQ(to_json_text(CleanupType{}), R"("NoCleanup")");
    EXPECT_EQ(to_json_text(CleanupType::days_after_last_backup(30)), R"({"DaysAfterLastBackup":30})");
    // The optional is compared with the number directly, so an empty optional would fail here as
    // well.
    EXPECT_EQ(CleanupType::days_after_last_backup(7).days(), 7);
    EXPECT_FALSE(CleanupType{}.days());
    // The rows walk the limits of the 16-bit day count: 0 and 65535 are read, 65536 and -1 are
    // invalid values, and 1.5 is an invalid type because it is no integer at all. The others cover
    // the shape: the day rule needs its number, names are case-sensitive, and a map naming both
    // cases is refused.
    expect_reading_table<CleanupType>({
        {R"("NoCleanup")", CleanupType{}, ""},
        {R"({"DaysAfterLastBackup":0})", CleanupType::days_after_last_backup(0), ""},
        {R"({"DaysAfterLastBackup":65535})", CleanupType::days_after_last_backup(65535), ""},
        {R"({"DaysAfterLastBackup":65536})", std::nullopt, "invalid value: integer `65536`, expected u16"},
        {R"({"DaysAfterLastBackup":-1})", std::nullopt, "invalid value: integer `-1`, expected u16"},
        {R"({"DaysAfterLastBackup":1.5})", std::nullopt, "invalid type: floating point `1.5`, expected u16"},
        {R"("DaysAfterLastBackup")", std::nullopt, "invalid type: unit variant, expected newtype variant"},
        {R"("noCleanup")", std::nullopt,
         "unknown variant `noCleanup`, expected `NoCleanup` or `DaysAfterLastBackup`"},
        {R"({"NoCleanup":null,"DaysAfterLastBackup":3})", std::nullopt,
         "invalid value: map, expected map with a single key"},
    });
    // Round trip through a carrying record.
    const Holder h{CleanupType::days_after_last_backup(65535)};
    // The largest count is used so that a narrower type anywhere on the way out or back would
    // change the value.
    EXPECT_EQ(foundation::json::from_json_text<Holder>(to_json_text(h)).value(), h);
}

TEST(BackupConfig, ReadingTable) {
    // Valid members without the surrounding braces and without the blind index. Each row adds its
    // own tail, which must start with a comma, and leaving the blind index out here allows one row
    // to prove that it is required.
    const std::string required = R"("id":"00000000-0000-4000-8000-00000000000a",)"
                                 R"("user_id":"00000000-0000-4000-8000-00000000000b",)"
                                 R"("storage_id":"00000000-0000-4000-8000-00000000000c",)"
                                 R"("local_device_id":"00000000-0000-4000-8000-00000000000d",)"
                                 R"("encrypted_source_dir":[1,2,3],"source_dir_nonce":[4])";
    // The values follow the member order of BackupConfig. The last four are empty braces: no
    // creation time, NoCleanup, and neither exclusion field, which is what a text with only the
    // required keys must give.
    const BackupConfig base{id_a, id_b, id_c, id_d, {1, 2, 3}, {4}, {5}, {}, {}, {}, {}};
    BackupConfig full = base;
    // The input says 09:00 at offset +02:00, and 9 - 2 = 7, so the expected time is 07:00 UTC.
    // Equality shows that the offset is applied and not dropped.
    full.created_at = sys_days(2024y / 5 / 6) + 7h;
    full.cleanup_type = CleanupType::days_after_last_backup(14);
    full.encrypted_exclusion_config = {{9, 9}};
    full.exclusion_config_nonce = {{8}};
    // Sealed exclusions without a nonce still read successfully. The record treats the two fields
    // separately, so the pairing is left to the code that opens them.
    BackupConfig without_nonce = base;
    without_nonce.encrypted_exclusion_config = {{9}};
    // The first two rows expect the same value, which shows that null equals absence for optional
    // fields and that an unknown key is skipped with its nested content. In the last row user_id
    // is already part of the shared text, so the repetition is reported before the malformed "x"
    // matters. The byte rows show that an array is needed and that 256 is one above the limit of
    // an element.
    expect_reading_table<BackupConfig>({
        {"{" + required + R"(,"source_dir_blind_index":[5]})", base, ""},
        {"{" + required +
             R"(,"source_dir_blind_index":[5],"created_at":null,"encrypted_exclusion_config":null,)"
             R"("exclusion_config_nonce":null,"added_later":{"a":1}})",
         base, ""},
        {"{" + required +
             R"(,"source_dir_blind_index":[5],"created_at":"2024-05-06T09:00:00+02:00",)"
             R"("cleanup_type":{"DaysAfterLastBackup":14},"encrypted_exclusion_config":[9,9],)"
             R"("exclusion_config_nonce":[8]})",
         full, ""},
        {"{" + required + R"(,"source_dir_blind_index":[5],"encrypted_exclusion_config":[9]})", without_nonce,
         ""},
        {"{" + required + "}", std::nullopt, "missing field `source_dir_blind_index`"},
        {"{" + required + R"(,"source_dir_blind_index":[5],"cleanup_type":null})", std::nullopt,
         "invalid type: null, expected string or map"},
        {"{" + required + R"(,"source_dir_blind_index":[5],"cleanup_type":"Weekly"})", std::nullopt,
         "unknown variant `Weekly`, expected `NoCleanup` or `DaysAfterLastBackup`"},
        {"{" + required + R"(,"source_dir_blind_index":"BQ=="})", std::nullopt,
         "invalid type: string \"BQ==\", expected a sequence"},
        {"{" + required + R"(,"source_dir_blind_index":[256]})", std::nullopt,
         "invalid value: integer `256`, expected u8"},
        {"{" + required + R"(,"source_dir_blind_index":[5],"user_id":"x"})", std::nullopt,
         "duplicate field `user_id`"},
    });
    // The same member text is wrapped one level deeper, so a nested configuration must read
    // exactly like a bare one. null is no substitute for the answer object.
    expect_reading_table<GetBackupConfigResponse>({
        {R"({"config":{)" + required + R"(,"source_dir_blind_index":[5]}})", GetBackupConfigResponse{base},
         ""},
        {R"({})", std::nullopt, "missing field `config`"},
        {"null", std::nullopt, "invalid type: null, expected struct GetBackupConfigResponse"},
    });
}

TEST(BackupConfigChanges, GoldenWrites) {
    // The expected text has no spaces and the comparison is by exact string, so a changed key
    // name, order or spacing fails.
    EXPECT_EQ(to_json_text(GetBackupConfigRequest{id_a}), R"({"id":"00000000-0000-4000-8000-00000000000a"})");
    EXPECT_EQ(to_json_text(ListBackupConfigWithRemoteStorageRequest{"4c4c4544"}),
              R"({"physical_device_id":"4c4c4544"})");
    // Every byte field gets a different number from 1 to 5, so a value written under the wrong key
    // is noticed. The doubled braces at the end fill the optional fields.
    EXPECT_EQ(to_json_text(
                  CreateBackupConfigRequest{id_c, "Default Backup", id_d, {1}, {2}, {3}, {}, {{4}}, {{5}}}),
              R"({"storage_id":"00000000-0000-4000-8000-00000000000c","display_name":"Default Backup",)"
              R"("local_device_id":"00000000-0000-4000-8000-00000000000d","encrypted_source_dir":[1],)"
              R"("source_dir_nonce":[2],"source_dir_blind_index":[3],"cleanup_type":"NoCleanup",)"
              R"("encrypted_exclusion_config":[4],"exclusion_config_nonce":[5]})");
    // The counterpart with nothing filled in: an empty byte array is written as [], while an
    // absent optional is written as null. Both keys remain in the text.
    EXPECT_EQ(to_json_text(CreateBackupConfigRequest{
                  id_c, "n", id_d, {}, {}, {}, CleanupType::days_after_last_backup(3), {}, {}}),
              R"({"storage_id":"00000000-0000-4000-8000-00000000000c","display_name":"n",)"
              R"("local_device_id":"00000000-0000-4000-8000-00000000000d","encrypted_source_dir":[],)"
              R"("source_dir_nonce":[],"source_dir_blind_index":[],"cleanup_type":{"DaysAfterLastBackup":3},)"
              R"("encrypted_exclusion_config":null,"exclusion_config_nonce":null})");
    EXPECT_EQ(to_json_text(RenameBackupConfigRequest{id_a, "Photos"}),
              R"({"id":"00000000-0000-4000-8000-00000000000a","display_name":"Photos"})");
    // false is written out and not left away, which matters because the request's reader refuses a
    // missing is_active.
    EXPECT_EQ(to_json_text(ToggleBackupConfigRequest{id_a, false}),
              R"({"id":"00000000-0000-4000-8000-00000000000a","is_active":false})");
    // A count of 0 keeps its map form; it must not collapse into "NoCleanup".
    EXPECT_EQ(to_json_text(UpdateCleanupTypeRequest{id_a, CleanupType::days_after_last_backup(0)}),
              R"({"id":"00000000-0000-4000-8000-00000000000a","cleanup_type":{"DaysAfterLastBackup":0}})");
    // Two bytes against one, so that exchanging the sealed bytes and the nonce would show.
    EXPECT_EQ(to_json_text(UpdateExclusionConfigRequest{id_a, {1, 2}, {3}}),
              R"({"id":"00000000-0000-4000-8000-00000000000a","encrypted_exclusion_config":[1,2],)"
              R"("exclusion_config_nonce":[3]})");
    // The service's answers are passed to the interface as they came.
    EXPECT_EQ(to_json_text(UpdateCleanupTypeResponse{id_a, {}}),
              R"({"id":"00000000-0000-4000-8000-00000000000a","cleanup_type":"NoCleanup"})");
    EXPECT_EQ(to_json_text(ToggleBackupConfigResponse{id_a, true}),
              R"({"id":"00000000-0000-4000-8000-00000000000a","is_active":true})");
    EXPECT_EQ(to_json_text(RenameBackupConfigResponse{id_a, "P"}),
              R"({"id":"00000000-0000-4000-8000-00000000000a","display_name":"P"})");
    EXPECT_EQ(to_json_text(CreateBackupConfigResponse{id_a}),
              R"({"id":"00000000-0000-4000-8000-00000000000a"})");
    EXPECT_EQ(to_json_text(UpdateExclusionConfigResponse{id_a}),
              R"({"id":"00000000-0000-4000-8000-00000000000a"})");
}

TEST(BackupConfigChanges, InterfaceArguments) {
    // The members shared by the rows, with neither braces nor source_directory, so that the last
    // row using them can check that the folder is required.
    const std::string ids = R"("storage_id":"00000000-0000-4000-8000-00000000000c","display_name":"Docs",)"
                            R"("local_device_id":"00000000-0000-4000-8000-00000000000d")";
    // Every member is given a value, including both that may be missing, so this row proves that
    // sent values win over the defaults.
    CreateBackupConfigUiRequest with_rules{id_c,
                                           "Docs",
                                           id_d,
                                           "/home/u/Docs",
                                           CleanupType::days_after_last_backup(9),
                                           BackupExclusionConfig{{BackupExclusionEntry::glob("*.tmp")}}};
    // The first row keeps "~/Docs" as typed, so reading does not expand the home folder; that
    // belongs to a later step. 70000 exceeds the 16-bit limit of 65535. For the malformed id, the
    // expected message is taken from another record reading the same bad text, so the test
    // requires equal messages without fixing their wording.
    expect_reading_table<CreateBackupConfigUiRequest>({
        {"{" + ids + R"(,"source_directory":"~/Docs"})",
         CreateBackupConfigUiRequest{id_c, "Docs", id_d, "~/Docs", {}, {}}, ""},
        {"{" + ids +
             R"(,"source_directory":"/home/u/Docs","cleanup_type":{"DaysAfterLastBackup":9},)"
             R"("exclusion_config":{"entries":[{"kind":"Glob","data":"*.tmp"}]}})",
         with_rules, ""},
        {"{" + ids + R"(,"source_directory":"/d","cleanup_type":{"DaysAfterLastBackup":70000}})",
         std::nullopt, "invalid value: integer `70000`, expected u16"},
        {"{" + ids + R"(,"source_directory":"/d","exclusion_config":null})", std::nullopt,
         "invalid type: null, expected struct BackupExclusionConfig"},
        {"{" + ids + "}", std::nullopt, "missing field `source_directory`"},
        {R"({"storage_id":"not-a-uuid","display_name":"d","local_device_id":"00000000-0000-4000-8000-00000000000d",)"
         R"("source_directory":"/d"})",
         std::nullopt, read_error<GetBackupConfigRequest>(R"({"id":"not-a-uuid"})")},
    });
    // The keys come in reverse order in the first row, since order is fixed only for writing. The
    // second row guards against a missing state being read as false.
    expect_reading_table<ToggleBackupConfigRequest>({
        {R"({"is_active":true,"id":"00000000-0000-4000-8000-00000000000a"})",
         ToggleBackupConfigRequest{id_a, true}, ""},
        {R"({"id":"00000000-0000-4000-8000-00000000000a"})", std::nullopt, "missing field `is_active`"},
    });
    // The rule is mandatory in a change request, although the stored record falls back to
    // NoCleanup when it is missing.
    expect_reading_table<UpdateCleanupTypeRequest>({
        {R"({"id":"00000000-0000-4000-8000-00000000000a","cleanup_type":"NoCleanup"})",
         UpdateCleanupTypeRequest{id_a, {}}, ""},
        {R"({"id":"00000000-0000-4000-8000-00000000000a"})", std::nullopt, "missing field `cleanup_type`"},
    });
    // Reads from an already parsed JSON value instead of text. The id ends in a capital A yet must
    // equal id_a, so the letter case of hexadecimal digits does not count.
    auto rename = from_json_value<RenameBackupConfigRequest>(
        nlohmann::json::parse(R"({"id":"00000000-0000-4000-8000-00000000000A","display_name":"X"})"));
    // Stops the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(rename) << rename.error().message;
    EXPECT_EQ(*rename, (RenameBackupConfigRequest{id_a, "X"}));
}

// The sealed settings as they appear inside the larger records. The key order matters, because the
// same text is also part of an expected written form.
const std::string sealed_settings =
    R"({"nonce":"AAECAwQFBgcICQoL","ciphertext":"c2VhbGVk","algorithm":"Aes256Gcm"})";

// Builds one listed configuration with every required key present. The tail follows the settings
// object directly, so it must be empty or begin with a comma, as in
// joined(R"(,"is_active":false)").
std::string joined(const std::string& tail) {
    return R"({"storage_id":"00000000-0000-4000-8000-00000000000c","encrypted_source_dir":[1],)"
           R"("source_dir_nonce":[2],"config_id":"00000000-0000-4000-8000-00000000000a",)"
           R"("display_name":"Docs","storage_type":"Sftp","config":)" +
           sealed_settings + tail + "}";
}

TEST(BackupConfigWithRemoteStorage, ReadingTable) {
    // The same three values as in sealed_settings, still in their Base64 text form; a change to
    // one must be made in the other.
    const common::Base64EncryptedData settings{"AAECAwQFBgcICQoL", "c2VhbGVk",
                                               common::EncryptionAlgorithm::Aes256Gcm};
    // is_active is spelled out as true because empty braces at that position would give false
    // instead of the member's default. The rest is what a listing with only the required keys must
    // produce.
    const BackupConfigWithRemoteStorage bare{
        id_c, {1},  {2}, id_a, "Docs", remote_storage::RemoteStorageType::Sftp, settings, {},
        {},   true, {},  {},   {}};
    // Each member that may be missing is moved away from its default, so a key that was silently
    // ignored would leave a difference.
    BackupConfigWithRemoteStorage full = bare;
    full.local_device_id = id_d;
    full.physical_device_id = "4c4c4544";
    full.is_active = false;
    full.cleanup_type = CleanupType::days_after_last_backup(1);
    full.encrypted_exclusion_config = {{7}};
    full.exclusion_config_nonce = {{8}};
    // The second row adds a blind index, which this record does not have, and expects it to be
    // skipped like any unknown key. The two null rows separate the defaulted members from the
    // optional ones: for them null is an error and only a missing key gives the default. The row
    // with an unknown storage type is written out in full because joined() fixes that member.
    expect_reading_table<BackupConfigWithRemoteStorage>({
        {joined(""), bare, ""},
        {joined(R"(,"local_device_id":null,"physical_device_id":null,"source_dir_blind_index":[9],"x":1)"),
         bare, ""},
        {joined(
             R"(,"local_device_id":"00000000-0000-4000-8000-00000000000d","physical_device_id":"4c4c4544",)"
             R"("is_active":false,"cleanup_type":{"DaysAfterLastBackup":1},"encrypted_exclusion_config":[7],)"
             R"("exclusion_config_nonce":[8])"),
         full, ""},
        {joined(R"(,"is_active":null)"), std::nullopt, "invalid type: null, expected a boolean"},
        {joined(R"(,"cleanup_type":null)"), std::nullopt, "invalid type: null, expected string or map"},
        {R"({"storage_id":"00000000-0000-4000-8000-00000000000c","encrypted_source_dir":[1],"source_dir_nonce":[2],)"
         R"("config_id":"00000000-0000-4000-8000-00000000000a","display_name":"D","storage_type":"Dropbox","config":)" +
             sealed_settings + "}",
         std::nullopt,
         "unknown variant `Dropbox`, expected one of `Aws`, `GoogleDrive`, `LocalFilesystem`, `Sftp`, "
         "`OneDrive`"},
    });
    // Two elements that differ only in is_active show that defaults are applied per element and
    // that the order of the list is kept.
    expect_reading_table<ListBackupConfigWithRemoteStorageResponse>({
        {R"({"list":[]})", ListBackupConfigWithRemoteStorageResponse{}, ""},
        {R"({"list":[)" + joined("") + "," + joined(R"(,"is_active":false)") + "]}",
         ListBackupConfigWithRemoteStorageResponse{{bare,
                                                    [&] {
                                                        // Works on a copy, so bare stays active for the
                                                        // first element of the same list.
                                                        auto off = bare;
                                                        off.is_active = false;
                                                        return off;
                                                    }()}},
         ""},
        {R"({})", std::nullopt, "missing field `list`"},
        {"null", std::nullopt,
         "invalid type: null, expected struct ListBackupConfigWithRemoteStorageResponse"},
    });
    // An extra key beside the list is ignored, so an answer that gains members still reads.
    expect_reading_table<ListAllBackupConfigsResponse>({
        {R"({"list":[],"page":1})", ListAllBackupConfigsResponse{}, ""},
    });
    // An empty answer body is read as null, which no list answer accepts.
    EXPECT_EQ(read_error<ListAllBackupConfigsResponse>("null"),
              "invalid type: null, expected struct ListAllBackupConfigsResponse");
}

TEST(DecryptedBackupConfigWithRemoteStorage, WritesElevenKeysWithNulls) {
    const common::Base64EncryptedData settings{"AAECAwQFBgcICQoL", "c2VhbGVk",
                                               common::EncryptionAlgorithm::Aes256Gcm};
    // All members that can take a default hold it, with is_active again written as true. The one
    // value then serves for the written text and for the reading from the shortest accepted input.
    const DecryptedBackupConfigWithRemoteStorage opened{
        id_c, "/home/u/Docs", id_a, "Docs", remote_storage::RemoteStorageType::LocalFilesystem, settings, {},
        {},   true,           {},   {}};
    const std::string text =
        R"({"storage_id":"00000000-0000-4000-8000-00000000000c","source_directory":"/home/u/Docs",)"
        R"("config_id":"00000000-0000-4000-8000-00000000000a","display_name":"Docs","storage_type":"LocalFilesystem",)"
        R"("config":)" +
        sealed_settings +
        R"(,"local_device_id":null,"physical_device_id":null,"is_active":true,"cleanup_type":"NoCleanup",)"
        R"("exclusion_config":{"entries":[]}})";
    // Writing leaves nothing out: absent device ids become null, and defaults such as "NoCleanup"
    // and the empty rule list are still present. Five of these eleven keys are absent from the
    // second input below, yet it must give the same record.
    EXPECT_EQ(to_json_text(opened), text);
    // The interface's reading: the defaults apply when keys are missing.
    expect_reading_table<DecryptedBackupConfigWithRemoteStorage>({
        {text, opened, ""},
        {R"({"storage_id":"00000000-0000-4000-8000-00000000000c","source_directory":"/home/u/Docs",)"
         R"("config_id":"00000000-0000-4000-8000-00000000000a","display_name":"Docs",)"
         R"("storage_type":"LocalFilesystem","config":)" +
             sealed_settings + "}",
         opened, ""},
    });
}

}  // namespace
}  // namespace api_types::backup_config
