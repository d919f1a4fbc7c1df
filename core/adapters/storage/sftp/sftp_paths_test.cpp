/*
 * Pins down the path, settings, key, suffix and failure-mapping rules, mostly through tables of
 * inputs with the exact message or kind expected. Settings tests start from one valid record and
 * break chosen fields, so that the resulting message shows which check ran first. The suffix test
 * first uses the regular random source and then a scripted one, which makes the output
 * predictable. Other tests cover the adaptor's creation and the text that describes its settings.
 */
#include "core/adapters/storage/sftp/sftp_paths.hpp"

#include <gtest/gtest.h>

#include <set>

#include "foundation/random/random.hpp"

namespace quillmere_core::adapters::storage::sftp {
namespace {

// Passes every settings check as it stands, so a test that changes a field knows the failure comes
// from that change.
SftpSettings valid_settings() {
    SftpSettings settings;
    settings.host = "backup.example";
    settings.port = 22;
    settings.username = "alice";
    settings.auth = SftpPasswordAuth{"pw"};
    settings.remote_root_path = "/backups";
    return settings;
}

// Covers trimming and slash removal together: "  /backups/ " loses its blanks first, and only then
// is the slash at the end. The doubled slash inside "/a//b/" must survive.
TEST(SftpRootPath, Normalises) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"  /backups/ ", "/backups"},
        {"/", "/"},
        {"//", "/"},
        {"/a//b/", "/a//b"},
        {"\t/data/\n", "/data"},
        {"\u00a0/data\u3000", "/data"},  // Unicode white space is trimmed too
        {"\u2003/x\u202f", "/x"},
        {"/caf\u00e9", "/caf\u00e9"},  // a non-space multibyte character stays
    };
    for (const Case& c : cases) {
        auto root = normalize_root_path(c.in);
        // ASSERT rather than EXPECT, because the next line dereferences the result and needs a
        // value there.
        ASSERT_TRUE(root) << c.in;
        EXPECT_EQ(*root, c.out) << c.in;
    }
}

// A folder of blanks counts as missing, not as relative, because the empty test runs after
// trimming and before the slash test.
TEST(SftpRootPath, Refuses) {
    struct Case {
        std::string in;
        std::string message;
    };
    const Case cases[] = {
        {"", "SFTP remote folder is required"},
        {"   ", "SFTP remote folder is required"},
        {"backups", "SFTP remote folder must start with /"},
        {" backups/", "SFTP remote folder must start with /"},
    };
    for (const Case& c : cases) {
        auto root = normalize_root_path(c.in);
        ASSERT_FALSE(root) << c.in;
        EXPECT_EQ(root.error().kind(), AppError::Kind::Validation);
        EXPECT_EQ(root.error().message(), c.message);
        // These errors come from the check itself, with no underlying client failure to attach as
        // a source.
        EXPECT_FALSE(root.error().source());
    }
}

