/*
 * Pins how a restore turns stored paths into places to write: the base folder, the path below it,
 * the key in a remote storage, and the numbered name that keeps both files. In the tables an empty
 * error text marks a case that must succeed, and a filled one is compared in full, so rewording a
 * refusal breaks them. The user-folder test alone changes shared state, the process environment.
 */
#include "core/applications/restore/restore_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testing/fixtures.hpp"

namespace quillmere_core::applications::restore {
namespace {

namespace fs = std::filesystem;
namespace rj = api_types::restore_job;

std::string error_text(const AppError& e) {
    return e.to_string();
}

// One row of the table. The paths and error texts are std::string because some rows hold a NUL: a
// C string would end "/src/a\0b" at "/src/a", and the row would test another path.
struct FileCase {
    const char* label;
    RestoreTarget target;
    std::string stored;
    std::string source_dir;
    // Expected base and relative path, or the error's display text.
    std::string base;
    std::string relative;
    std::string error;
};

TEST(ResolveFileDestination, TableOfOrdinaryAndHostilePaths) {
    // Passed as the base for every row, but the target decides whether it is used: custom and
    // download rows expect it back, while original rows that succeed expect the source folder or
    // "/".
    const fs::path custom = "/home/a/Restored";
    using std::string_literals::operator""s;
    // Two rules differ by target. A custom restore cuts the source folder off as plain bytes, so
    // "/database/x" under "/data" leaves "base/x"; an original restore compares whole components,
    // finds the file outside and expects "/" with "database/x", since lost letters there would
    // mean a different place. A ".." is refused, not resolved, even in "/src/a/..", which would
    // only lead back to "/src".
    const std::vector<FileCase> cases = {
        {"custom: source folder removed", rj::CustomPath{custom}, "/home/a/Docs/tax/2023.pdf", "/home/a/Docs",
         custom, "tax/2023.pdf", ""},
        {"custom: byte prefix, not a component", rj::CustomPath{custom}, "/database/x", "/data", custom,
         "base/x", ""},
        {"custom: outside the source folder", rj::CustomPath{custom}, "/etc/passwd", "/home/a/Docs", custom,
         "etc/passwd", ""},
        {"custom: backslashes stay inside a name", rj::CustomPath{custom}, "C:\\data\\a.txt", "", custom,
         "C:\\data\\a.txt", ""},
        {"custom: empty and dot segments dropped", rj::CustomPath{custom}, "/src//a/./b.txt", "/src", custom,
         "a/b.txt", ""},
        {"custom: dot-dot climbs out", rj::CustomPath{custom}, "/src/../../etc/cron.d/x", "/src", "", "",
         "Validation error: unsafe restore destination path segment: .."},
        {"custom: dot-dot at the end", rj::CustomPath{custom}, "/src/a/..", "/src", "", "",
         "Validation error: unsafe restore destination path segment: .."},
        {"custom: NUL in a name", rj::CustomPath{custom}, "/src/a\0b"s, "/src", "", "",
         "Validation error: unsafe restore destination path segment: a\0b"s},
        {"custom: the source folder itself", rj::CustomPath{custom}, "/src", "/src", "", "",
         "Validation error: restore destination path must be relative"},
        {"custom: only slashes and dots", rj::CustomPath{custom}, "/src/./", "/src", "", "",
         "Validation error: restore destination path must be relative"},
        {"downloads", rj::DownloadFolder{}, "/home/a/Docs/n.txt", "/home/a/Docs", custom, "n.txt", ""},
        {"original: inside the source folder", rj::OriginalPath{}, "/home/a/Docs/tax/2023.pdf",
         "/home/a/Docs/", "/home/a/Docs", "tax/2023.pdf", ""},
        {"original: prefix by text only is not inside", rj::OriginalPath{}, "/database/x", "/data", "/",
         "database/x", ""},
        {"original: relative stored path", rj::OriginalPath{}, "notes/a.txt", "notes", "", "",
         "Validation error: original file path must be absolute"},
        {"original: dot-dot", rj::OriginalPath{}, "/home/a/Docs/../../../etc/shadow", "/home/a/Docs", "", "",
         "Validation error: unsafe restore destination path segment: .."},
        {"original: the source folder itself", rj::OriginalPath{}, "/home/a/Docs", "/home/a/Docs", "/",
         "home/a/Docs", ""},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.label);
        auto got = resolve_file_destination(custom, c.stored, c.source_dir, c.target);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << error_text(got.error());
            EXPECT_EQ(got->base, fs::path(c.base));
            EXPECT_EQ(got->relative, fs::path(c.relative));
            // Joining an absolute path to a base with the filesystem library drops the base, so an
            // absolute second part would leave the chosen folder.
            EXPECT_FALSE(got->relative.is_absolute());
        } else {
            ASSERT_FALSE(got) << got->full();
            EXPECT_EQ(error_text(got.error()), c.error);
        }
    }
}

