/*
 * Runs the SQLite-backed file index against real database files in temporary folders. Rows go in
 * through the index and are read back both through it and through the sqlite3 command-line tool,
 * so schema, migration ledger and stored texts are judged by an independent client. The same tool
 * plants tampered ledgers, damaged rows and a refusing trigger that the index's own calls would
 * not produce. The fixture supplies only a folder and a path; a test opens the index itself, and a
 * refused open or read must come back as an error value with a known message start. The sqlite3
 * and openssl tools must be installed.
 */
#include "core/adapters/sqlite_local_index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "testing/fixtures.hpp"

namespace quillmere_core::adapters {
namespace {

using foundation::Uuid;
using foundation::time::Timestamp;
using model::LocalIndexEntry;
using quillmere_testing::run_command;
using quillmere_testing::shell_quote;
using quillmere_testing::TempDir;
using namespace std::chrono_literals;

// Written out again here, byte for byte, so that a change to the embedded texts is caught.
constexpr std::string_view kMigration1 =
    R"(CREATE TABLE IF NOT EXISTS files (
    backup_config_id TEXT NOT NULL,
    path TEXT NOT NULL,
    size INTEGER NOT NULL,
    mtime TEXT NOT NULL,
    content_hash TEXT,
    encrypted_name BLOB NOT NULL,
    encrypted_name_nonce BLOB NOT NULL,
    blind_index BLOB NOT NULL,
    remote_file_id TEXT,
    last_backed_up_version INTEGER,
    synced_at TEXT,
    PRIMARY KEY (backup_config_id, path)
);

CREATE INDEX IF NOT EXISTS idx_files_config_prefix ON files(backup_config_id, path);
CREATE INDEX IF NOT EXISTS idx_files_blind_index ON files(backup_config_id, blind_index);
)";
// The checksum is taken over these exact bytes, the indentation before WHERE and the final newline
// included. Rows whose synced_at is NULL stay out of this index, which is why the schema test
// expects it to be reported as partial.
constexpr std::string_view kMigration2 =
    R"(CREATE INDEX IF NOT EXISTS idx_files_synced_at ON files(backup_config_id, synced_at)
    WHERE synced_at IS NOT NULL;
)";

// The SQL scripts and expected rows below spell this id out again as lower-case text, so a change
// here has to be made there too.
const Uuid kConfig = *Uuid::parse("0b5e3f6c-1d2a-4c8e-9f00-7a6b5c4d3e2f");
// Owns rows that must not show up in, or be touched by, calls made for kConfig. One test also
// borrows it as a second remote id.
const Uuid kOtherConfig = *Uuid::parse("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");
const Uuid kRemote = *Uuid::parse("01890a5d-ac96-774b-bcce-b302099a8057");

// For literals known to be valid RFC 3339: the parse result is dereferenced without a test.
Timestamp at(std::string_view text) {
    return *foundation::time::parse_rfc3339(text);
}

// Runs a script through the sqlite3 tool, an independent client of the same file.
std::string sqlite3(const std::filesystem::path& db, const std::string& script) {
    // -bail stops at the first failing statement, so later ones do not run on a half-prepared
    // database. The tool's default output joins columns with '|', prints NULL as nothing and ends
    // each row with a newline; the expected strings below rely on that form.
    auto result = run_command("sqlite3 -batch -bail " + shell_quote(db.string()), script);
    EXPECT_EQ(result.exit_code, 0) << script;
    return result.output;
}

// SHA-384 of a text as upper-case hex, from the openssl tool.
std::string sha384_hex(std::string_view text) {
    auto result = run_command("openssl dgst -sha384 -r", std::string(text));
    EXPECT_EQ(result.exit_code, 0);
    // With -r the digest comes first on the line, followed by the input's name. 384 bits at 4 bits
    // per hex digit make the 96 characters kept here.
    std::string hex = result.output.substr(0, 96);
    // SQLite's hex() prints upper-case digits, and the ledger comparison is on plain text.
    std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
    return hex;
}

// Builds an entry with the required fields filled and the optional ones (content hash, remote id,
// version, synced_at) left at their defaults, as for a file not yet backed up. The nine fraction
// digits in mtime let a round trip show any loss below a microsecond.
LocalIndexEntry entry(std::string path, const Uuid& config = kConfig) {
    LocalIndexEntry e;
    e.backup_config_id = config;
    e.path = std::move(path);
    e.size = 1234;
    e.mtime = at("2026-02-27T08:15:00.123456789Z");
    e.encrypted_name = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01};
    e.encrypted_name_nonce = std::vector<std::uint8_t>(12, 0x07);
    e.blind_index = std::vector<std::uint8_t>(32, 0xB1);
    return e;
}