// Cases named "x before y" break two fields at once, and the expected message belongs to the check
// that must run first. The port cases take both ends of the range, 1 and 65535, and the refused 0.
TEST(SftpSettingsCheck, OrderAndMessages) {
    struct Case {
        const char* name;
        std::function<void(SftpSettings&)> change;
        const char* message;  // nullptr: passes
    };
    const Case cases[] = {
        {"valid", [](SftpSettings&) {}, nullptr},
        {"blank host", [](SftpSettings& s) { s.host = "  "; }, "SFTP server is required"},
        {"host before port",
         [](SftpSettings& s) {
             s.host = "";
             s.port = 0;
         },
         "SFTP server is required"},
        {"port 0", [](SftpSettings& s) { s.port = 0; }, "SFTP port must be between 1 and 65535"},
        {"port 1", [](SftpSettings& s) { s.port = 1; }, nullptr},
        {"port 65535", [](SftpSettings& s) { s.port = 65535; }, nullptr},
        {"port before user",
         [](SftpSettings& s) {
             s.port = 0;
             s.username = "";
         },
         "SFTP port must be between 1 and 65535"},
        {"blank user", [](SftpSettings& s) { s.username = "\t"; }, "SFTP username is required"},
        {"user before folder",
         [](SftpSettings& s) {
             s.username = "";
             s.remote_root_path = "x";
         },
         "SFTP username is required"},
        {"relative folder", [](SftpSettings& s) { s.remote_root_path = "x"; },
         "SFTP remote folder must start with /"},
        {"folder before password",
         [](SftpSettings& s) {
             s.remote_root_path = "";
             s.auth = SftpPasswordAuth{""};
         },
         "SFTP remote folder is required"},
        {"empty password", [](SftpSettings& s) { s.auth = SftpPasswordAuth{""}; },
         "SFTP password is required"},
        {"password of one blank", [](SftpSettings& s) { s.auth = SftpPasswordAuth{" "}; }, nullptr},
        {"blank key",
         [](SftpSettings& s) {
             // Line breaks and blanks alone count as no key, since the key text is trimmed before
             // the empty test.
             s.auth = SftpPrivateKeyAuth{" \n\r\n ", std::nullopt};
         },
         "SFTP private key is required"},
        {"key with empty passphrase",
         [](SftpSettings& s) {
             // Any non-blank text passes as a key and an empty passphrase is accepted: the
             // settings check neither parses the key nor looks at the passphrase.
             s.auth = SftpPrivateKeyAuth{"KEY", std::string()};
         },
         nullptr},
        {"host key fields unchecked", [](SftpSettings& s) { s.known_host_key = ""; }, nullptr},
    };
    for (const Case& c : cases) {
        // A fresh record for each case, so one case's change cannot affect the next.
        SftpSettings settings = valid_settings();
        c.change(settings);
        auto checked = validate_sftp_config(settings);
        if (c.message == nullptr) {
            // The streamed error is evaluated only if the expectation fails, so it is never read
            // from a successful result.
            EXPECT_TRUE(checked) << c.name << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error().kind(), AppError::Kind::Validation) << c.name;
            EXPECT_EQ(checked.error().message(), c.message) << c.name;
        }
    }
}

// Creation is expected to look at the folder before the server, the reverse of
// validate_sftp_config, which reports the server first. The steps repair one field at a time, so
// the message moves from missing folder to relative folder to missing server, until creation
// succeeds.
TEST(SftpAdaptorCreate, FolderIsCheckedFirstAndNormalised) {
    SftpSettings settings = valid_settings();
    settings.host = "";
    settings.remote_root_path = "";
    auto adaptor = SftpStorageAdaptor::create(settings);
    ASSERT_FALSE(adaptor);
    EXPECT_EQ(adaptor.error().message(), "SFTP remote folder is required");

    settings.remote_root_path = "data";  // an empty host and a relative folder: the folder wins
    EXPECT_EQ(SftpStorageAdaptor::create(settings).error().message(), "SFTP remote folder must start with /");

    // The folder is now acceptable despite its blank and trailing slash, so the empty host, still
    // unset from above, is what gets reported.
    settings.remote_root_path = " /data/";
    EXPECT_EQ(SftpStorageAdaptor::create(settings).error().message(), "SFTP server is required");

    settings.host = "h";
    auto made = SftpStorageAdaptor::create(settings);
    ASSERT_TRUE(made);
    // The adaptor works with the normalized root, while its settings keep the text that was
    // entered.
    EXPECT_EQ(made->root(), "/data");
    EXPECT_EQ(made->settings().remote_root_path, " /data/");  // the record is kept as given
}

