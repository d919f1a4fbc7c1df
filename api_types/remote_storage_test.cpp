/*
 * Pins the JSON form of the storage settings and of the service's requests and answers, the
 * redaction of secrets, and the SFTP fingerprints. The settings fixtures at the top feed one table
 * of configs and their expected texts, which the writing, naming and debug tests walk in turn.
 * Reading tables pair an input with either the expected value or the exact error message. The
 * fingerprint test creates real keys in a temporary directory and compares results with
 * ssh-keygen, so it needs that tool and a POSIX shell.
 */
#include "api_types/remote_storage.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api_types/reading_table.hpp"
#include "foundation/encoding/encoding.hpp"

namespace api_types::remote_storage {
namespace {

using namespace std::chrono;
using foundation::Uuid;
using foundation::json::from_json_text;
using foundation::json::from_json_value;
using foundation::json::to_json_text;
using testing::expect_reading_table;
using testing::read_error;

// Every secret below contains this marker, so that a debug form can be searched for all of them at once.
constexpr std::string_view marker = "hunter2";

// Together with sftp_key this covers both kinds of auth, both host-key policies, and a host key
// that is present and one that is absent.
const SftpCredentials sftp_password{"sftp.example.net",
                                    22,
                                    "backup",
                                    SftpPasswordAuth{"hunter2-password"},
                                    "/srv/backups",
                                    SftpHostKeyPolicy::Strict,
                                    "SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s"};
// 65535 is the largest port a std::uint16_t holds; the reading table below tries 65536. The root
// path is relative on purpose, since paths are carried as they are.
const SftpCredentials sftp_key{"10.0.0.5",      65535,
                               "root",          SftpPrivateKeyAuth{"hunter2-pem", std::nullopt},
                               "relative/root", SftpHostKeyPolicy::TrustOnFirstUse,
                               std::nullopt};

// The fixtures from here on are built during static initialization, in the order they are written,
// and `written` copies them. They must therefore stay above it in this file.
const RemoteStorageConfig aws{S3Credentials{"AKIAEXAMPLE", "hunter2-s3", "eu-central-1", "quill-bucket"}};
const RemoteStorageConfig google{GoogleDriveCredentials{"client.apps", "hunter2-client", "hunter2-refresh",
                                                        "root-folder", std::nullopt, std::nullopt}};
// The space and the quotes in the path show that escaping works both in JSON and in the debug
// form.
const RemoteStorageConfig local{LocalFilesystemConfig{"/mnt/backup disk/\"q\""}};
// The tenant is empty, yet it is still written and read back as a text; only the optional user
// fields may be null.
const RemoteStorageConfig onedrive{
    OneDriveCredentials{"app-id", "", "hunter2-refresh", "ms-user", "user@example.org"}};

// A config and the exact JSON text it must produce.
struct Written {
    RemoteStorageConfig config;
    std::string text;
};

// The texts are written by hand, so they check the codec independently. Keys follow the QM_FIELD
// order of each record, and absent optionals appear as null. DebugFormsShowNoSecret picks entry 3
// by index and expects SFTP settings there, so add new entries at the end.
const std::vector<Written> written = {
    {aws,
     R"({"Aws":{"access_key":"AKIAEXAMPLE","secret":"hunter2-s3","region":"eu-central-1","bucket":"quill-bucket"}})"},
    {google,
     R"({"GoogleDrive":{"client_id":"client.apps","client_secret":"hunter2-client","refresh_token":"hunter2-refresh",)"
     R"("root_folder_id":"root-folder","google_user_id":null,"google_user_email":null}})"},
    {local, R"({"LocalFilesystem":{"root_path":"/mnt/backup disk/\"q\""}})"},
    {RemoteStorageConfig{sftp_password},
     R"({"Sftp":{"host":"sftp.example.net","port":22,"username":"backup","auth":{"Password":{"password":"hunter2-password"}},)"
     R"("remote_root_path":"/srv/backups","host_key_policy":"Strict",)"
     R"("known_host_key":"SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s"}})"},
    {RemoteStorageConfig{sftp_key},
     R"({"Sftp":{"host":"10.0.0.5","port":65535,"username":"root",)"
     R"("auth":{"PrivateKey":{"private_key_pem":"hunter2-pem","passphrase":null}},)"
     R"("remote_root_path":"relative/root","host_key_policy":"TrustOnFirstUse","known_host_key":null}})"},
    {onedrive,
     R"({"OneDrive":{"client_id":"app-id","tenant":"","refresh_token":"hunter2-refresh","microsoft_user_id":"ms-user",)"
     R"("microsoft_user_email":"user@example.org"}})"},
};

