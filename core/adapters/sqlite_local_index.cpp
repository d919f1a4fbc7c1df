/*
 * Keeps the backup state of files in a SQLite table keyed by backup config and path, and answers
 * lookups, listings, counts and deletions from it. Opening connects and runs the migrations before
 * an index object exists, so the other methods can rely on the schema. Work on one statement
 * mostly goes through with_statement and batches go through in_transaction; both borrow the pool's
 * one connection, so a body that acquired it again would wait for itself until the timeout. Binder
 * writes the parameters, row_to_entry turns whole rows into entries, and database errors leave as
 * an AppError built by map_db_error.
 */
#include "core/adapters/sqlite_local_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace quillmere_core::adapters {
namespace {

using foundation::time::Timestamp;
using model::LocalIndexEntry;
using sqlite::DbResult;

// The migration texts are checksummed into the ledger of every existing database: never edit them.
constexpr std::string_view kInitialMigration =
    "CREATE TABLE IF NOT EXISTS files (\n"
    "    backup_config_id TEXT NOT NULL,\n"
    "    path TEXT NOT NULL,\n"
    "    size INTEGER NOT NULL,\n"
    "    mtime TEXT NOT NULL,\n"
    "    content_hash TEXT,\n"
    "    encrypted_name BLOB NOT NULL,\n"
    "    encrypted_name_nonce BLOB NOT NULL,\n"
    "    blind_index BLOB NOT NULL,\n"
    "    remote_file_id TEXT,\n"
    "    last_backed_up_version INTEGER,\n"
    "    synced_at TEXT,\n"
    "    PRIMARY KEY (backup_config_id, path)\n"
    ");\n"
    "\n"
    "CREATE INDEX IF NOT EXISTS idx_files_config_prefix ON files(backup_config_id, path);\n"
    "CREATE INDEX IF NOT EXISTS idx_files_blind_index ON files(backup_config_id, blind_index);\n";

// A partial index: rows without synced_at take no space in it. kCleanupCandidates states the same
// IS NOT NULL condition, which lets SQLite use the index for that query.
constexpr std::string_view kCleanupIndexMigration =
    "CREATE INDEX IF NOT EXISTS idx_files_synced_at ON files(backup_config_id, synced_at)\n"
    "    WHERE synced_at IS NOT NULL;\n";

// A schema change goes in as a further entry with a higher version. Databases that already have
// versions 1 and 2 in their ledger then run just the new one.
constexpr sqlite::Migration kMigrations[] = {
    {1, "initial", kInitialMigration},
    {2, "cleanup index", kCleanupIndexMigration},
};

constexpr std::string_view kSelectByPath = "SELECT * FROM files WHERE backup_config_id = ?1 AND path = ?2";
// On conflict, a NULL remote_file_id or version keeps the stored value, while synced_at is
// overwritten even with NULL. Take a row with version 3 and a sync time: storing a fresh entry
// without either leaves version 3 in place but clears the time, so the file counts as unsynced
// again and its remote identity survives.
constexpr std::string_view kUpsert =
    "INSERT INTO files (backup_config_id, path, size, mtime, content_hash, encrypted_name, "
    "encrypted_name_nonce, "
    "blind_index, remote_file_id, last_backed_up_version, synced_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)\n"
    "ON CONFLICT(backup_config_id, path) DO UPDATE SET\n"
    "    size = excluded.size,\n"
    "    mtime = excluded.mtime,\n"
    "    content_hash = excluded.content_hash,\n"
    "    encrypted_name = excluded.encrypted_name,\n"
    "    encrypted_name_nonce = excluded.encrypted_name_nonce,\n"
    "    blind_index = excluded.blind_index,\n"
    "    remote_file_id = COALESCE(excluded.remote_file_id, files.remote_file_id),\n"
    "    last_backed_up_version = COALESCE(excluded.last_backed_up_version, files.last_backed_up_version),\n"
    "    synced_at = excluded.synced_at";
// ?2 must be the like_pattern of the very prefix bound to ?3, here and in the other prefix
// queries. The match goes by characters, not by folders: "/src" selects "/src2/a" as well, so a
// caller who means one folder has to end the prefix with a separator.
constexpr std::string_view kListByPrefix =
    "SELECT * FROM files WHERE backup_config_id = ?1 AND path LIKE ?2 ESCAPE '\\' AND instr(path, ?3) = 1 "
    "ORDER BY path";
// Pages by key instead of by offset: the caller passes the last path it received as ?4 and gets
// the paths that sort after it. Entries marked as backed up between two pages drop out of the
// result without shifting the rest, which an OFFSET would suffer from.
constexpr std::string_view kListUnsyncedAfter =
    "SELECT * FROM files WHERE backup_config_id = ?1 AND path LIKE ?2 ESCAPE '\\' AND instr(path, ?3) = 1 "
    "AND path > ?4 AND (last_backed_up_version IS NULL OR synced_at IS NULL) ORDER BY path LIMIT ?5";
// The two-argument MAX works per row, so a negative size adds nothing: 10, -5 and 7 give 3 files
// and 17 bytes. COALESCE covers the case of no matching rows, where SUM is NULL. The unsynced
// condition must stay the same as in kListUnsyncedAfter, or the totals would not fit the listing.
constexpr std::string_view kCountUnsynced =
    "SELECT COUNT(*) AS files, COALESCE(SUM(MAX(size, 0)), 0) AS bytes FROM files WHERE backup_config_id = "
    "?1 AND path LIKE ?2 ESCAPE '\\' AND instr(path, ?3) = 1 AND (last_backed_up_version IS NULL OR "
    "synced_at IS NULL)";
// The key comes last here, as ?4 and ?5, unlike in the other statements, where the config id is
// ?1. An unknown path is no SQL error; it shows up as zero changed rows.
constexpr std::string_view kMarkBackedUp =
    "UPDATE files SET last_backed_up_version = ?1, remote_file_id = ?2, synced_at = ?3 "
    "WHERE backup_config_id = ?4 AND path = ?5";
constexpr std::string_view kDeleteByPrefix =
    "DELETE FROM files WHERE backup_config_id = ?1 AND path LIKE ?2 ESCAPE '\\' AND instr(path, ?3) = 1";
constexpr std::string_view kSelectPathsByPrefix =
    "SELECT path FROM files WHERE backup_config_id = ?1 AND path LIKE ?2 ESCAPE '\\' AND instr(path, ?3) = 1";
constexpr std::string_view kDeleteByPath = "DELETE FROM files WHERE backup_config_id = ?1 AND path = ?2";
// The date comparison is a comparison of texts and holds because both sides come from
// datetime_text. It is strict: an entry synced exactly at the cutoff is not a candidate.
constexpr std::string_view kCleanupCandidates =
    "SELECT * FROM files WHERE backup_config_id = ?1 AND synced_at IS NOT NULL AND synced_at < ?2 ORDER BY "
    "path";

// One text form for every stored date-time, so that comparing texts orders them as times.
std::string datetime_text(Timestamp t) {
    // Rows keep the text they were written with. Another suffix here would leave two spellings of
    // the same instant in the table, and the comparison with the cutoff would then go by the
    // suffix characters.
    return foundation::time::format_rfc3339(t, foundation::time::UtcSuffix::PlusZero);
}

// A folder name may hold "%" or "_", and LIKE ignores the case of ASCII letters, so the prefix is escaped
// for LIKE and then compared exactly (instr) too: "/src/a_b" must not match "/src/aXb" nor "/SRC".
std::string like_pattern(std::string_view prefix) {
    std::string pattern;
    pattern.reserve(prefix.size() + 1);
    for (char c : prefix) {
        // The backslash is the escape character named in the queries, so it needs escaping itself.
        // The prefix "/a_b%" becomes "/a\_b\%%", in which just the last percent sign is a
        // wildcard.
        if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
        pattern.push_back(c);
    }
    pattern.push_back('%');
    return pattern;
}

// Binds a run of parameters, stopping at the first failure.
class Binder {
  public:
    explicit Binder(sqlite::Statement& statement) : statement_(statement) {}
    Binder& text(int i, std::string_view v) {
        return run([&] { return statement_.bind_text(i, v); });
    }
    // An absent value is bound as an explicit NULL, which is what the COALESCE terms of kUpsert
    // test for.
    Binder& optional_text(int i, const std::optional<std::string>& v) {
        return v ? text(i, *v) : run([&] { return statement_.bind_null(i); });
    }
    Binder& int64(int i, std::int64_t v) {
        return run([&] { return statement_.bind_int64(i, v); });
    }
    Binder& int32(int i, std::int32_t v) {
        return run([&] { return statement_.bind_int32(i, v); });
    }
    Binder& optional_int32(int i, std::optional<std::int32_t> v) {
        return v ? int32(i, *v) : run([&] { return statement_.bind_null(i); });
    }
    Binder& blob(int i, std::span<const std::uint8_t> v) {
        return run([&] { return statement_.bind_blob(i, v); });
    }
    // Ends the chain: it moves the outcome out of the binder, so call it once, after the last
    // parameter.
    DbResult<void> result() { return std::move(result_); }