// For opens that must succeed. EXPECT is used because the ASSERT macros return without a value and
// so do not compile in a function that returns one. Tests that expect a refusal call
// SqliteLocalIndex::open directly and inspect the error.
SqliteLocalIndex open_index(const std::filesystem::path& path) {
    auto index = SqliteLocalIndex::open(path);
    EXPECT_TRUE(index.has_value()) << index.error();
    return std::move(*index);
}

// Keeps the order of the entries, so comparing its result checks the sorting as well as the
// membership.
std::vector<std::string> paths_of(const std::vector<LocalIndexEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path);
    return out;
}

class SqliteLocalIndexTest : public ::testing::Test {
  protected:
    // Has to stay above db_, whose initialiser reads it: members are initialised in the order they
    // are declared.
    TempDir dir_;
    // Only a path. The file appears when a test opens the index or runs the sqlite3 tool on it.
    std::filesystem::path db_ = dir_ / "local_index.db";
};

TEST_F(SqliteLocalIndexTest, OpeningCreatesTheFolderChainAndTheSchema) {
    // Neither "data" nor "app" exists yet, so the open has to make both. The index opened inside
    // the braces is destroyed at once, before the tool looks at the file.
    const auto db = dir_ / "data" / "app" / "local_index.db";
    { open_index(db); }
    ASSERT_TRUE(std::filesystem::exists(db));
    // WAL mode is recorded in the database file itself, so another client sees it after the index
    // is gone.
    EXPECT_EQ(sqlite3(db, "PRAGMA journal_mode;"), "wal\n");
    EXPECT_EQ(
        sqlite3(db, "SELECT version, description, success, hex(checksum) FROM schema_migrations ORDER BY 1;"),
        "1|initial|1|" + sha384_hex(kMigration1) + "\n2|cleanup index|1|" + sha384_hex(kMigration2) + "\n");
    // The last column is the position within the primary key, counted from 1: backup_config_id is
    // 1, path is 2, and 0 means not part of it. "notnull" is quoted because NOTNULL is also an SQL
    // keyword.
    EXPECT_EQ(
        sqlite3(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('files');"),
        "backup_config_id|TEXT|1|1\npath|TEXT|1|2\nsize|INTEGER|1|0\nmtime|TEXT|1|0\ncontent_hash|TEXT|0|0\n"
        "encrypted_name|BLOB|1|0\nencrypted_name_nonce|BLOB|1|0\nblind_index|BLOB|1|0\n"
        "remote_file_id|TEXT|0|0\nlast_backed_up_version|INTEGER|0|0\nsynced_at|TEXT|0|0\n");
    // Origin 'c' keeps the indexes made by CREATE INDEX and leaves out the one SQLite makes by
    // itself for the primary key.
    EXPECT_EQ(
        sqlite3(db, "SELECT name, partial FROM pragma_index_list('files') WHERE origin = 'c' ORDER BY name;"),
        "idx_files_blind_index|0\nidx_files_config_prefix|0\nidx_files_synced_at|1\n");

    // A second open applies nothing.
    const std::string ledger = sqlite3(db, "SELECT * FROM schema_migrations;");
    { open_index(db); }
    // Whole rows are compared, so a changed installed_on or execution_time would show up as well
    // as an added row.
    EXPECT_EQ(sqlite3(db, "SELECT * FROM schema_migrations;"), ledger);
}

TEST_F(SqliteLocalIndexTest, AVersionOneDatabaseGetsOnlyMigrationTwo) {
    // Made entirely by the sqlite3 tool, with the checksum from the openssl tool.
    sqlite3(db_, std::string(kMigration1) +
                     "CREATE TABLE schema_migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL, "
                     "installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL, "
                     "checksum BLOB NOT NULL, execution_time BIGINT NOT NULL);\n"
                     "INSERT INTO schema_migrations VALUES (1, 'initial', '2025-01-01 00:00:00', 1, X'" +
                     sha384_hex(kMigration1) +
                     "', 777);\n"
                     "INSERT INTO files VALUES ('0b5e3f6c-1d2a-4c8e-9f00-7a6b5c4d3e2f', '/home/a.txt', 5, "
                     "'2025-06-01T10:00:00+00:00', NULL, X'01', X'000000000000000000000000', X'02', NULL, "
                     "NULL, NULL);\n");
    auto index = open_index(db_);
    // The old install date and the 777 were planted above. Finding both unchanged shows that the
    // row for version 1 was neither replaced nor updated while version 2 was being added.
    EXPECT_EQ(
        sqlite3(db_,
                "SELECT version, installed_on, execution_time FROM schema_migrations WHERE version = 1;"),
        "1|2025-01-01 00:00:00|777\n");
    EXPECT_EQ(sqlite3(db_, "SELECT version, description FROM schema_migrations WHERE version = 2;"),
              "2|cleanup index\n");
    EXPECT_EQ(sqlite3(db_, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_files_synced_at';"), "1\n");
    // The file row written before the upgrade must survive it and still be readable. Its "+00:00"
    // time equals the "Z" form compared below.
    auto kept = index.get_by_path(kConfig, "/home/a.txt");
    ASSERT_TRUE(kept.has_value()) << kept.error();
    ASSERT_TRUE(kept->has_value());
    EXPECT_EQ((*kept)->mtime, at("2025-06-01T10:00:00Z"));
}

TEST_F(SqliteLocalIndexTest, ALedgerThisProgramDidNotWriteIsRefused) {
    // Each case breaks one thing in an otherwise correct two-version ledger: a version 3 above the
    // embedded ones, a checksum for version 1 whose first byte is overwritten with zero, or a
    // success flag turned to 0.
    const struct {
        const char* name;
        const char* tamper;
    } cases[] = {
        {"unknown version", "INSERT INTO schema_migrations VALUES (3, 'later', '2030-01-01', 1, X'00', 1);"},
        {"changed text",
         "UPDATE schema_migrations SET checksum = X'00' || substr(checksum, 2) WHERE version = 1;"},
        {"failed migration", "UPDATE schema_migrations SET success = 0 WHERE version = 2;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, since a tampered ledger would already stop the next case's
        // first open.
        TempDir dir;
        const auto db = dir / "local_index.db";
        { open_index(db); }
        sqlite3(db, c.tamper);
        auto reopened = SqliteLocalIndex::open(db);
        ASSERT_FALSE(reopened.has_value());
        EXPECT_EQ(reopened.error().kind(), AppError::Kind::Internal);
        EXPECT_TRUE(reopened.error().message().starts_with("Failed to run SQLite migrations: "))
            << reopened.error().message();
        EXPECT_TRUE(reopened.error().source().has_value());
    }
}

TEST_F(SqliteLocalIndexTest, OpenFailuresSayWhereTheyHappened) {
    quillmere_testing::write_file(dir_ / "plain-file", std::vector<std::uint8_t>{'x'});
    // These 4096 bytes carry no SQLite header, hence "file is not a database". An empty file would
    // not do here, because SQLite takes one as a new, empty database.
    quillmere_testing::write_file(dir_ / "garbage.db", std::vector<std::uint8_t>(4096, 'g'));
    std::filesystem::create_directory(dir_ / "a-folder.db");
    const struct {
        std::filesystem::path path;
        std::string message_start;
    } cases[] = {
        {dir_ / "plain-file" / "local_index.db", "Not a directory"},  // the parent cannot be made
        {dir_ / "a-folder.db", "Failed to open SQLite database: "},
        {dir_ / "garbage.db", "Failed to open SQLite database: file is not a database"},
    };
    // The first case fails before SQLite is involved, so its message is the system's own text
    // without the "Failed to open" start. All three still carry the underlying failure as source.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto index = SqliteLocalIndex::open(c.path);
        ASSERT_FALSE(index.has_value());
        EXPECT_EQ(index.error().kind(), AppError::Kind::Internal);
        EXPECT_TRUE(index.error().message().starts_with(c.message_start)) << index.error().message();
        EXPECT_TRUE(index.error().source().has_value());
    }
}

TEST_F(SqliteLocalIndexTest, UpsertInsertsUnchangedAndGetFindsTheExactPathOnly) {
    auto index = open_index(db_);
    // Every optional field gets a value, so the whole-entry comparison after the read covers those
    // columns too.
    LocalIndexEntry full = entry("/home/u/Docs/report.pdf");
    full.content_hash = "abc";
    full.remote_file_id = kRemote;
    full.last_backed_up_version = 7;
    // A quarter of a second is stored as ".250", three digits, while the mtime from entry() needs
    // all nine; both texts are checked below.
    full.synced_at = at("2026-03-01T09:30:00.250Z");
    full.encrypted_name = {};  // empty blobs stay blobs, not NULL
    ASSERT_TRUE(index.upsert_file(full).has_value());

    auto got = index.get_by_path(kConfig, full.path);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, full);

    // A path without a row is a successful result holding an empty optional, not an error. Callers
    // have to test both layers before using the entry.
    EXPECT_EQ(index.get_by_path(kOtherConfig, full.path),
              Result<std::optional<LocalIndexEntry>>(std::nullopt));
    EXPECT_EQ(index.get_by_path(kConfig, "/home/u/docs/report.pdf"),
              Result<std::optional<LocalIndexEntry>>(std::nullopt));

    // Looked up together: in order, each as get_by_path finds it, the case-changed path missing.
    const std::vector<std::string> paths{"/home/u/docs/report.pdf", full.path, full.path};
    auto many = index.get_by_paths(kConfig, paths);
    ASSERT_TRUE(many.has_value()) << many.error();
    // One answer for each path asked, in the same positions, so a path given twice is answered
    // twice and the caller can match results by index.
    EXPECT_EQ(*many, (std::vector<std::optional<LocalIndexEntry>>{std::nullopt, full, full}));

    // Stored texts: lower-case id, "+00:00" date-times with the fewest fraction digits.
    EXPECT_EQ(sqlite3(db_, "SELECT backup_config_id, mtime, synced_at, remote_file_id FROM files;"),
              "0b5e3f6c-1d2a-4c8e-9f00-7a6b5c4d3e2f|2026-02-27T08:15:00.123456789+00:00|"
              "2026-03-01T09:30:00.250+00:00|01890a5d-ac96-774b-bcce-b302099a8057\n");
    EXPECT_EQ(
        sqlite3(db_,
                "SELECT typeof(encrypted_name), typeof(size), typeof(last_backed_up_version) FROM files;"),
        "blob|integer|integer\n");
    EXPECT_TRUE(index.upsert_file(entry("/after")).has_value());  // the batched read has ended
}

TEST_F(SqliteLocalIndexTest, UpsertOverABackedUpEntryKeepsVersionAndRemoteIdAndClearsTheRest) {
    auto index = open_index(db_);
    LocalIndexEntry first = entry("/f");
    first.content_hash = "old-hash";
    ASSERT_TRUE(index.upsert_file(first).has_value());
    ASSERT_TRUE(index.mark_backed_up(kConfig, "/f", 3, kRemote).has_value());

    // Carries no content hash, version, remote id or synced_at. The upsert clears the stored hash
    // and synced_at but keeps version 3 and kRemote, so a changed file still knows its remote
    // counterpart. With synced_at cleared it also stops being a cleanup candidate until it is
    // marked again.
    LocalIndexEntry changed = entry("/f");
    changed.size = 99;
    changed.mtime = at("2026-04-01T00:00:00Z");
    changed.blind_index = std::vector<std::uint8_t>(32, 0x22);
    ASSERT_TRUE(index.upsert_file(changed).has_value());

    auto got = index.get_by_path(kConfig, "/f");
    ASSERT_TRUE(got.has_value() && got->has_value());
    // The first star opens the Result, the second the optional inside it; the assertion above has
    // tested both.
    const LocalIndexEntry& e = **got;
    EXPECT_EQ(e.size, 99);
    EXPECT_EQ(e.mtime, changed.mtime);
    EXPECT_EQ(e.blind_index, changed.blind_index);
    EXPECT_EQ(e.content_hash, std::nullopt);
    EXPECT_EQ(e.last_backed_up_version, 3);
    EXPECT_EQ(e.remote_file_id, kRemote);
    EXPECT_EQ(e.synced_at, std::nullopt);

    // Present values do replace the stored ones.
    changed.last_backed_up_version = 9;
    changed.remote_file_id = kOtherConfig;
    ASSERT_TRUE(index.upsert_file(changed).has_value());
    got = index.get_by_path(kConfig, "/f");
    EXPECT_EQ((**got).last_backed_up_version, 9);
    EXPECT_EQ((**got).remote_file_id, kOtherConfig);
}

TEST_F(SqliteLocalIndexTest, ListByPrefixIsAnExactCaseSensitivePrefixInByteOrder) {
    auto index = open_index(db_);
    for (const char* p :
         {"/Docs/b", "/docs/a", "/Docs2/x", "/Doc/x", "/DocsX", "/other/Docs/y", "/D_cs/z", "/Bdocs"}) {
        ASSERT_TRUE(index.upsert_file(entry(p)).has_value());
    }
    // This path starts with "/Docs" as well, so it would appear in the first listing if the config
    // were not part of the query.
    ASSERT_TRUE(index.upsert_file(entry("/Docs/other-config", kOtherConfig)).has_value());
    // The prefix is plain text, not a folder: "/Docs" also takes in "/Docs2/x" and "/DocsX", and
    // only the trailing slash narrows it to the folder. As LIKE patterns "/D_cs" would match
    // "/Docs/b" and "/%/y" would match "/other/Docs/y". In byte order '/' (0x2F) comes before '2'
    // (0x32) and 'X' (0x58), and upper case before lower, so "/docs/a" follows every "/D..." path.
    const struct {
        std::string prefix;
        std::vector<std::string> paths;
    } cases[] = {
        {"/Docs", {"/Docs/b", "/Docs2/x", "/DocsX"}},  // "/docs/a" is another folder
        {"/Docs/", {"/Docs/b"}},
        {"/D_cs", {"/D_cs/z"}},  // '_' and '%' in a name are themselves, not wildcards
        {"/%/y", {}},
        {"", {"/Bdocs", "/D_cs/z", "/Doc/x", "/Docs/b", "/Docs2/x", "/DocsX", "/docs/a", "/other/Docs/y"}},
        {"/nothing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        auto listed = index.list_by_prefix(kConfig, c.prefix);
        ASSERT_TRUE(listed.has_value()) << listed.error();
        EXPECT_EQ(paths_of(*listed), c.paths);
    }
}

TEST_F(SqliteLocalIndexTest, MarkBackedUpRecordsNowOrReportsAMissingEntry) {
    auto index = open_index(db_);
    ASSERT_TRUE(index.upsert_file(entry("/f")).has_value());
    // The two clock readings bracket the time the index takes for itself. The stored value has to
    // keep the clock's precision: cut to whole seconds, it could read back as earlier than this
    // one.
    const auto before = foundation::time::now();
    ASSERT_TRUE(index.mark_backed_up(kConfig, "/f", 1, kRemote).has_value());
    const auto after = foundation::time::now();
    auto got = index.get_by_path(kConfig, "/f");
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((**got).last_backed_up_version, 1);
    EXPECT_EQ((**got).remote_file_id, kRemote);
    ASSERT_TRUE((**got).synced_at.has_value());
    EXPECT_GE(*(**got).synced_at, before);
    EXPECT_LE(*(**got).synced_at, after);
    EXPECT_TRUE(sqlite3(db_, "SELECT synced_at FROM files;").ends_with("+00:00\n"));

    // The first pair differs from the stored entry only in letter case, the second only in config;
    // both must report not found.
    for (const auto& [config, path] : {std::pair{kConfig, "/F"}, std::pair{kOtherConfig, "/f"}}) {
        auto missing = index.mark_backed_up(config, path, 2, kRemote);
        ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(missing.error(),
                  AppError::not_found(std::string("File not found in local index: ") + path));
    }
    // The failed calls asked for version 2, so a 1 here shows that neither of them touched the
    // row.
    EXPECT_EQ((**index.get_by_path(kConfig, "/f")).last_backed_up_version, 1);
}

// Batches are one transaction each: all of a batch is stored, or, when one statement fails, none.
TEST_F(SqliteLocalIndexTest, BatchedUpsertsAndMarksAreAllOrNothing) {
    auto index = open_index(db_);
    std::vector<LocalIndexEntry> batch = {entry("/a"), entry("/b"), entry("/c")};
    ASSERT_TRUE(index.upsert_files(batch).has_value());
    EXPECT_EQ(paths_of(index.list_by_prefix(kConfig, "/").value()),
              (std::vector<std::string>{"/a", "/b", "/c"}));

    const std::vector<ports::LocalIndexPort::BackedUpMark> marks = {
        {"/a", 3, kRemote}, {"/missing", 1, kRemote}, {"/c", 4, kRemote}};
    // A path without an entry does not fail the batch as it would fail mark_backed_up. It yields
    // false at its own position, and the marks around it are still stored.
    auto marked = index.mark_backed_up_many(kConfig, marks);
    ASSERT_TRUE(marked.has_value()) << marked.error();
    EXPECT_EQ(*marked, (std::vector<bool>{true, false, true}));
    const auto a = **index.get_by_path(kConfig, "/a");
    const auto c = **index.get_by_path(kConfig, "/c");
    EXPECT_EQ(a.last_backed_up_version, 3);
    EXPECT_EQ(c.last_backed_up_version, 4);
    EXPECT_EQ(a.synced_at, c.synced_at);  // one time for the whole batch
    EXPECT_FALSE((**index.get_by_path(kConfig, "/b")).synced_at);

    // A row the table refuses (a NULL where none may be) rolls the whole batch back.
    sqlite3(db_,
            "CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.path = '/e' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // The trigger aborts on "/e" alone. As it sits in the middle, a good row is written before it
    // whichever way the batch runs, and the listing below shows that this row was undone too.
    std::vector<LocalIndexEntry> failing = {entry("/d"), entry("/e"), entry("/f")};
    auto stored = index.upsert_files(failing);
    ASSERT_FALSE(stored.has_value());
    EXPECT_THAT(stored.error().message(), ::testing::HasSubstr("refused"));
    EXPECT_EQ(paths_of(index.list_by_prefix(kConfig, "/").value()),
              (std::vector<std::string>{"/a", "/b", "/c"}));
    // The connection is usable again after the rollback.
    ASSERT_TRUE(index.upsert_files(std::vector<LocalIndexEntry>{entry("/d")}).has_value());
}

// Rows are deleted when they belong to the config, start with the prefix and are not in the seen
// list. An empty seen list therefore removes everything under the prefix, and an empty prefix
// widens that to the whole config.
TEST_F(SqliteLocalIndexTest, RemoveMissingDeletesWhatTheScanDidNotSee) {
    auto index = open_index(db_);
    auto fill = [&] {
        for (const char* p : {"/src/a", "/src/b", "/src/c", "/SRC/d", "/srcx", "/elsewhere"}) {
            ASSERT_TRUE(index.upsert_file(entry(p)).has_value());
        }
        ASSERT_TRUE(index.upsert_file(entry("/src/a", kOtherConfig)).has_value());
    };
    // Traced for "/src/" with "/src/b" seen: "/src/a" and "/src/c" go, which makes 2. "/srcx"
    // stays because the slash puts it outside the prefix, and "/SRC/d" because case counts. With
    // "/src" and nothing seen, "/srcx" falls under the prefix as well, which makes 4.
    const struct {
        std::string prefix;
        std::vector<std::string> seen;
        std::uint64_t deleted;
        std::vector<std::string> left;
    } cases[] = {
        {"/src", {}, 4, {"/SRC/d", "/elsewhere"}},
        {"/s_c", {}, 0, {"/SRC/d", "/elsewhere", "/src/a", "/src/b", "/src/c", "/srcx"}},
        {"/src",
         {"/src/a", "/src/b", "/src/c", "/SRC/d", "/srcx"},
         0,
         {"/SRC/d", "/elsewhere", "/src/a", "/src/b", "/src/c", "/srcx"}},
        {"/src/",
         {"/src/b", "/SRC/D", "/unrelated"},
         2,
         {"/SRC/d", "/elsewhere", "/src/b", "/srcx"}},  // seen is exact
        {"", {}, 6, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix + " seen " + std::to_string(c.seen.size()));
        // Puts every case on the same starting rows, whatever the case before it deleted.
        sqlite3(db_, "DELETE FROM files;");
        fill();
        auto deleted = index.remove_missing(kConfig, c.prefix, c.seen);
        ASSERT_TRUE(deleted.has_value()) << deleted.error();
        EXPECT_EQ(*deleted, c.deleted);
        EXPECT_EQ(paths_of(*index.list_by_prefix(kConfig, "")), c.left);
        // The other config has its own "/src/a", which must survive even the case that empties
        // kConfig.
        EXPECT_EQ(index.list_by_prefix(kOtherConfig, "")->size(), 1u);
    }
}

TEST_F(SqliteLocalIndexTest, CleanupCandidatesAreStrictlyBeforeTheCutoff) {
    auto index = open_index(db_);
    const struct {
        const char* path;
        const char* synced_at;
    } rows[] = {
        {"/exact", "2026-03-01T09:30:00Z"},
        {"/later", "2026-03-01T09:30:00.250Z"},
        {"/earlier", "2026-03-01T09:29:59.999Z"},
        {"/much-earlier", "2025-12-31T23:59:59Z"},
        {"/never", nullptr},
    };
    for (const auto& r : rows) {
        LocalIndexEntry e = entry(r.path);
        // Every row has a version, "/never" included, so a missing synced_at alone is what keeps
        // that one out of the results.
        e.last_backed_up_version = 1;
        if (r.synced_at) e.synced_at = at(r.synced_at);
        ASSERT_TRUE(index.upsert_file(e).has_value());
    }
    // Years older than the cutoff, so it would be returned if the config were ignored.
    LocalIndexEntry other = entry("/other", kOtherConfig);
    other.synced_at = at("2020-01-01T00:00:00Z");
    ASSERT_TRUE(index.upsert_file(other).has_value());

    auto found = index.find_cleanup_candidates(kConfig, at("2026-03-01T09:30:00Z"));
    ASSERT_TRUE(found.has_value()) << found.error();
    // "/exact" equals the cutoff and is left out. The results are in path order: by time
    // "/much-earlier" would come first.
    EXPECT_EQ(paths_of(*found), (std::vector<std::string>{"/earlier", "/much-earlier"}));
    // One nanosecond later "/exact" qualifies. In stored form the two times read "09:30:00+00:00"
    // and "09:30:00.000000001+00:00"; '+' sorts before '.', so their text order agrees with their
    // order in time.
    found = index.find_cleanup_candidates(kConfig, at("2026-03-01T09:30:00.000000001Z"));
    EXPECT_EQ(paths_of(*found), (std::vector<std::string>{"/earlier", "/exact", "/much-earlier"}));
}

TEST_F(SqliteLocalIndexTest, AnUnreadableRowFailsEveryReadThatMeetsIt) {
    auto index = open_index(db_);
    ASSERT_TRUE(index.upsert_file(entry("/docs/good")).has_value());
    ASSERT_TRUE(index.upsert_file(entry("/docs/bad-mtime")).has_value());
    ASSERT_TRUE(index.upsert_file(entry("/big/version")).has_value());
    // The column takes 64-bit integers, so SQLite accepts 2147483648, one more than a std::int32_t
    // can hold. Reading it has to fail rather than wrap round to a negative version.
    sqlite3(db_,
            "UPDATE files SET mtime = 'last tuesday' WHERE path = '/docs/bad-mtime';"
            "UPDATE files SET last_backed_up_version = 2147483648 WHERE path = '/big/version';");

    auto one = index.get_by_path(kConfig, "/docs/bad-mtime");
    ASSERT_FALSE(one.has_value());
    EXPECT_TRUE(one.error().message().starts_with("Invalid datetime in mtime: ")) << one.error().message();
    // The text was read from SQLite without trouble and only its parsing failed, so there is no
    // database failure to keep as source. The oversized version below does come with one.
    EXPECT_FALSE(one.error().source().has_value());

    // One bad row fails the whole listing: the caller gets an error, not a shortened list that
    // would pass for complete. The good row can still be fetched by its own path.
    auto listing = index.list_by_prefix(kConfig, "/docs");
    ASSERT_FALSE(listing.has_value());
    EXPECT_TRUE(listing.error().message().starts_with("Invalid datetime in mtime: "));
    EXPECT_TRUE(index.get_by_path(kConfig, "/docs/good").has_value());

    auto big = index.get_by_path(kConfig, "/big/version");
    ASSERT_FALSE(big.has_value());
    EXPECT_TRUE(big.error().message().starts_with("SQLite error: ")) << big.error().message();
    EXPECT_TRUE(big.error().source().has_value());
}

// row_to_entry on rows that the schema would not let in, shaped with SELECT.
TEST_F(SqliteLocalIndexTest, RowToEntryChecksInItsOrder) {
    { open_index(db_); }
    auto connection = sqlite::Connection::open(sqlite::ConnectionOptions{db_.string()});
    ASSERT_TRUE(connection.has_value());
    const std::string id = "'0b5e3f6c-1d2a-4c8e-9f00-7a6b5c4d3e2f'";
    // Acceptable values for the remaining columns, so that a case fails on the column it means to
    // spoil.
    const std::string ok_rest =
        "'/p' AS path, 1 AS size, NULL AS content_hash, X'01' AS encrypted_name, "
        "X'02' AS encrypted_name_nonce, X'03' AS blind_index, NULL AS last_backed_up_version";
    // Names every column with AS and lists them in another order than the table does. The closing
    // check reads a valid row in this same order.
    auto select = [&](std::string id_sql, std::string remote, std::string synced, std::string mtime,
                      std::string rest) {
        return "SELECT " + id_sql + " AS backup_config_id, " + remote + " AS remote_file_id, " + synced +
               " AS synced_at, " + mtime + " AS mtime, " + rest;
    };
    const std::string good_mtime = "'2026-01-01T00:00:00+00:00'";
    // The first four cases start with all four checked columns bad and repair one at a time, which
    // pins the order: config id, remote id, synced_at, mtime. The others hold NULL where a value
    // is required, lack columns, have text as size, or give a version of -2147483649, one below
    // the std::int32_t range. Those are reported as SQLite errors with a source.
    const struct {
        std::string sql;
        std::string message_start;
        bool has_source;
    } cases[] = {
        {select("'nope'", "'bad'", "'bad'", "'bad'", ok_rest), "Invalid UUID in backup_config_id: ", false},
        {select(id, "'bad'", "'bad'", "'bad'", ok_rest), "Invalid UUID in remote_file_id: ", false},
        {select(id, "NULL", "'bad'", "'bad'", ok_rest), "Invalid datetime in synced_at: ", false},
        {select(id, "NULL", "NULL", "'bad'", ok_rest), "Invalid datetime in mtime: ", false},
        {select("NULL", "NULL", "NULL", good_mtime, ok_rest), "SQLite error: ", true},
        {select(id, "NULL", "NULL", "NULL", ok_rest), "SQLite error: ", true},
        {select(id, "NULL", "NULL", good_mtime, "'/p' AS path"), "SQLite error: ", true},  // missing columns
        {select(id, "NULL", "NULL", good_mtime,
                "'/p' AS path, 'big' AS size, NULL AS content_hash, X'01' AS encrypted_name, "
                "X'02' AS encrypted_name_nonce, X'03' AS blind_index, NULL AS last_backed_up_version"),
         "SQLite error: ", true},
        {select(id, "NULL", "NULL", good_mtime,
                "'/p' AS path, 1 AS size, NULL AS content_hash, X'01' AS encrypted_name, "
                "X'02' AS encrypted_name_nonce, X'03' AS blind_index, -2147483649 AS last_backed_up_version"),
         "SQLite error: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto statement = (*connection)->prepare(c.sql);
        ASSERT_TRUE(statement.has_value()) << statement.error().text;
        // A true result means the statement stands on a row, which row() needs.
        ASSERT_EQ(statement->step(), sqlite::DbResult<bool>(true));
        auto result = SqliteLocalIndex::row_to_entry(statement->row());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), AppError::Kind::Internal);
        EXPECT_TRUE(result.error().message().starts_with(c.message_start)) << result.error().message();
        EXPECT_EQ(result.error().source().has_value(), c.has_source);
    }

    // The same builder with nothing spoiled must succeed; otherwise the failures above could come
    // from the shape of the SELECT instead of the altered values.
    auto statement = (*connection)->prepare(select(id, "NULL", "NULL", good_mtime, ok_rest));
    ASSERT_TRUE(statement->step().value());
    EXPECT_TRUE(SqliteLocalIndex::row_to_entry(statement->row()).has_value());
}

TEST_F(SqliteLocalIndexTest, ConcurrentCallersShareTheOneConnection) {
    // All threads call this one object and take turns on its single pooled connection. Each writes
    // under its own "/t<number>/" folder, so what it reads back can only be its own last mark.
    auto index = open_index(db_);
    std::vector<std::thread> threads;
    // Counted atomically by the threads and checked once at the end, so a wait that ran out or a
    // lost write in any of them shows up as a number above zero.
    std::atomic<int> failures{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
                if (!index.upsert_file(entry(path))) ++failures;
                if (!index.mark_backed_up(kConfig, path, i + 1, kRemote)) ++failures;
                auto got = index.get_by_path(kConfig, path);
                if (!got || !*got || (**got).last_backed_up_version != i + 1) ++failures;
            }
        });
    }
    // Joining comes before the counter is read and before the index goes out of scope, since the
    // threads hold references to both.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // 6 threads with 30 paths each give 180 rows.
    EXPECT_EQ(index.list_by_prefix(kConfig, "/t")->size(), 180u);
}

// The printed text is built in layers: "Internal error: " from the kind, "SQLite error: " from the
// mapping, then SQLite's own words, which also stay available unprefixed in the source.
TEST(SqliteLocalIndexErrors, MapDbErrorKeepsTheFailureAsSource) {
    const AppError error = SqliteLocalIndex::map_db_error(sqlite::DbError{SQLITE_BUSY, "database is locked"});
    EXPECT_EQ(error.to_string(), "Internal error: SQLite error: database is locked");
    ASSERT_TRUE(error.source().has_value());
    EXPECT_EQ(error.source()->text, "database is locked");
}

}  // namespace
}  // namespace quillmere_core::adapters