// Texts are compared character by character, so a reordered field list or a dropped null fails
// here even though the value would still read back equal.
TEST(RemoteStorageConfig, WritesOneMemberWithEveryKeyAndReadsBack) {
    for (const Written& w : written) {
        SCOPED_TRACE(w.text);
        EXPECT_EQ(to_json_text(w.config), w.text);
        auto back = from_json_text<RemoteStorageConfig>(w.text);
        // Ends the test on a failed read, since the next line dereferences the result.
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_TRUE(*back == w.config);
    }
}

// The enum's names and the union's member names are two separate lists, joined only by the
// variant's index. For the SFTP entries index 3 gives RemoteStorageType::Sftp, whose name must
// open the text as `{"Sftp":`. A list in a different order fails here.
TEST(RemoteStorageConfig, StorageTypeIsTheMemberName) {
    for (const Written& w : written) {
        const std::string member = "{\"" + std::string(to_string(w.config.storage_type())) + "\":";
        EXPECT_TRUE(w.text.starts_with(member)) << w.text;
    }
    // The loop compares names only; these two pin the first and the last enumerator themselves.
    EXPECT_EQ(aws.storage_type(), RemoteStorageType::Aws);
    EXPECT_EQ(onedrive.storage_type(), RemoteStorageType::OneDrive);
}