  private:
    template <typename F>
    Binder& run(F&& bind) {
        // Once a bind has failed, the later ones are skipped and the first error is the one
        // reported.
        if (result_) result_ = bind();
        return *this;
    }
    sqlite::Statement& statement_;
    // Starts out as success, so the first bind in a chain does run.
    DbResult<void> result_;
};

// Runs one statement on the pooled connection, which is held only while it runs and its rows are read.
template <typename F>
auto with_statement(sqlite::Pool& pool, std::string_view sql, F&& body)
    -> decltype(body(std::declval<sqlite::Connection&>(), std::declval<sqlite::Statement&>())) {
    // Must be declared before the statement: locals are destroyed in reverse, so the statement is
    // reset and unbound while this caller still holds the connection. With the order swapped, the
    // next borrower could get the connection while the statement was still in use.
    auto connection = pool.acquire();
    if (!connection) return fail(SqliteLocalIndex::map_db_error(std::move(connection.error())));
    auto statement = (*connection)->prepare(sql);
    if (!statement) return fail(SqliteLocalIndex::map_db_error(std::move(statement.error())));
    // The statement is released on return, so the body has to hand back values of its own and not
    // a Row, which points into the statement.
    return body(**connection, *statement);
}

Result<std::vector<LocalIndexEntry>> read_entries(sqlite::Statement& statement) {
    std::vector<LocalIndexEntry> entries;
    for (;;) {
        auto more = statement.step();
        if (!more) return fail(SqliteLocalIndex::map_db_error(std::move(more.error())));
        if (!*more) return entries;
        // One unreadable row fails the whole read, and the entries collected so far are dropped. A
        // caller gets the complete list or an error, not a shortened list.
        auto entry = SqliteLocalIndex::row_to_entry(statement.row());
        if (!entry) return fail(std::move(entry.error()));
        entries.push_back(std::move(*entry));
    }
}

}  // namespace