// Empty and "." segments are accepted, as are names that merely begin with dots. For the temporary
// shape, a 17-character suffix shifts the window so that the marker no longer lines up, a hyphen
// fails the letter-or-digit test, and a bare marker plus 16 characters is exactly 37 long, one
// short of the minimum.
TEST(SftpObjectKey, Validation) {
    for (const char* key :
         {"a//b", "./x", "a/./b", "a/", "...x", "u/0123abcd", ".../x", "..a",
          // not an upload's temporary shape: suffix too short, too long, or not alphanumeric
          "u/h.quillmere-uploading-AAAABBBBCCCCDDD", "u/h.quillmere-uploading-AAAABBBBCCCCDDDDE",
          "u/h.quillmere-uploading-AAAABBBBCCCC-DDD", "u/.quillmere-uploading-",
          ".quillmere-uploading-AAAABBBBCCCCDDDD"}) {
        EXPECT_TRUE(validate_object_key(key)) << key;
    }
    struct Case {
        // A std::string, since a C string would end at the NUL: the first such key would shrink to
        // "a" and be valid. The explicit lengths 12 and 4 count the NUL.
        std::string key;
        const char* message;
    };
    // Several keys break more than one rule, so the messages also fix the order: a backslash is
    // reported before "..", and a NUL before the traversal behind it. The last key shows that
    // folder segments are checked for the temporary shape, not just the final name.
    const Case refused[] = {
        {"", "SFTP object key is required"},
        {"..", "SFTP object key must not contain path traversal"},
        {"../x", "SFTP object key must not contain path traversal"},
        {"a/../b", "SFTP object key must not contain path traversal"},
        {"x/..", "SFTP object key must not contain path traversal"},
        {"/a", "SFTP object key must be relative"},
        {"\\a", "SFTP object key must be relative"},
        {"a\\b", "SFTP object key must be relative"},
        {"a\\..\\b", "SFTP object key must be relative"},
        {std::string("a\0/../../etc", 12), "SFTP object key must not contain NUL"},
        {std::string("u/h\0", 4), "SFTP object key must not contain NUL"},
        {"u/h.quillmere-uploading-AAAABBBBCCCCDDDD",
         "SFTP object key must not be an upload's temporary name"},
        {"u.quillmere-uploading-0123456789abcdef/h",
         "SFTP object key must not be an upload's temporary name"},
    };
    for (const Case& c : refused) {
        auto checked = validate_object_key(c.key);
        ASSERT_FALSE(checked) << c.key;
        EXPECT_EQ(checked.error().kind(), AppError::Kind::Validation);
        EXPECT_EQ(checked.error().message(), c.message) << c.key;
    }
}

// Slashes at the seam collapse to one whichever side they come from. For parents, "/a" yields the
// root, while the root itself, a bare name and an empty path yield nothing, which gives a walk up
// the tree its end.
TEST(SftpRemotePath, JoinAndParent) {
    EXPECT_EQ(join_remote_path("/", "u/h"), "/u/h");
    EXPECT_EQ(join_remote_path("/data/", "/u/h"), "/data/u/h");
    EXPECT_EQ(join_remote_path("/data", "u/h"), "/data/u/h");
    EXPECT_EQ(join_remote_path("/data", "//u"), "/data/u");

    EXPECT_EQ(parent_remote_path("/a/b"), "/a");
    EXPECT_EQ(parent_remote_path("/a/b/"), "/a");
    EXPECT_EQ(parent_remote_path("/a"), "/");
    EXPECT_EQ(parent_remote_path("a//b"), "a/");
    EXPECT_EQ(parent_remote_path("/"), std::nullopt);
    EXPECT_EQ(parent_remote_path("a"), std::nullopt);
    EXPECT_EQ(parent_remote_path(""), std::nullopt);
}

// Checks shape and variety first, then the exact mapping from bytes to characters, including the
// rejected draws.
TEST(SftpRandomSuffix, AlphabetLengthAndRejection) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto suffix = random_suffix();
        ASSERT_TRUE(suffix);
        ASSERT_EQ(suffix->size(), 16u);
        for (char c : *suffix) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << *suffix;
        seen.insert(*suffix);
    }
    // With 62 to the power 16 possible suffixes, a repeat among 20 points to a broken source, not
    // to chance.
    EXPECT_EQ(seen.size(), 20u);

    // Draws whose top six bits are 62 or 63 are thrown away; 0 maps to 'A', 61 to '9', 26 to 'a'.
    std::vector<std::uint8_t> script = {0xff, 0, 0,    0, 0xf8, 0, 0,    0, 0x00, 0,
                                        0,    0, 0xf4, 0, 0,    0, 0x68, 0, 0,    0};
    // Both this index and the script are captured by reference below, so they are declared before
    // the source and outlive it.
    std::size_t at = 0;
    foundation::random::ScopedSource source(
        [&](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
            // Each draw takes four bytes. Once the script runs out, the first byte 0x04 has top
            // six bits equal to 1, hence 'B'.
            for (auto& b : out) b = at < script.size() ? script[at++] : 0x04;  // then 'B'
            return {};
        });
    auto suffix = random_suffix();
    ASSERT_TRUE(suffix);
    // The five scripted draws yield 63 and 62, both rejected, then 0, 61 and 26 for "A9a"; the
    // other 13 characters come from the filler bytes.
    EXPECT_EQ(*suffix, "A9aBBBBBBBBBBBBB");
}