// Each row holds a JSON text, the expected value or std::nullopt, and the expected error message,
// which is empty for rows that read successfully.
TEST(RemoteStorageConfig, ReadingTable) {
    const std::string sftp_head = R"({"Sftp":{"host":"h","port":)";
    const std::string auth = R"("auth":{"Password":{"password":"p"}})";
    // Splices raw JSON pieces into an otherwise valid SFTP config. The port is passed as text so
    // that a row can hold a number no std::uint16_t could, and `rest` brings its own leading
    // comma. With an empty `rest` the object ends after remote_root_path and so lacks
    // host_key_policy.
    const auto sftp = [&](const std::string& port, const std::string& auth_json, const std::string& rest) {
        return sftp_head + port + R"(,"username":"u",)" + auth_json + R"(,"remote_root_path":"/r")" + rest +
               "}}";
    };
    // What the helper's text reads as with port 22, password auth and the Strict policy. The
    // copies below each change one member, so a failing row points at that member.
    const SftpCredentials plain{"h",         22, "u", SftpPasswordAuth{"p"}, "/r", SftpHostKeyPolicy::Strict,
                                std::nullopt};
    SftpCredentials tofu = plain;
    tofu.host_key_policy = SftpHostKeyPolicy::TrustOnFirstUse;
    SftpCredentials with_key = plain;
    with_key.auth = SftpPrivateKeyAuth{"pem", std::nullopt};
    SftpCredentials with_passphrase = plain;
    with_passphrase.auth = SftpPrivateKeyAuth{"pem", "phrase"};

    // The accepted rows show how lenient reading is: optionals may be missing or null, unknown
    // keys are skipped, keys come in any order, a record may be an array in field order, and an
    // enum may be written as `{"Strict":null}`. The refused rows show the limits: host_key_policy
    // is required although the struct has a default, names are case-sensitive, 65536 and -1 fall
    // outside the port's range, 22.0 is not an integer, a union needs exactly one key, and a
    // repeated field fails even when both values agree.
    expect_reading_table<RemoteStorageConfig>({
        {sftp("22", auth, R"(,"host_key_policy":"Strict","known_host_key":null)"), RemoteStorageConfig{plain},
         ""},
        {sftp("22", auth, R"(,"host_key_policy":"Strict")"), RemoteStorageConfig{plain}, ""},
        {sftp("22", auth, R"(,"host_key_policy":"TrustOnFirstUse")"), RemoteStorageConfig{tofu}, ""},
        {sftp("22", R"("auth":{"PrivateKey":{"private_key_pem":"pem"}})", R"(,"host_key_policy":"Strict")"),
         RemoteStorageConfig{with_key}, ""},
        {sftp("22", R"("auth":{"PrivateKey":["pem","phrase"]})", R"(,"host_key_policy":{"Strict":null})"),
         RemoteStorageConfig{with_passphrase}, ""},
        {R"({"Aws":{"bucket":"b","region":"r","note":{"x":1},"secret":"s","access_key":"a"}})",
         RemoteStorageConfig{S3Credentials{"a", "s", "r", "b"}}, ""},
        {R"({"Aws":["a","s","r","b"]})", RemoteStorageConfig{S3Credentials{"a", "s", "r", "b"}}, ""},
        {R"({"GoogleDrive":{"client_id":"c","client_secret":"s","refresh_token":"t","root_folder_id":"f",)"
         R"("google_user_id":null,"google_user_email":null}})",
         RemoteStorageConfig{GoogleDriveCredentials{"c", "s", "t", "f", std::nullopt, std::nullopt}}, ""},
        {R"({"OneDrive":{"client_id":"c","tenant":"common","refresh_token":"t"}})",
         RemoteStorageConfig{OneDriveCredentials{"c", "common", "t", std::nullopt, std::nullopt}}, ""},

        {sftp("22", auth, ""), std::nullopt, "missing field `host_key_policy`"},
        {sftp("22", auth, R"(,"host_key_policy":"strict")"), std::nullopt,
         "unknown variant `strict`, expected `Strict` or `TrustOnFirstUse`"},
        {sftp("65536", auth, R"(,"host_key_policy":"Strict")"), std::nullopt,
         "invalid value: integer `65536`, expected u16"},
        {sftp("-1", auth, R"(,"host_key_policy":"Strict")"), std::nullopt,
         "invalid value: integer `-1`, expected u16"},
        {sftp("22.0", auth, R"(,"host_key_policy":"Strict")"), std::nullopt,
         "invalid type: floating point `22.0`, expected u16"},
        {sftp("22", R"("auth":{"Password":{}})", R"(,"host_key_policy":"Strict")"), std::nullopt,
         "missing field `password`"},
        {sftp("22", R"("auth":"Password")", R"(,"host_key_policy":"Strict")"), std::nullopt,
         "invalid type: unit variant, expected struct variant"},
        {sftp("22", R"("auth":{"Password":7})", R"(,"host_key_policy":"Strict")"), std::nullopt,
         "invalid type: integer `7`, expected struct variant SftpAuthConfig::Password"},
        {sftp("22", R"("auth":{"PrivateKey":[]})", R"(,"host_key_policy":"Strict")"), std::nullopt,
         "invalid length 0, expected struct variant SftpAuthConfig::PrivateKey with 2 elements"},
        {sftp("22", R"("auth":{"Key":{}})", R"(,"host_key_policy":"Strict")"), std::nullopt,
         "unknown variant `Key`, expected `Password` or `PrivateKey`"},
        {sftp("22", R"("auth":{"Password":{"password":"p"},"PrivateKey":{"private_key_pem":"k"}})",
              R"(,"host_key_policy":"Strict")"),
         std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({"Sftp":{},"Aws":{}})", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"("LocalFilesystem")", std::nullopt, "invalid type: unit variant, expected newtype variant"},
        {R"({"LocalFilesystem":null})", std::nullopt,
         "invalid type: null, expected struct LocalFilesystemConfig"},
        {R"({"LocalFilesystem":{}})", std::nullopt, "missing field `root_path`"},
        {R"({"aws":{}})", std::nullopt,
         "unknown variant `aws`, expected one of `Aws`, `GoogleDrive`, `LocalFilesystem`, `Sftp`, "
         "`OneDrive`"},
        {R"({"S3":{}})", std::nullopt,
         "unknown variant `S3`, expected one of `Aws`, `GoogleDrive`, `LocalFilesystem`, `Sftp`, `OneDrive`"},
        {R"({"Aws":true})", std::nullopt, "invalid type: boolean `true`, expected struct S3Credentials"},
        {R"({"Sftp":1})", std::nullopt, "invalid type: integer `1`, expected struct SftpCredentials"},
        {R"({"OneDrive":1})", std::nullopt, "invalid type: integer `1`, expected struct OneDriveCredentials"},
        {R"({"GoogleDrive":1})", std::nullopt,
         "invalid type: integer `1`, expected struct GoogleDriveCredentials"},
        {R"({"Aws":{"access_key":"a","secret":"s","secret":"s","region":"r","bucket":"b"}})", std::nullopt,
         "duplicate field `secret`"},
        {R"({"GoogleDrive":{"client_id":"c","client_secret":"s","refresh_token":"t","root_folder_id":"f",)"
         R"("google_user_id":5}})",
         std::nullopt, "invalid type: integer `5`, expected a string"},
        {R"({"LocalFilesystem":{"root_path":"/r"}} {})", std::nullopt, "trailing characters"},
    });
}

// The input has an unknown `drive_id`, no `microsoft_user_id`, and its keys out of order. Writing
// it back drops the first, adds the second as null, and uses the record's field order, so a read
// followed by a write normalizes the text but doesn't preserve unknown keys.
TEST(RemoteStorageConfig, ExtraKeysAreDroppedAndTableOrderRestored) {
    auto r = from_json_text<RemoteStorageConfig>(
        R"({"OneDrive":{"microsoft_user_email":null,"drive_id":"d","tenant":"t","refresh_token":"r","client_id":"c"}})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(to_json_text(*r),
              R"({"OneDrive":{"client_id":"c","tenant":"t","refresh_token":"r","microsoft_user_id":null,)"
              R"("microsoft_user_email":null}})");
}

TEST(RemoteStorageConfig, DebugFormsShowNoSecret) {
    for (const Written& w : written) {
        SCOPED_TRACE(std::string(to_string(w.config.storage_type())));
        // The checks below demand both a marker in the JSON and a placeholder in the debug form,
        // and this type has neither.
        if (w.config.storage_type() == RemoteStorageType::LocalFilesystem) continue;  // holds no secret
        // The sealed JSON must keep them; only the forms meant for people drop them.
        ASSERT_NE(to_json_text(w.config).find(marker), std::string::npos);

        // Covers the three ways a config becomes text for people: debug(), the stream operator,
        // and gtest's printer, which writes values into failure messages.
        std::ostringstream streamed;
        streamed << w.config;
        for (const std::string& shown :
             {w.config.debug(), streamed.str(), ::testing::PrintToString(w.config)}) {
            // The marker's absence alone would also hold for an empty text; the placeholder proves
            // that the secret's field is still listed.
            EXPECT_EQ(shown.find(marker), std::string::npos) << shown;
            EXPECT_NE(shown.find("<redacted>"), std::string::npos) << shown;
        }
    }
    // A private key with a passphrase, which no entry of `written` has. The empty braces give the
    // Strict policy, whose value is zero, and no host key.
    const SftpCredentials with_passphrase{"h", 2,  "u", SftpPrivateKeyAuth{"hunter2-pem", "hunter2-phrase"},
                                          "/", {}, {}};
    // Records inside a config can also be printed on their own, so the auth and the SFTP
    // credentials are checked apart from the config around them.
    for (const std::string& shown :
         {with_passphrase.debug(), with_passphrase.auth.debug(), ::testing::PrintToString(with_passphrase),
          ::testing::PrintToString(std::get<SftpCredentials>(written[3].config))}) {
        EXPECT_EQ(shown.find(marker), std::string::npos) << shown;
    }
    // Pins the whole form: texts are quoted, while the port, the policy's name and the placeholder
    // are bare.
    EXPECT_EQ(sftp_password.debug(),
              R"(SftpCredentials { host: "sftp.example.net", port: 22, username: "backup", auth: Password { )"
              R"(password: <redacted> }, remote_root_path: "/srv/backups", host_key_policy: Strict, )"
              R"(known_host_key: "SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s" })");
    // The outer name is the storage type and the inner one the record's own. The quotes inside the
    // path stay escaped, as in JSON.
    EXPECT_EQ(local.debug(),
              R"(LocalFilesystem(LocalFilesystemConfig { root_path: "/mnt/backup disk/\"q\"" }))");
}