// The SQLite result code is not carried over. A pool timeout, a constraint failure and a wrong
// column type all become internal errors that differ just in their text, so callers cannot branch
// on the cause.
AppError SqliteLocalIndex::map_db_error(sqlite::DbError error) {
    ErrorSource source{"sqlite", error.text};
    return AppError::internal(fmt::format("SQLite error: {}", error.text), std::move(source));
}

Result<SqliteLocalIndex> SqliteLocalIndex::open(const std::filesystem::path& path) {
    return open(path, sqlite::PoolOptions{});
}

Result<SqliteLocalIndex> SqliteLocalIndex::open(const std::filesystem::path& path,
                                                const sqlite::PoolOptions& pool_options) {
    // A bare file name such as "index.db" has no parent, and there is nothing to create. Folders
    // that already exist are no error for create_directories.
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return fail(AppError::from_io(ec));
    }
    // The pool holds a mutex and can be neither copied nor moved. Keeping it behind a pointer lets
    // the index itself be moved into the Result while the pool stays at its address, which lent
    // connections refer back to.
    auto pool = std::make_unique<sqlite::Pool>(sqlite::ConnectionOptions{path.string()}, pool_options);
    {
        // This first acquire separates a database that cannot be opened from one that cannot be
        // migrated, as the two get different messages. The block ends before the next acquire
        // because the pool has one connection: still held, it would make the second acquire wait
        // until its timeout.
        auto first = pool->acquire();
        if (!first) {
            const std::string text = first.error().text;
            return fail(AppError::internal(fmt::format("Failed to open SQLite database: {}", text),
                                           ErrorSource{"sqlite", text}));
        }
    }
    {
        auto connection = pool->acquire();
        // A failed acquire is folded into the migration result, so both failures take the same way
        // out below.
        DbResult<void> migrated = connection ? sqlite::migrate(**connection, kMigrations)
                                             : DbResult<void>(std::unexpected(std::move(connection.error())));
        if (!migrated) {
            const std::string text = migrated.error().text;
            return fail(AppError::internal(fmt::format("Failed to run SQLite migrations: {}", text),
                                           ErrorSource{"sqlite", text}));
        }
    }
    return SqliteLocalIndex(std::move(pool));
}