TEST(ResolveBaseDestination, FollowsThePlatformAndNeverFallsBackToTmp) {
    const UserDirs full{fs::path("/home/a/Dl"), fs::path("/home/a")};
    const UserDirs home_only{std::nullopt, fs::path("/home/a")};
    const UserDirs none{};
    EXPECT_EQ(resolve_base_destination(rj::DownloadFolder{}, full).value(), fs::path("/home/a/Dl"));
    // As read from a user-dirs file that holds a NUL: the system would open "/home/a" instead.
    for (const UserDirs& hostile : {UserDirs{fs::path(std::string("/home/a\0/Dl", 11)), fs::path("/home/a")},
                                    UserDirs{std::nullopt, fs::path(std::string("/home\0/a", 9))}}) {
        // One row has the NUL in the download entry, the other in home with no entry, so both ways
        // to a download folder are checked. The length 11 is 7 for "/home/a", 1 for the NUL and 3
        // for "/Dl"; without it the string would stop after 7.
        auto refused = resolve_base_destination(rj::DownloadFolder{}, hostile);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(),
                  "Validation error: restore folder must not contain a NUL byte");
    }
    // Without a download entry the folder is "Downloads" below home; with neither, the answer is
    // NotFound rather than a guessed folder.
    EXPECT_EQ(resolve_base_destination(rj::DownloadFolder{}, home_only).value(),
              fs::path("/home/a/Downloads"));
    auto nowhere = resolve_base_destination(rj::DownloadFolder{}, none);
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().kind(), AppError::Kind::NotFound);

    // These targets need no user folders. For an original restore the root is only a starting
    // point, as resolve_file_destination picks the base again for each file.
    EXPECT_EQ(resolve_base_destination(rj::OriginalPath{}, none).value(), fs::path("/"));
    EXPECT_EQ(resolve_base_destination(rj::RemoteStorage{}, none).value(), fs::path("/"));
    EXPECT_EQ(resolve_base_destination(rj::CustomPath{"/mnt/usb/restore"}, none).value(),
              fs::path("/mnt/usb/restore"));
    // "~" is not expanded, so such a folder would land below the working directory: refused.
    for (const char* relative : {"~/restore", "restore", ""}) {
        auto refused = resolve_base_destination(rj::CustomPath{relative}, none);
        ASSERT_FALSE(refused) << relative;
        EXPECT_EQ(refused.error().to_string(), "Validation error: restore folder must be an absolute path");
    }
}