// No case carries a status code, which shows that the text alone decides the kind. Upper and mixed
// case must match too, and a text with no known phrase ends as a network error.
TEST(SftpFailureMapping, KindsFollowTheText) {
    struct Case {
        std::string text;
        AppError::Kind kind;
    };
    const Case cases[] = {
        {"No such file: No such file", AppError::Kind::NotFound},
        {"Permission denied: Permission denied", AppError::Kind::PermissionDenied},
        {"Permission denied: path not found", AppError::Kind::NotFound},  // not-found wins
        {"Failure: Failure", AppError::Kind::Network},
        {"Timeout", AppError::Kind::Network},
        {"I/O: ACCESS DENIED by policy", AppError::Kind::PermissionDenied},
        {"Failure: directory does not exist", AppError::Kind::NotFound},
        {"Failure: No Such Path", AppError::Kind::NotFound},
    };
    for (const Case& c : cases) {
        const AppError error =
            map_sftp_error(SftpFailure{c.text, std::nullopt}, "failed to start SFTP session");
        EXPECT_EQ(error.kind(), c.kind) << c.text;
        EXPECT_EQ(error.message(), "failed to start SFTP session: " + c.text);
        ASSERT_TRUE(error.source());
        // The source keeps the client's text without the context that the message puts in front.
        EXPECT_EQ(error.source()->text, c.text);
    }
    EXPECT_EQ(map_sftp_error(SftpFailure{"Timeout", std::nullopt}, "failed to check SFTP object").to_string(),
              "Network error: failed to check SFTP object: Timeout");
    // Status 4 is the same in these three lines, yet the answers differ: a server's generic
    // "Failure" counts as already existing only if its message says so.
    EXPECT_TRUE(is_already_exists_error(SftpFailure{"Failure: File exists", 4u}));
    EXPECT_TRUE(is_already_exists_error(SftpFailure{"Failure: directory ALREADY EXISTS", 4u}));
    EXPECT_FALSE(is_already_exists_error(SftpFailure{"Failure: Failure", 4u}));
    EXPECT_EQ(sftp_status_name(2), "No such file");
    EXPECT_EQ(sftp_status_name(8), "Operation unsupported");
    // libssh's own code for a mkdir that met an existing directory must read as "already exists".
    EXPECT_TRUE(is_already_exists_error(SftpFailure{std::string(sftp_status_name(11)) + ": Failure", 11u}));
}

// Searches for fragments, so that even part of a password, key or passphrase in the description
// fails the test.
TEST(SftpSettingsDescribe, HasNoSecrets) {
    SftpSettings settings = valid_settings();
    settings.auth = SftpPasswordAuth{"hunter2-secret"};
    EXPECT_EQ(describe(settings).find("hunter2"), std::string::npos);
    settings.auth = SftpPrivateKeyAuth{"-----BEGIN KEYDATA-----", std::string("pass-secret")};
    const std::string text = describe(settings);
    EXPECT_EQ(text.find("KEYDATA"), std::string::npos);
    EXPECT_EQ(text.find("pass-secret"), std::string::npos);
    // The host must still appear; without this, an empty description would pass the checks above.
    EXPECT_NE(text.find("backup.example"), std::string::npos);
}

}  // namespace
}  // namespace quillmere_core::adapters::storage::sftp