// Columns are looked up by name, so neither the order of reads here nor the column order behind
// SELECT * matters, but renaming a column breaks it at run time. The first missing, mistyped or
// unparsable value ends the conversion with an error, and no half-filled entry gets out.
Result<LocalIndexEntry> SqliteLocalIndex::row_to_entry(const sqlite::Row& row) {
    LocalIndexEntry entry;

    auto config_id = row.text("backup_config_id");
    if (!config_id) return fail(map_db_error(std::move(config_id.error())));
    auto parsed_config = foundation::Uuid::parse(*config_id);
    if (!parsed_config)
        return fail(AppError::internal("Invalid UUID in backup_config_id: " + parsed_config.error()));
    entry.backup_config_id = *parsed_config;

    auto remote = row.optional_text("remote_file_id");
    if (!remote) return fail(map_db_error(std::move(remote.error())));
    // Two layers: the outer result says whether the column could be read, the inner optional
    // whether it held a value. NULL is legal here and leaves the field of the entry as it was
    // constructed.
    if (*remote) {
        auto parsed = foundation::Uuid::parse(**remote);
        if (!parsed) return fail(AppError::internal("Invalid UUID in remote_file_id: " + parsed.error()));
        entry.remote_file_id = *parsed;
    }

    auto synced = row.optional_text("synced_at");
    if (!synced) return fail(map_db_error(std::move(synced.error())));
    if (*synced) {
        auto parsed = foundation::time::parse_rfc3339(**synced);
        if (!parsed) return fail(AppError::internal("Invalid datetime in synced_at: " + parsed.error()));
        entry.synced_at = *parsed;
    }

    // Declared NOT NULL in the schema, hence the plain text read: a NULL here is an error, unlike
    // in synced_at.
    auto mtime = row.text("mtime");
    if (!mtime) return fail(map_db_error(std::move(mtime.error())));
    auto parsed_mtime = foundation::time::parse_rfc3339(*mtime);
    if (!parsed_mtime) return fail(AppError::internal("Invalid datetime in mtime: " + parsed_mtime.error()));
    entry.mtime = *parsed_mtime;

    auto path = row.text("path");
    if (!path) return fail(map_db_error(std::move(path.error())));
    entry.path = std::move(*path);
    auto size = row.int64("size");
    if (!size) return fail(map_db_error(std::move(size.error())));
    entry.size = *size;
    auto content_hash = row.optional_text("content_hash");
    if (!content_hash) return fail(map_db_error(std::move(content_hash.error())));
    entry.content_hash = std::move(*content_hash);
    auto name = row.blob("encrypted_name");
    if (!name) return fail(map_db_error(std::move(name.error())));
    entry.encrypted_name = std::move(*name);
    auto nonce = row.blob("encrypted_name_nonce");
    if (!nonce) return fail(map_db_error(std::move(nonce.error())));
    entry.encrypted_name_nonce = std::move(*nonce);
    auto blind = row.blob("blind_index");
    if (!blind) return fail(map_db_error(std::move(blind.error())));
    entry.blind_index = std::move(*blind);
    auto version = row.optional_int64("last_backed_up_version");
    if (!version) return fail(map_db_error(std::move(version.error())));
    if (*version) {
        // SQLite integers have 64 bits and the field has 32, so the range is tested before the
        // cast. A stored 2147483648 is reported with its value; a bare cast would turn it into
        // -2147483648.
        if (**version < std::numeric_limits<std::int32_t>::min() ||
            **version > std::numeric_limits<std::int32_t>::max()) {
            return fail(map_db_error(sqlite::DbError{
                SQLITE_RANGE,
                fmt::format("value {} of column `last_backed_up_version` does not fit in 32 bits",
                            **version)}));
        }
        entry.last_backed_up_version = static_cast<std::int32_t>(**version);
    }
    return entry;
}