// ---- host-key fingerprints, checked against ssh-keygen ----

std::string run(const std::string& command) {
    // Runs the command through the shell and returns what it wrote to standard output; error
    // output is included only if the command redirects it. A pipe that can't be opened gives an
    // empty text, and the exit status is not reported, so callers judge by the output or by the
    // files left behind.
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    // fgets takes at most 511 characters at a time, so a longer line arrives in pieces that the
    // appending joins again.
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
    return out;
}

// Picks a whitespace-separated word, counting from 0: index 1 of "256 SHA256:abc test" is
// "SHA256:abc". Each extraction overwrites the one before it, so only the last one remains.
std::string word(const std::string& line, int index) {
    std::istringstream in(line);
    std::string w;
    for (int i = 0; i <= index; ++i) in >> w;
    return w;
}

TEST(SftpFingerprint, MatchesSshKeygen) {
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal. The path is read from it only after the call.
    char dir_template[] = "/tmp/qm-fingerprint-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::filesystem::path dir = dir_template;
    // The key type also serves as the file name, which keeps the three key pairs apart in one
    // directory.
    for (const char* type : {"ed25519", "rsa", "ecdsa"}) {
        SCOPED_TRACE(type);
        const std::string key = (dir / type).string();
        // Passing the passphrase with -N keeps ssh-keygen from prompting, which would block the
        // test.
        run("ssh-keygen -q -t " + std::string(type) + " -N '' -C test -f " + key + " 2>&1");
        std::ifstream pub(key + ".pub");
        std::string line;
        // A missing or failing ssh-keygen shows up here, because then there is no public key file
        // to read.
        ASSERT_TRUE(std::getline(pub, line));
        // A public key line is the key type, the Base64 key blob and a comment, so word 1 is the
        // blob. Decoded, it is the SSH wire encoding that sftp_fingerprint hashes.
        auto blob = foundation::encoding::base64_decode(word(line, 1));
        ASSERT_TRUE(blob) << blob.error();

        // The listing starts with the key's size in bits, followed by the fingerprint, hence word
        // 1 again.
        const std::string expected = word(run("ssh-keygen -l -E sha256 -f " + key + ".pub"), 1);
        const std::string fingerprint = sftp_fingerprint(*blob);
        EXPECT_EQ(fingerprint, expected);
        // The length doesn't depend on the key type, since the digest is 32 bytes whatever the
        // blob's size: 7 characters of prefix and 43 of Base64.
        EXPECT_EQ(fingerprint.size(), sftp_fingerprint_length);
        EXPECT_TRUE(fingerprint.starts_with("SHA256:"));
        EXPECT_EQ(fingerprint.find('='), std::string::npos);
    }
    std::filesystem::remove_all(dir);
}