TEST(PlatformUserDirs, ReadsTheXdgDownloadEntry) {
    quillmere_testing::TempDir home;
    fs::create_directories(home.path() / "cfg");
    // The folder is called "Fetched" so that the fallback name "Downloads" cannot pass for it, and
    // the desktop line ahead checks that the entry is chosen by its key. "$HOME" stands literally
    // in the file and has to be replaced on reading.
    const std::string entries =
        "# written by "
        "xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    quillmere_testing::write_file(home.path() / "cfg" / "user-dirs.dirs",
                                  std::vector<std::uint8_t>(entries.begin(), entries.end()));
    const char* old_home = std::getenv("HOME");
    // Copied before setenv, which may invalidate the text that getenv's pointer refers to.
    const std::string saved_home = old_home ? old_home : "";
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "cfg").c_str(), 1);
    // Both reads must come before HOME is put back, or the second would look in the real user's
    // configuration.
    const UserDirs dirs = platform_user_dirs();
    ::unsetenv("XDG_CONFIG_HOME");
    const UserDirs without_entry = platform_user_dirs();
    if (old_home) ::setenv("HOME", saved_home.c_str(), 1);

    EXPECT_EQ(dirs.home, home.path());
    EXPECT_EQ(dirs.download, home.path() / "Fetched");
    EXPECT_EQ(without_entry.download, std::nullopt);  // ~/.config/user-dirs.dirs does not exist there
}

// Remote keys are stricter than local paths. A backslash counts as a separator, so "C:\data\a.txt"
// becomes "C:/data/a.txt" and the ".." in "a\..\b" is found; "." and empty segments are refused
// instead of dropped. For "/src/a//b" the refused segment is empty, so the error text ends right
// after the colon and space.
TEST(RemoteRestoreKey, TableOfKeysAndRefusals) {
    const auto user = foundation::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b").value();
    const std::string prefix = "quillmere-restored/0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b/";
    using std::string_literals::operator""s;
    struct Case {
        std::string stored, source, key, error;
    };
    const std::vector<Case> cases = {
        {"/home/a/Docs/tax/2023.pdf", "/home/a/Docs", prefix + "tax/2023.pdf", ""},
        {"C:\\data\\a.txt", "", prefix + "C:/data/a.txt", ""},
        {"/database/x", "/data", prefix + "base/x", ""},
        {"/src", "/src", "", "Validation error: restore destination path must be relative"},
        {"/src/a//b", "/src", "", "Validation error: unsafe restore destination path segment: "},
        {"/src/a/", "/src", "", "Validation error: unsafe restore destination path segment: "},
        {"/src/a/../../b", "/src", "", "Validation error: unsafe restore destination path segment: .."},
        {"/src/./b", "/src", "", "Validation error: unsafe restore destination path segment: ."},
        {"/src/a\\..\\b", "/src", "", "Validation error: unsafe restore destination path segment: .."},
        {"/src/a\0b"s, "/src", "", "Validation error: unsafe restore destination path segment: a\0b"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        auto key = remote_restore_key(user, c.stored, c.source);
        if (c.error.empty()) {
            ASSERT_TRUE(key) << key.error().to_string();
            EXPECT_EQ(key->as_str(), c.key);
        } else {
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error().to_string(), c.error);
        }
    }
}

// Both rules put the number before the last dot of the last name but differ on a leading dot: the
// remote one takes it as the start of an extension with an empty stem, giving "u/ (2).env", while
// the local one keeps ".bashrc" whole and appends.
TEST(KeepBothNames, RemoteAndLocalSplitRules) {
    EXPECT_EQ(with_keep_both_suffix("quillmere-restored/u/a/report.pdf", 3),
              "quillmere-restored/u/a/report (3).pdf");
    EXPECT_EQ(with_keep_both_suffix("quillmere-restored/u/Makefile", 1), "quillmere-restored/u/Makefile (1)");
    EXPECT_EQ(with_keep_both_suffix("x.", 1), "x (1).");
    EXPECT_EQ(with_keep_both_suffix("u/.env", 2), "u/ (2).env");
    // The leading slash is lost, and just the last extension is split off, so ".tar" stays with
    // the stem.
    EXPECT_EQ(with_keep_both_suffix("/a.tar.gz", 1), "a.tar (1).gz");

    EXPECT_EQ(keep_both_local_name("report.final.pdf", "2"), "report.final (2).pdf");
    EXPECT_EQ(keep_both_local_name(".bashrc", "1"), ".bashrc (1)");
    EXPECT_EQ(keep_both_local_name("notes", "1"), "notes (1)");
    EXPECT_EQ(keep_both_local_name("memo.", "1"), "memo (1).");
}

}  // namespace
}  // namespace quillmere_core::applications::restore