namespace {

Result<std::optional<LocalIndexEntry>> select_by_path(sqlite::Statement& statement, const std::string& id,
                                                      std::string_view path) {
    if (auto b = Binder(statement).text(1, id).text(2, path).result(); !b)
        return fail(SqliteLocalIndex::map_db_error(std::move(b.error())));
    // One step is enough, since config id and path form the primary key and at most one row can
    // match. No row is a normal answer, an empty optional inside a successful result, which keeps
    // "not indexed" apart from "could not read".
    auto row = statement.step();
    if (!row) return fail(SqliteLocalIndex::map_db_error(std::move(row.error())));
    if (!*row) return std::optional<LocalIndexEntry>();
    auto entry = SqliteLocalIndex::row_to_entry(statement.row());
    if (!entry) return fail(std::move(entry.error()));
    return std::optional<LocalIndexEntry>(std::move(*entry));
}

}  // namespace

Result<std::optional<LocalIndexEntry>> SqliteLocalIndex::get_by_path(const foundation::Uuid& backup_config_id,
                                                                     std::string_view path) {
    const std::string id = backup_config_id.to_string();
    return with_statement(*pool_, kSelectByPath, [&](sqlite::Connection&, sqlite::Statement& statement) {
        return select_by_path(statement, id, path);
    });
}

namespace {

// Takes a connection and not the pool, so that upsert_files can call it many times inside a
// transaction that already holds the connection.
Result<void> upsert_on(sqlite::Connection& connection, const LocalIndexEntry& entry) {
    auto statement = connection.prepare(kUpsert);
    if (!statement) return fail(SqliteLocalIndex::map_db_error(std::move(statement.error())));
    const std::string id = entry.backup_config_id.to_string();
    const std::string mtime = datetime_text(entry.mtime);
    const std::optional<std::string> remote =
        entry.remote_file_id ? std::optional<std::string>(entry.remote_file_id->to_string()) : std::nullopt;
    const std::optional<std::string> synced =
        entry.synced_at ? std::optional<std::string>(datetime_text(*entry.synced_at)) : std::nullopt;
    // The numbers follow the column list of kUpsert. Swapping two of the blobs or texts would
    // raise no error, since their types agree, so check both places together.
    auto bound = Binder(*statement)
                     .text(1, id)
                     .text(2, entry.path)
                     .int64(3, entry.size)
                     .text(4, mtime)
                     .optional_text(5, entry.content_hash)
                     .blob(6, entry.encrypted_name)
                     .blob(7, entry.encrypted_name_nonce)
                     .blob(8, entry.blind_index)
                     .optional_text(9, remote)
                     .optional_int32(10, entry.last_backed_up_version)
                     .optional_text(11, synced)
                     .result();
    if (!bound) return fail(SqliteLocalIndex::map_db_error(std::move(bound.error())));
    // An INSERT finishes in its first step with false, for done; just the error case needs
    // handling.
    if (auto done = statement->step(); !done)
        return fail(SqliteLocalIndex::map_db_error(std::move(done.error())));
    return {};
}

// Marks one entry; false when there is none.
Result<bool> mark_on(sqlite::Connection& connection, const std::string& id, std::string_view path,
                     std::int32_t version, const foundation::Uuid& remote_file_id, const std::string& now) {
    auto statement = connection.prepare(kMarkBackedUp);
    if (!statement) return fail(SqliteLocalIndex::map_db_error(std::move(statement.error())));
    const std::string remote = remote_file_id.to_string();
    auto bound =
        Binder(*statement).int32(1, version).text(2, remote).text(3, now).text(4, id).text(5, path).result();
    if (!bound) return fail(SqliteLocalIndex::map_db_error(std::move(bound.error())));
    if (auto done = statement->step(); !done)
        return fail(SqliteLocalIndex::map_db_error(std::move(done.error())));
    // Read straight after the step, because the next change on this connection replaces the count.
    // SQLite counts the rows an UPDATE matched even when the new values equal the old ones, so
    // marking a file twice with the same version still gives true.
    return connection.changes() != 0;
}

// Runs `body` on the pooled connection inside one transaction, committed when it succeeds and rolled
// back otherwise. The connection is held for the whole of it.
// `begin` is "BEGIN" for a transaction that only reads.
template <typename F>
auto in_transaction(sqlite::Pool& pool, F&& body, const std::string& begin = "BEGIN IMMEDIATE")
    -> decltype(body(std::declval<sqlite::Connection&>())) {
    auto connection = pool.acquire();
    if (!connection) return fail(SqliteLocalIndex::map_db_error(std::move(connection.error())));
    sqlite::Connection& db = **connection;
    // BEGIN IMMEDIATE takes the write lock at the start. With a plain BEGIN, a batch that read
    // first could find another writer in its way halfway through, when it asks for the lock.
    if (auto begun = db.execute_script(begin); !begun)
        return fail(SqliteLocalIndex::map_db_error(std::move(begun.error())));
    auto result = body(db);
    // The outcome of the rollback is ignored on purpose of reporting: the caller needs the error
    // that stopped the body, not a second one that followed from it.
    if (!result) {
        (void)db.execute_script("ROLLBACK");
        return result;
    }
    // A COMMIT can fail, for example on a busy database, and leave the transaction open. The
    // rollback closes it before the connection returns to the pool; otherwise the next borrower's
    // BEGIN would fail, as SQLite does not nest transactions.
    if (auto committed = db.execute_script("COMMIT"); !committed) {
        (void)db.execute_script("ROLLBACK");
        return fail(SqliteLocalIndex::map_db_error(std::move(committed.error())));
    }
    return result;
}

}  // namespace