// Starts from one known fingerprint and presents near misses that a more forgiving comparison
// might accept.
TEST(SftpFingerprint, ComparedExactly) {
    const std::string known = "SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s";
    EXPECT_TRUE(sftp_fingerprint_matches(known, known));
    std::string other_case = known;
    // Index 8 is the second character after the 7 of "SHA256:", an upper-case N. Base64 is
    // case-sensitive, so the changed letter stands for a different digest.
    other_case[8] = 'n';
    // Besides the changed letter: a space after or before, Base64 padding, a lower-case prefix, no
    // prefix at all, and an empty text. substr(7) is the part after "SHA256:".
    for (const std::string& presented :
         {other_case, known + " ", " " + known, known + "=", std::string("sha256:") + known.substr(7),
          known.substr(7), std::string()}) {
        EXPECT_FALSE(sftp_fingerprint_matches(known, presented)) << presented;
    }
    EXPECT_FALSE(sftp_fingerprint_matches("", known));
}

// ---- storage descriptions ----

const Uuid storage_id = Uuid::parse("7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6").value();
const Uuid user_id = Uuid::parse("d2a1b0c9-8e7f-4a6b-9c5d-4e3f2a1b0c9d").value();
// The sealed settings are opaque to these records, so the tests need only well-formed contents and
// nothing here opens them.
const common::Base64EncryptedData sealed{"AAECAwQFBgcICQoL", "c2VhbGVk",
                                         common::EncryptionAlgorithm::Aes256Gcm};
