/*
 * Runs sync_filesystem_to_index against a real temporary folder and a real SQLite index, then
 * checks the returned counts, the stored rows and the log records. Each test writes files below
 * src_, scans, changes the disk or the options, and in most cases scans again. The scan goes
 * through counting_, which forwards to index_ and can refuse writes, while the checks read index_
 * directly. Rows hold full paths, so expected values are built with at(). Counters add up over a
 * test, so a test that counts one scan resets them first.
 */
#include "core/applications/backup/filesystem_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/adapters/sqlite_local_index.hpp"
#include "core/domain/metadata_crypto.hpp"
#include "foundation/log/log.hpp"
#include "testing/crypto_fixtures.hpp"
#include "testing/fixtures.hpp"

namespace quillmere_core::applications::backup {
namespace {

namespace stdfs = std::filesystem;
using adapters::SqliteLocalIndex;
using foundation::Uuid;
using model::LocalIndexEntry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const Uuid kConfig = *Uuid::parse("0b5e3f6c-1d2a-4c8e-9f00-7a6b5c4d3e2f");
const Uuid kRemote = *Uuid::parse("01890a5d-ac96-774b-bcce-b302099a8057");

// The span has a fixed extent of 32, so the buffer asked for must be at least that long; a shorter
// one would be read past its end.
foundation::SecretArray<32> key_from(std::uint8_t first) {
    const auto bytes = testing_support::counting(32, first);
    return foundation::SecretArray<32>(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

// The real SQLite index, with call counts and a switch to make one operation fail.
class CountingIndex final : public ports::LocalIndexPort {
  public:
    // Holds a reference and owns nothing, so the wrapped index must outlive this object.
    explicit CountingIndex(SqliteLocalIndex& real) : real_(real) {}

    // Raised on entry, before the call is forwarded, so a call that fails is counted too.
    int lookups = 0, upserts = 0, removals = 0;
    bool fail_upsert = false;

    Result<std::optional<LocalIndexEntry>> get_by_path(const Uuid& id, std::string_view path) override {
        ++lookups;
        return real_.get_by_path(id, path);
    }
    Result<void> upsert_file(const LocalIndexEntry& entry) override {
        ++upserts;
        // Returns before the real index is touched: the attempt shows in upserts, but no row is
        // written or changed.
        if (fail_upsert) return fail(AppError::internal("SQLite error: disk I/O error"));
        return real_.upsert_file(entry);
    }
    // Forwarded without a count, like the other calls that have no counter above, so a use of it
    // does not show in the zero checks.
    Result<std::vector<LocalIndexEntry>> list_by_prefix(const Uuid& id, std::string_view prefix) override {
        return real_.list_by_prefix(id, prefix);
    }
    Result<void> mark_backed_up(const Uuid& id, std::string_view path, std::int32_t version,
                                const Uuid& remote) override {
        return real_.mark_backed_up(id, path, version, remote);
    }
    Result<std::uint64_t> remove_missing(const Uuid& id, std::string_view prefix,
                                         std::span<const std::string> seen) override {
        ++removals;
        return real_.remove_missing(id, prefix, seen);
    }
    Result<std::vector<LocalIndexEntry>> find_cleanup_candidates(
        const Uuid& id, foundation::time::Timestamp before) override {
        return real_.find_cleanup_candidates(id, before);
    }

  private:
    SqliteLocalIndex& real_;
};

class ScanTest : public ::testing::Test {
  protected:
    // The database lies in state/, beside src_ and not in it, so a scan does not meet its own
    // index file. The source folder is made in the body, once the members exist.
    ScanTest()
        : index_(SqliteLocalIndex::open(tmp_ / "state/local_index.db").value()),
          counting_(index_),
          keys_{key_from(0), key_from(32), key_from(64)} {
        stdfs::create_directories(src_);
    }

    // Makes the parent folders as needed and replaces the content if the file exists. The stream
    // is a temporary that closes at the end of its statement, so size and time are settled when
    // this returns and a later set_mtime is not overwritten.
    stdfs::path write(const std::string& rel, const std::string& content = "data") {
        stdfs::create_directories((src_ / rel).parent_path());
        std::ofstream(src_ / rel, std::ios::binary) << content;
        return src_ / rel;
    }
    // Sets access and modification time alike, to the nanosecond. ASSERT_EQ leaves this helper
    // only; the test goes on, with the failure recorded.
    void set_mtime(const std::string& rel, std::int64_t sec, long nsec) {
        const timespec times[2] = {{sec, nsec}, {sec, nsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (src_ / rel).c_str(), times, 0), 0);
    }
    // Hands back the raw result, for tests that expect a failure. Links are followed unless the
    // caller passes other options.
    Result<FilesystemScanResult> scan(ScanOptions options = {.exclusions = {}, .follow_links = true}) {
        return sync_filesystem_to_index(counting_, keys_, kConfig, src_, options);
    }
    // For scans that must succeed. A failure is recorded with its error text and an empty result
    // is returned, so the caller's later checks still run without reading a missing value.
    FilesystemScanResult scan_ok(ScanOptions options = {.exclusions = {}, .follow_links = true}) {
        auto r = scan(std::move(options));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        return r ? std::move(*r) : FilesystemScanResult{};
    }
    // Reads index_ rather than counting_, so a check does not disturb the counters. The empty
    // prefix is meant to take in every row of kConfig.
    std::map<std::string, LocalIndexEntry> indexed() {
        std::map<std::string, LocalIndexEntry> out;
        auto rows = index_.list_by_prefix(kConfig, "");
        EXPECT_TRUE(rows.has_value());
        if (rows)
            for (auto& e : *rows) out.emplace(e.path, e);
        return out;
    }
    // The paths come out of a map and so are sorted, which lets tests with one expected path or
    // several compare without depending on the order of rows in the database.
    std::vector<std::string> indexed_paths() {
        std::vector<std::string> out;
        for (auto& [path, e] : indexed()) out.push_back(path);
        return out;
    }
    std::string at(const std::string& rel) const { return (src_ / rel).string(); }

    // Declaration order matters, since members are built in this order: src_ and index_ need tmp_,
    // and counting_ needs index_. Destruction runs the other way, so the database object goes
    // before its folder does.
    quillmere_testing::TempDir tmp_;
    stdfs::path src_ = tmp_ / "src";
    SqliteLocalIndex index_;
    CountingIndex counting_;
    domain::DerivedKeys keys_;
};

TEST_F(ScanTest, NewFilesAreSealedAndUnchangedOnesCostOneLookupAndNoWrite) {
    auto capture = foundation::log::install_capture();
    write("a.txt", "hello");
    write("sub/deep/b.bin", "0123456789");
    // A time with nanoseconds that are not round shows whether the index keeps the full precision.
    set_mtime("a.txt", 1'700'000'000, 123'456'789);

    const auto first = scan_ok();
    EXPECT_EQ(first.new_files, 2u);
    EXPECT_EQ(first.modified + first.unchanged + first.removed, 0u);
    EXPECT_THAT(first.errors, IsEmpty());

    auto rows = indexed();
    ASSERT_EQ(rows.size(), 2u);
    const auto& a = rows.at(at("a.txt"));
    EXPECT_EQ(a.size, 5);
    // Seconds and nanoseconds joined in one count: 1'700'000'000 times 10^9, plus 123'456'789.
    EXPECT_EQ(a.mtime.time_since_epoch().count(), 1'700'000'000'123'456'789);
    EXPECT_FALSE(a.content_hash || a.remote_file_id || a.last_backed_up_version || a.synced_at);
    // The seal opens to the full path and the blind index is that of the path.
    domain::metadata_crypto::EncryptedMetadata sealed{a.encrypted_name, a.encrypted_name_nonce, {}};
    EXPECT_EQ(domain::metadata_crypto::decrypt_file_path(sealed, keys_.metadata_key.bytes()).value(),
              at("a.txt"));
    // The blind index depends only on path and key, so it can be computed again and compared byte
    // for byte; the seal has a nonce of its own and has to be opened instead.
    const auto blind = domain::metadata_crypto::compute_blind_index(testing_support::bytes_of(at("a.txt")),
                                                                    keys_.index_key.bytes());
    EXPECT_EQ(a.blind_index, std::vector<std::uint8_t>(blind.begin(), blind.end()));

    // From here the counters belong to the second scan alone: two files must give two lookups and
    // no upsert.
    counting_.lookups = counting_.upserts = 0;
    const auto again = scan_ok();
    EXPECT_EQ(again.unchanged, 2u);
    EXPECT_EQ(again.new_files + again.modified + again.removed, 0u);
    EXPECT_EQ(counting_.lookups, 2);
    EXPECT_EQ(counting_.upserts, 0);
    EXPECT_EQ(indexed(), rows);  // not even a fresh seal

    const auto done = capture->with_message("Filesystem scan completed");
    // The capture has run since the start, so it holds one completion record for each scan; index
    // 1 is the second.
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[1].field("unchanged"), "2");
    EXPECT_EQ(done[1].field("errors"), "0");
    EXPECT_EQ(done[1].target, kFilesystemScanTarget);
    EXPECT_TRUE(capture->with_message("Removed missing files from index").empty());
}

TEST_F(ScanTest, ChangesToSizeOrMtimeMarkModifiedKeepTheRemoteIdAndClearSyncedTime) {
    write("size.txt", "one");
    write("time.txt", "same");
    write("content.txt", "abcd");
    // All three start from the same known time, so the second scan sees only the differences made
    // below.
    for (const auto* f : {"size.txt", "time.txt", "content.txt"}) set_mtime(f, 1'600'000'000, 500);
    scan_ok();
    // Goes straight to index_ and gives each row a version and a remote id, so the test can tell
    // what a later change keeps.
    for (const auto* f : {"size.txt", "time.txt", "content.txt"})
        ASSERT_TRUE(index_.mark_backed_up(kConfig, at(f), 3, kRemote));
    const auto before = indexed();

    write("size.txt", "one more");
    // The content grew from 3 to 8 bytes; putting the time back leaves size as the only
    // difference.
    set_mtime("size.txt", 1'600'000'000, 500);
    set_mtime("time.txt", 1'600'000'000, 501);  // one nanosecond later
    write("content.txt", "wxyz");               // same size, time put back: not seen as a change
    set_mtime("content.txt", 1'600'000'000, 500);

    counting_.upserts = 0;
    const auto r = scan_ok();
    EXPECT_EQ(r.modified, 2u);
    EXPECT_EQ(r.unchanged, 1u);
    EXPECT_EQ(counting_.upserts, 2);

    const auto after = indexed();
    for (const auto* f : {"size.txt", "time.txt"}) {
        const auto& e = after.at(at(f));
        EXPECT_EQ(e.remote_file_id, kRemote) << f;
        EXPECT_EQ(e.last_backed_up_version, 3) << f;
        EXPECT_FALSE(e.synced_at) << f;
        // A new nonce proves the row was sealed again, while an equal blind index shows that the
        // row can still be found by the same path.
        EXPECT_NE(e.encrypted_name_nonce, before.at(at(f)).encrypted_name_nonce) << "sealed afresh: " << f;
        EXPECT_EQ(e.blind_index, before.at(at(f)).blind_index) << f;
    }
    EXPECT_EQ(after.at(at("size.txt")).size, 8);
    // The stored count ends in the nanoseconds: 500 before the change, 501 after it.
    EXPECT_EQ(after.at(at("time.txt")).mtime.time_since_epoch().count() % 1000, 501);
    // Compares the whole row, so the version and remote id recorded above must also have survived.
    EXPECT_EQ(after.at(at("content.txt")), before.at(at("content.txt")));
}

TEST_F(ScanTest, VanishedFilesAndNewlyExcludedOnesAreRemoved) {
    auto capture = foundation::log::install_capture();
    write("keep.txt");
    write("gone.txt");
    write("later.log");
    EXPECT_EQ(scan_ok().new_files, 3u);

    stdfs::remove(src_ / "gone.txt");
    // Two different causes in one scan: gone.txt has left the disk, while later.log is still there
    // but now matches a rule. Both rows must go, so removed is 2, yet only later.log counts as
    // excluded.
    const auto r = scan_ok({.exclusions = {BackupExclusionEntry::glob("*.log")}, .follow_links = true});
    EXPECT_EQ(r.removed, 2u);
    EXPECT_EQ(r.excluded_files, 1u);
    EXPECT_THAT(indexed_paths(), ElementsAre(at("keep.txt")));
    const auto removed = capture->with_message("Removed missing files from index");
    // The first scan removed nothing and logged nothing; the second writes one record with the
    // total, not one for each file.
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].field("removed"), "2");
}

TEST_F(ScanTest, ExcludedFoldersArePrunedAndCountedOnce) {
    write("app/node_modules/lib/index.js");
    write("app/node_modules/lib/deeper/x.js");
    write("node_modules/top.js");
    write("app/src/main.js");
    write("a/secret");         // a file named secret
    write("b/secret/inner");   // a folder named secret
    write("tmp");              // a file named tmp is not excluded by the preset
    write("cache/tmp/t.bin");  // a folder named tmp is
    write("Downloads/A.ZIP");  // case-sensitive
    // Needs a filesystem that tells A.ZIP from a.zip; on one that does not, both writes reach the
    // same file and the counts below fail.
    write("Downloads/a.zip");

    // Ten files are written. Three are indexed, two are excluded by themselves, and the other five
    // lie in excluded folders: they are never reached and appear in no file count.
    const auto r =
        scan_ok({.exclusions = {BackupExclusionEntry::preset(BackupExclusionPreset::DeveloperDependencies),
                                BackupExclusionEntry::preset(BackupExclusionPreset::TemporaryAndCache),
                                BackupExclusionEntry::preset(BackupExclusionPreset::InstallersAndArchives),
                                BackupExclusionEntry::custom(
                                    {"r", true, BackupExclusionRuleKind::FileOrFolderName, "secret"})},
                 .follow_links = true});
    EXPECT_EQ(r.excluded_dirs, 4u);   // two node_modules, b/secret, cache/tmp
    EXPECT_EQ(r.excluded_files, 2u);  // a/secret, Downloads/a.zip
    EXPECT_THAT(indexed_paths(),
                UnorderedElementsAre(at("app/src/main.js"), at("tmp"), at("Downloads/A.ZIP")));
    EXPECT_EQ(r.new_files, 3u);
}

TEST_F(ScanTest, ABadPatternFailsBeforeAnythingIsReadOrWritten) {
    write("x.txt");
    scan_ok();
    counting_.lookups = counting_.upserts = counting_.removals = 0;
    // With the file gone, a scan that got as far as its clean-up would drop the row, so the row
    // found at the end shows that it stopped earlier.
    stdfs::remove(src_ / "x.txt");

    // A valid rule comes first, to show that one bad pattern refuses the whole list and is not
    // just skipped.
    const auto r = scan({.exclusions = {BackupExclusionEntry::preset(BackupExclusionPreset::OsMetadata),
                                        BackupExclusionEntry::glob("[")},
                         .follow_links = true});
    ASSERT_FALSE(r);
    // The text after the colon is what Glob::parse reports for a lone opening bracket.
    EXPECT_EQ(r.error().message(),
              "Invalid exclusion glob pattern `[`: unclosed character class; missing ']'");
    EXPECT_EQ(counting_.lookups + counting_.upserts + counting_.removals, 0);
    EXPECT_THAT(indexed_paths(), ElementsAre(at("x.txt")));
}

// A source folder that cannot be seen fails the scan and leaves the index as it was; removing every
// entry would make the next backup treat an unplugged disk as a deleted folder.
TEST_F(ScanTest, MissingOrNonFolderSourceFailsAndKeepsTheIndex) {
    write("x.txt");
    scan_ok();
    stdfs::remove_all(src_);

    auto missing = scan();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppError::Kind::Internal);
    EXPECT_THAT(missing.error().message(), HasSubstr("Cannot read source folder"));
    EXPECT_THAT(missing.error().message(), HasSubstr(src_.string()));

    // The folder was removed above, so its path is free and this creates a plain file there.
    std::ofstream(src_) << "now a file";
    auto not_folder = scan();
    ASSERT_FALSE(not_folder);
    EXPECT_THAT(not_folder.error().message(), HasSubstr("is not a folder"));

    EXPECT_EQ(counting_.removals, 1);  // only the first, successful scan
    EXPECT_THAT(indexed_paths(), ElementsAre(at("x.txt")));
}

TEST_F(ScanTest, LinksAreFollowedLoopsAndBrokenLinksAreWalkErrors) {
    write("real/f.txt", "12345");
    // Relative link targets are resolved from the folder that holds the link, so this one means
    // src_/real/f.txt, and the ".." below, placed in real, means src_.
    stdfs::create_symlink("real/f.txt", src_ / "file-link");
    stdfs::create_symlink("real", src_ / "dir-link");
    stdfs::create_symlink("..", src_ / "real/up");  // back to the source folder
    stdfs::create_symlink("nowhere", src_ / "broken");

    const auto r = scan_ok();
    // The one real file is indexed three times, once under each path that leads to it, and not
    // under its resolved path.
    EXPECT_THAT(indexed_paths(),
                UnorderedElementsAre(at("real/f.txt"), at("file-link"), at("dir-link/f.txt")));
    EXPECT_EQ(indexed().at(at("file-link")).size, 5);  // the target's size

    std::vector<std::string> paths;
    for (const auto& e : r.errors) {
        EXPECT_THAT(e.message, ::testing::StartsWith(std::string(kWalkErrorPrefix)));
        paths.push_back(e.path);
    }
    // The loop shows under both ways into the folder.
    EXPECT_THAT(paths, UnorderedElementsAre(at("real/up"), at("dir-link/up"), at("broken")));
    // Neither leaves data out: nothing to report as failed.
    EXPECT_THAT(r.not_backed_up, IsEmpty());
}

// The storage folder's chunk files are never backed up into it: not when it lies in the source, nor
// through a link to it, nor through a link to a folder above the source that holds it.
TEST_F(ScanTest, TheStorageFolderAndFoldersAboveTheSourceAreNeverWalked) {
    write("doc.txt");
    const stdfs::path beside = tmp_ / "storage";
    const stdfs::path inside = src_ / "chunks";
    for (const auto& folder : {beside, inside}) {
        stdfs::create_directories(folder / "u1");
        std::ofstream(folder / "u1" / "0123abcd") << "sealed";
    }
    stdfs::create_symlink(beside, src_ / "store");
    // This leads to tmp_, the parent of the source, which also holds storage/. Following it would
    // come back to src_ and reach the storage folder by another way.
    stdfs::create_symlink("..", src_ / "up");
    const ScanOptions options{.exclusions = {}, .follow_links = true, .never_back_up = {beside, inside}};

    const auto r = scan_ok(options);
    EXPECT_THAT(indexed_paths(), ElementsAre(at("doc.txt")));
    // Only the link upwards is an error. The storage folder inside the source and the link to the
    // one beside it are left out without a report.
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].path, at("up"));
    EXPECT_THAT(r.errors[0].message, HasSubstr("loop"));

    // The same folder as src_, spelled with an extra "." part, so comparing the two path strings
    // as given would miss it.
    const auto itself = scan({.exclusions = {}, .follow_links = true, .never_back_up = {tmp_ / "." / "src"}});
    ASSERT_FALSE(itself);
    EXPECT_EQ(itself.error().kind(), AppError::Kind::Validation);
    EXPECT_THAT(itself.error().message(), HasSubstr("is the storage folder of this backup"));
}

TEST_F(ScanTest, NamesThatAreNotUtf8AreSkippedNotStoredLossily) {
    auto capture = foundation::log::install_capture();
    write("good.txt");
    // The bytes FF and FE occur nowhere in valid UTF-8. The test needs a filesystem that accepts
    // such names.
    write("bad\xFFname.txt");
    // The literal is split because "d" is a hex digit: written in one piece, the escape would take
    // it in as part of the number.
    write(
        "bad\xFE"
        "dir/inside.txt");

    const auto r = scan_ok();
    EXPECT_EQ(r.new_files, 1u);
    EXPECT_THAT(indexed_paths(), ElementsAre(at("good.txt")));
    // One error for the file and one for the folder; inside.txt adds none, because its folder is
    // not entered.
    ASSERT_EQ(r.errors.size(), 2u);
    for (const auto& e : r.errors) {
        EXPECT_EQ(e.message, "Name is not valid UTF-8; entry skipped");
        // These three bytes are U+FFFD, the replacement character, put where the bad byte stood so
        // that the reported path is itself valid UTF-8.
        EXPECT_THAT(e.path, HasSubstr("\xEF\xBF\xBD"));
    }
    EXPECT_EQ(capture->with_message("Skipping entry whose name is not valid UTF-8").size(), 2u);
    // Each one is named by the folder that holds it, which the run can report exactly.
    EXPECT_THAT(
        r.not_backed_up,
        ::testing::UnorderedElementsAre(
            ScanError{src_.string(),
                      "A file in this folder has a name that is not valid UTF-8; it was not backed up"},
            ScanError{src_.string(),
                      "A folder in this folder has a name that is not valid UTF-8; it and everything in "
                      "it were not backed up"}));
}

TEST_F(ScanTest, BackslashInANameIsMatchedAsSlashButStoredUnchanged) {
    // On POSIX systems a backslash is an ordinary character in a name, so these are two files
    // directly in src_, not files in a folder a.
    write("a\\b");
    write("a\\c");
    const auto r = scan_ok({.exclusions = {BackupExclusionEntry::glob("a/b")}, .follow_links = true});
    EXPECT_EQ(r.excluded_files, 1u);
    EXPECT_THAT(indexed_paths(), ElementsAre(at("a\\c")));
}

TEST_F(ScanTest, AnIndexFailureEndsTheScanWithoutRemovingAnything) {
    write("old.txt");
    scan_ok();
    stdfs::remove(src_ / "old.txt");
    write("new.txt");
    // The next scan looks up new.txt, finds no row and fails on writing it, at a time when old.txt
    // is already missing from the disk.
    counting_.fail_upsert = true;
    counting_.removals = 0;

    const auto r = scan();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "SQLite error: disk I/O error");
    // Removal relies on a complete list of the paths seen. After a failure that list is partial,
    // so the stale row of old.txt must stay until a scan succeeds.
    EXPECT_EQ(counting_.removals, 0);
    EXPECT_THAT(indexed_paths(), ElementsAre(at("old.txt")));
}

}  // namespace
}  // namespace quillmere_core::applications::backup