Result<void> SqliteLocalIndex::upsert_file(const LocalIndexEntry& entry) {
    auto connection = pool_->acquire();
    if (!connection) return fail(map_db_error(std::move(connection.error())));
    // Without an explicit transaction, SQLite commits this one statement on its own.
    return upsert_on(**connection, entry);
}

Result<std::vector<std::optional<LocalIndexEntry>>> SqliteLocalIndex::get_by_paths(
    const foundation::Uuid& backup_config_id, std::span<const std::string> paths) {
    const std::string id = backup_config_id.to_string();
    // One read transaction: under WAL each statement on its own would take and drop a read lock.
    return in_transaction(
        *pool_,
        [&](sqlite::Connection& db) -> Result<std::vector<std::optional<LocalIndexEntry>>> {
            std::vector<std::optional<LocalIndexEntry>> found;
            found.reserve(paths.size());
            // Answers go by position: found[i] belongs to paths[i], and a path without an entry
            // gets an empty optional. A path given twice is looked up and answered twice.
            for (const auto& path : paths) {
                // Prepared anew per path, but the text is the same, so the connection's cache can
                // supply it. The statement is released at the end of the round, which leaves none
                // in use when the transaction commits.
                auto statement = db.prepare(kSelectByPath);
                if (!statement) return fail(map_db_error(std::move(statement.error())));
                auto entry = select_by_path(*statement, id, path);
                if (!entry) return fail(std::move(entry.error()));
                found.push_back(std::move(*entry));
            }
            return found;
        },
        "BEGIN");
}

Result<void> SqliteLocalIndex::upsert_files(std::span<const LocalIndexEntry> entries) {
    // Nothing to store, so neither the connection nor the write lock is taken.
    if (entries.empty()) return {};
    return in_transaction(*pool_, [&](sqlite::Connection& db) -> Result<void> {
        // The first failure stops the loop and in_transaction undoes the entries stored before it.
        // A path that occurs twice is no failure: the second entry updates the first.
        for (const auto& entry : entries)
            if (auto stored = upsert_on(db, entry); !stored) return stored;
        return {};
    });
}