// The JSON form of `sealed`, used both as expected output and as input; change the two together.
constexpr const char* sealed_text =
    R"({"nonce":"AAECAwQFBgcICQoL","ciphertext":"c2VhbGVk","algorithm":"Aes256Gcm"})";
// Noon UTC on 1 June 2024. The inputs below write this same instant with different offsets.
const foundation::time::Timestamp made = sys_days(2024y / 6 / 1) + 12h;

// Compares exact texts, so the order of the keys is part of what is checked, and enums must appear
// by name and not as numbers.
TEST(StorageRequests, WriteEveryKeyInOrder) {
    EXPECT_EQ(to_json_text(CreateRemoteStorageRequest{"Photos", RemoteStorageType::Sftp, sealed}),
              std::string(R"({"name":"Photos","storage_type":"Sftp","config":)") + sealed_text + "}");
    EXPECT_EQ(to_json_text(GetRemoteStorageRequest{storage_id}),
              R"({"id":"7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6"})");
    EXPECT_EQ(
        to_json_text(UpdateRemoteStorageStatusRequest{storage_id, RemoteStorageStatus::AuthTokenExpired}),
        R"({"id":"7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6","status":"AuthTokenExpired"})");
    EXPECT_EQ(to_json_text(ReauthRemoteStorageRequest{storage_id, sealed}),
              std::string(R"({"id":"7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6","config":)") + sealed_text + "}");
    EXPECT_EQ(to_json_text(CreateRemoteStorageResponse{storage_id}),
              R"({"id":"7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6"})");
    EXPECT_EQ(to_json_text(ReauthRemoteStorageResponse{false}), R"({"success":false})");
    EXPECT_EQ(to_string(RemoteStorageStatus::AuthTokenExpired), "AuthTokenExpired");
}

TEST(GetRemoteStorageResponse, ReadingTable) {
    // Stops right after the `storage_type` key so that each row supplies its value. `entity_tail`
    // leaves both objects open, which lets a row add keys to either one before closing them.
    const std::string entity_head =
        R"({"storage":{"id":"7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6",)"
        R"("user_id":"d2a1b0c9-8e7f-4a6b-9c5d-4e3f2a1b0c9d","name":"Photos","storage_type":)";
    const std::string entity_tail =
        std::string(R"(,"config":)") + sealed_text +
        R"(,"created_at":"2024-06-01T14:00:00+02:00","updated_at":"2024-06-01T12:00:00Z")";
    // Both times are `made`, although created_at is written as 14:00 at +02:00: less two hours,
    // that is 12:00 UTC, the same as updated_at. Timestamps therefore compare as instants,
    // whatever their offset.
    const GetRemoteStorageResponse photos{RemoteStorageEntity{
        storage_id, user_id, "Photos", RemoteStorageType::GoogleDrive, sealed, made, made}};
    // The second row adds an unknown key inside the entity and another beside it, and both are
    // ignored. The row without `entity_tail` leaves out updated_at to show that a time has no
    // default. An empty array counts as a record with too few elements, hence the message about
    // its length.
    expect_reading_table<GetRemoteStorageResponse>({
        {entity_head + R"("GoogleDrive")" + entity_tail + "}}", photos, ""},
        {entity_head + R"("GoogleDrive")" + entity_tail + R"(,"status":"Active"},"etag":1})", photos, ""},
        {entity_head + R"("S3")" + entity_tail + "}}", std::nullopt,
         "unknown variant `S3`, expected one of `Aws`, `GoogleDrive`, `LocalFilesystem`, `Sftp`, `OneDrive`"},
        {entity_head + R"("aws")" + entity_tail + "}}", std::nullopt,
         "unknown variant `aws`, expected one of `Aws`, `GoogleDrive`, `LocalFilesystem`, `Sftp`, "
         "`OneDrive`"},
        {entity_head + R"("Aws","config":)" + sealed_text + R"(,"created_at":"2024-06-01T12:00:00Z"}})",
         std::nullopt, "missing field `updated_at`"},
        {entity_head + R"("Aws","storage_type":"Aws")" + entity_tail + "}}", std::nullopt,
         "duplicate field `storage_type`"},
        {R"({"storage":"x"})", std::nullopt,
         "invalid type: string \"x\", expected struct RemoteStorageEntity"},
        {R"({"storage":null})", std::nullopt, "invalid type: null, expected struct RemoteStorageEntity"},
        {R"([])", std::nullopt, "invalid length 0, expected struct GetRemoteStorageResponse with 1 element"},
    });
}

TEST(ListRemoteStoragesResponse, ReadingTableAndInterfaceForm) {
    // 13:00 at +01:00 is again 12:00 UTC, so the row must read as `cloud`, which uses `made`.
    const std::string row =
        R"({"id":"7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6","name":"Cloud","storage_type":"OneDrive",)"
        R"("status":"AuthTokenExpired","created_at":"2024-06-01T13:00:00+01:00"})";
    const RemoteStorageSummary cloud{storage_id, "Cloud", RemoteStorageType::OneDrive,
                                     RemoteStorageStatus::AuthTokenExpired, made};
    // Equal rows are kept as separate entries, with no merging by id. One bad row fails the whole
    // list, even after a good one, so a caller never gets a partial result.
    expect_reading_table<ListRemoteStoragesResponse>({
        {R"({"list":[]})", ListRemoteStoragesResponse{}, ""},
        {R"({"list":[)" + row + "," + row + "]}", ListRemoteStoragesResponse{{cloud, cloud}}, ""},
        {R"({"storages":[]})", std::nullopt, "missing field `list`"},
        {R"({"list":[{"id":"7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6","name":"Cloud","storage_type":"OneDrive",)"
         R"("status":"Expired","created_at":"2024-06-01T12:00:00Z"}]})",
         std::nullopt, "unknown variant `Expired`, expected `Active` or `AuthTokenExpired`"},
        {R"({"list":[)" + row + R"(,{"id":"7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6"}]})", std::nullopt,
         "missing field `name`"},
        {R"({"list":[1]})", std::nullopt, "invalid type: integer `1`, expected struct RemoteStorageSummary"},
    });
    // An empty list is still written as a key with an empty array; the table above shows that
    // reading fails without it.
    EXPECT_EQ(to_json_text(ListRemoteStoragesResponse{}), R"({"list":[]})");
    // Times are written in UTC with a Z, so the offset a time arrived with is not kept.
    EXPECT_EQ(
        to_json_text(ListRemoteStoragesResponse{{cloud}}),
        R"({"list":[{"id":"7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6","name":"Cloud","storage_type":"OneDrive",)"
        R"("status":"AuthTokenExpired","created_at":"2024-06-01T12:00:00Z"}]})");
}