Result<std::vector<bool>> SqliteLocalIndex::mark_backed_up_many(const foundation::Uuid& backup_config_id,
                                                                std::span<const BackedUpMark> marks) {
    if (marks.empty()) return std::vector<bool>();
    // Taken once, so the whole batch carries one sync time, and taken before the wait for the
    // connection.
    const std::string now = datetime_text(foundation::time::now());
    const std::string id = backup_config_id.to_string();
    return in_transaction(*pool_, [&](sqlite::Connection& db) -> Result<std::vector<bool>> {
        std::vector<bool> found;
        found.reserve(marks.size());
        for (const auto& mark : marks) {
            auto marked = mark_on(db, id, mark.path, mark.version, mark.remote_file_id, now);
            if (!marked) return fail(std::move(marked.error()));
            // An unknown path is recorded as false and does not roll back the others: three marks
            // with an unknown second path give true, false, true and keep both updates. The single
            // mark_backed_up treats the same case as an error.
            found.push_back(*marked);
        }
        return found;
    });
}

Result<std::vector<LocalIndexEntry>> SqliteLocalIndex::list_by_prefix(
    const foundation::Uuid& backup_config_id, std::string_view prefix) {
    const std::string id = backup_config_id.to_string();
    const std::string pattern = like_pattern(prefix);
    return with_statement(
        *pool_, kListByPrefix,
        [&](sqlite::Connection&, sqlite::Statement& statement) -> Result<std::vector<LocalIndexEntry>> {
            if (auto b = Binder(statement).text(1, id).text(2, pattern).text(3, prefix).result(); !b) {
                return fail(map_db_error(std::move(b.error())));
            }
            return read_entries(statement);
        });
}

Result<std::vector<LocalIndexEntry>> SqliteLocalIndex::list_unsynced_after(
    const foundation::Uuid& backup_config_id, std::string_view prefix, std::string_view after,
    std::size_t limit) {
    const std::string id = backup_config_id.to_string();
    const std::string pattern = like_pattern(prefix);
    // LIMIT is a signed 64-bit value, and SQLite reads a negative one as no limit. The largest
    // 64-bit size_t would turn into -1 in a bare cast; the minimum caps it at the largest positive
    // value instead. A limit of 0 gives no rows.
    const auto bounded = static_cast<std::int64_t>(
        std::min<std::size_t>(limit, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())));
    return with_statement(
        *pool_, kListUnsyncedAfter,
        [&](sqlite::Connection&, sqlite::Statement& statement) -> Result<std::vector<LocalIndexEntry>> {
            if (auto b = Binder(statement)
                             .text(1, id)
                             .text(2, pattern)
                             .text(3, prefix)
                             .text(4, after)
                             .int64(5, bounded)
                             .result();
                !b) {
                return fail(map_db_error(std::move(b.error())));
            }
            return read_entries(statement);
        });
}

Result<ports::LocalIndexPort::UnsyncedTotals> SqliteLocalIndex::count_unsynced(
    const foundation::Uuid& backup_config_id, std::string_view prefix) {
    const std::string id = backup_config_id.to_string();
    const std::string pattern = like_pattern(prefix);
    return with_statement(
        *pool_, kCountUnsynced,
        [&](sqlite::Connection&, sqlite::Statement& statement) -> Result<UnsyncedTotals> {
            if (auto b = Binder(statement).text(1, id).text(2, pattern).text(3, prefix).result(); !b) {
                return fail(map_db_error(std::move(b.error())));
            }
            auto more = statement.step();
            if (!more) return fail(map_db_error(std::move(more.error())));
            if (!*more) return UnsyncedTotals{};
            auto files = statement.row().int64("files");
            if (!files) return fail(map_db_error(std::move(files.error())));
            auto bytes = statement.row().int64("bytes");
            if (!bytes) return fail(map_db_error(std::move(bytes.error())));
            // Neither cast can meet a negative number: COUNT starts at zero, and the query lifts
            // negative sizes to zero before adding them.
            return UnsyncedTotals{static_cast<std::uint64_t>(*files), static_cast<std::uint64_t>(*bytes)};
        });
}

Result<void> SqliteLocalIndex::mark_backed_up(const foundation::Uuid& backup_config_id, std::string_view path,
                                              std::int32_t version, const foundation::Uuid& remote_file_id) {
    const std::string now = datetime_text(foundation::time::now());
    auto connection = pool_->acquire();
    if (!connection) return fail(map_db_error(std::move(connection.error())));
    auto marked = mark_on(**connection, backup_config_id.to_string(), path, version, remote_file_id, now);
    if (!marked) return fail(std::move(marked.error()));
    // The UPDATE itself succeeded but matched no row. This gets its own kind of error, so that a
    // caller can tell a file missing from the index from a database failure.
    if (!*marked) return fail(AppError::not_found(fmt::format("File not found in local index: {}", path)));
    return {};
}

Result<std::uint64_t> SqliteLocalIndex::remove_missing(const foundation::Uuid& backup_config_id,
                                                       std::string_view prefix,
                                                       std::span<const std::string> seen_paths) {
    const std::string id = backup_config_id.to_string();
    const std::string pattern = like_pattern(prefix);
    // An empty list means that no file was seen, and the entries under the prefix go in one
    // DELETE. The caller must therefore not pass an empty list for a scan that failed or was cut
    // short.
    if (seen_paths.empty()) {
        return with_statement(
            *pool_, kDeleteByPrefix,
            [&](sqlite::Connection& connection, sqlite::Statement& statement) -> Result<std::uint64_t> {
                if (auto b = Binder(statement).text(1, id).text(2, pattern).text(3, prefix).result(); !b) {
                    return fail(map_db_error(std::move(b.error())));
                }
                if (auto done = statement.step(); !done) return fail(map_db_error(std::move(done.error())));
                return static_cast<std::uint64_t>(connection.changes());
            });
    }

    // The paths are copied out first and the connection is given back before the deletions begin,
    // because each of those acquires it again. Deleting from within this body would wait for the
    // connection it holds itself.
    auto stored = with_statement(
        *pool_, kSelectPathsByPrefix,
        [&](sqlite::Connection&, sqlite::Statement& statement) -> Result<std::vector<std::string>> {
            if (auto b = Binder(statement).text(1, id).text(2, pattern).text(3, prefix).result(); !b) {
                return fail(map_db_error(std::move(b.error())));
            }
            std::vector<std::string> paths;
            for (;;) {
                auto more = statement.step();
                if (!more) return fail(map_db_error(std::move(more.error())));
                if (!*more) return paths;
                auto path = statement.row().text("path");
                if (!path) return fail(map_db_error(std::move(path.error())));
                paths.push_back(std::move(*path));
            }
        });
    if (!stored) return fail(std::move(stored.error()));

    // The views point into the caller's strings, which have to stay unchanged for the length of
    // this call. With "a", "b" and "c" stored and "a" and "c" seen, one deletion runs and the
    // result is 1.
    const std::unordered_set<std::string_view> seen(seen_paths.begin(), seen_paths.end());
    std::uint64_t deleted = 0;
    for (const std::string& path : *stored) {
        if (seen.contains(path)) continue;
        // Each deletion takes the connection on its own, so other callers interleave between them.
        auto done = with_statement(
            *pool_, kDeleteByPath, [&](sqlite::Connection&, sqlite::Statement& statement) -> Result<void> {
                if (auto b = Binder(statement).text(1, id).text(2, path).result(); !b) {
                    return fail(map_db_error(std::move(b.error())));
                }
                if (auto step = statement.step(); !step) return fail(map_db_error(std::move(step.error())));
                return {};
            });
        // There is no transaction around the loop: deletions made before a failure stay, and their
        // number is not reported. Calling again with the same list carries on, since the removed
        // paths are no longer among those stored.
        if (!done) return fail(std::move(done.error()));
        ++deleted;
    }
    return deleted;
}

Result<std::vector<LocalIndexEntry>> SqliteLocalIndex::find_cleanup_candidates(
    const foundation::Uuid& backup_config_id, Timestamp before) {
    const std::string id = backup_config_id.to_string();
    // Brought into the same text form as the stored synced_at values, which the comparison in the
    // query depends on.
    const std::string cutoff = datetime_text(before);
    return with_statement(
        *pool_, kCleanupCandidates,
        [&](sqlite::Connection&, sqlite::Statement& statement) -> Result<std::vector<LocalIndexEntry>> {
            if (auto b = Binder(statement).text(1, id).text(2, cutoff).result(); !b) {
                return fail(map_db_error(std::move(b.error())));
            }
            return read_entries(statement);
        });
}

}  // namespace quillmere_core::adapters