// Reading succeeds whether the flag is true or false; a refusal by the service is an ordinary
// value here, so callers must look at `success` themselves.
TEST(StorageAnswers, SuccessFlagsAreReadAsTheyCame) {
    EXPECT_EQ(from_json_text<UpdateRemoteStorageStatusResponse>(R"({"success":false})").value(),
              UpdateRemoteStorageStatusResponse{false});
    EXPECT_EQ(from_json_text<ReauthRemoteStorageResponse>(R"({"success":true,"id":1})").value(),
              ReauthRemoteStorageResponse{true});
    // The text "true" is not converted to a boolean.
    EXPECT_EQ(read_error<ReauthRemoteStorageResponse>(R"({"success":"true"})"),
              "invalid type: string \"true\", expected a boolean");
    // The member's default of false does not stand in for a missing field; an answer without the
    // flag is an error.
    EXPECT_EQ(read_error<UpdateRemoteStorageStatusResponse>(R"({})"), "missing field `success`");
    EXPECT_EQ(read_error<CreateRemoteStorageResponse>(R"({"id":null})"),
              "invalid type: null, expected a UUID string");
}

TEST(CreateRemoteStorageRequest, ReadFromAnInterfaceArgument) {
    // Starts from an already parsed nlohmann::json value instead of text. That type keeps object
    // keys sorted, so the order on writing can only come from the record's field list.
    auto reordered = from_json_value<CreateRemoteStorageRequest>(
        nlohmann::json::parse(std::string(R"({"config":)") + sealed_text +
                              R"(,"extra":true,"storage_type":"LocalFilesystem","name":"Disk"})"));
    ASSERT_TRUE(reordered) << reordered.error().message;
    EXPECT_EQ(
        to_json_text(*reordered),
        std::string(R"({"name":"Disk","storage_type":"LocalFilesystem","config":)") + sealed_text + "}");

    auto without_config = from_json_value<CreateRemoteStorageRequest>(
        nlohmann::json::parse(R"({"name":"Disk","storage_type":"LocalFilesystem"})"));
    ASSERT_FALSE(without_config);
    EXPECT_EQ(without_config.error().message, "missing field `config`");

    // An array is read by position, so the 1 lands in `name`; the error is therefore about a text
    // and not about the array. A bare `true`, below, fits neither form and is reported against the
    // record itself.
    auto wrong_type = from_json_value<CreateRemoteStorageRequest>(nlohmann::json::parse("[1]"));
    ASSERT_FALSE(wrong_type);
    EXPECT_EQ(wrong_type.error().message, "invalid type: integer `1`, expected a string");
    EXPECT_EQ(read_error<CreateRemoteStorageRequest>("true"),
              "invalid type: boolean `true`, expected struct CreateRemoteStorageRequest");
}

}  // namespace
}  // namespace api_types::remote_storage

namespace api_types::remote_storage {
namespace {

TEST(RemoteStorageConfig, ReadingErrorsNeverQuoteASecret) {
    // The marker sits where an error message would quote it: a port of the wrong type, an auth
    // given as a text, an unknown member name and an unknown policy. Two values also contain a
    // backtick, the character messages put around names. A redaction ending at the first backtick
    // after the opening one would leave the rest of such a value visible, and the last text even
    // imitates the message's own "expected" part.
    for (
        const char* text : {
            R"({"Sftp":{"host":"h","port":"hunter2","username":"u","auth":{"Password":{"password":"p"}},"root_path":"/","known_host_key":null,"host_key_policy":"Strict"}})",
            R"({"Sftp":{"host":"h","port":22,"username":"u","auth":"hunter2","root_path":"/","known_host_key":null,"host_key_policy":"Strict"}})",
            R"({"hunter2":{}})",
            R"({"Sftp":{"host":"h","port":22,"username":"u","auth":{"Password":{"password":"p"}},"remote_root_path":"/","known_host_key":null,"host_key_policy":"x`hunter2-secret"}})",
            R"({"x`, expected `hunter2":{}})",
        }) {
        // Must go through this reader: from_json_text quotes values in its messages, as the tables
        // above expect.
        auto read = read_remote_storage_config(text);
        ASSERT_FALSE(read.has_value()) << text;
        EXPECT_EQ(read.error().message.find("hunter2"), std::string::npos) << read.error().message;
        // The placeholder shows that the error was about the marked value. A different error, such
        // as a missing field, would contain no marker either and would prove nothing.
        EXPECT_NE(read.error().message.find("<redacted>"), std::string::npos) << read.error().message;
    }
}

}  // namespace
}  // namespace api_types::remote_storage
