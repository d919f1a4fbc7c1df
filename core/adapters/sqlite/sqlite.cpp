/*
 * Wraps the SQLite C interface in owning types, shares one connection among callers in order of
 * arrival, and brings the schema up to date against a ledger table. A caller acquires the
 * connection, prepares a statement, binds and steps it, and reads columns by name from the current
 * row. Destructors undo this in reverse: the statement goes back to its connection's cache reset,
 * and the connection goes back to the pool. Failures travel as returned values with a code and a
 * text. The pool's mutex covers only its bookkeeping; a flag keeps the connection exclusive while
 * it is tested or opened outside the lock.
 */
#include "core/adapters/sqlite/sqlite.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>

#include "foundation/log/log.hpp"

namespace quillmere_core::adapters::sqlite {

// Sole owner of a prepared statement, held through shared pointers by the cache and by each
// Statement lent from it. It is finalized when the last of them goes; a copy would finalize it
// twice.
struct CachedStatement {
    explicit CachedStatement(sqlite3_stmt* s) : stmt(s) {}
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    ~CachedStatement() { sqlite3_finalize(stmt); }
    sqlite3_stmt* stmt;
};

namespace {

// For failures found by this code and not by SQLite, so the code is the generic one and the text
// carries the detail.
DbError own_error(std::string text) {
    return DbError{SQLITE_ERROR, std::move(text)};
}

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
    }
}

}  // namespace

// ---- Row

DbResult<int> Row::find(std::string_view column) const {
    // With columns a, b, c, finding b sets next_ to 2, so c is found at the first step; a search
    // for a then starts at 3 % 3 = 0. If two columns share a name, the answer depends on what was
    // read before, so selected names should be distinct. With no columns the loop is skipped, and
    // with it the division by zero.
    const int count = sqlite3_column_count(stmt_);
    // Columns are mostly read in the order they are selected: the search starts after the one found
    // last, so that reading a row of eleven columns is not a search from the first for each.
    for (int step = 0; step < count; ++step) {
        const int i = (next_ + step) % count;
        const char* name = sqlite3_column_name(stmt_, i);
        if (name != nullptr && column == name) {
            next_ = i + 1;
            return i;
        }
    }
    return std::unexpected(own_error(fmt::format("no column named `{}`", column)));
}

// Gives the column's index when the stored type is exactly the one asked for, nothing for NULL,
// and an error otherwise. SQLite would convert silently, for instance text "12x" to the integer
// 12; this check prevents that.
DbResult<std::optional<int>> Row::typed(std::string_view column, int type) const {
    auto index = find(column);
    if (!index) return std::unexpected(std::move(index.error()));
    // Has to be asked before a value is fetched, because fetching may convert the value in place
    // and leave its type undefined.
    const int actual = sqlite3_column_type(stmt_, *index);
    if (actual == SQLITE_NULL) return std::optional<int>();
    if (actual != type) {
        return std::unexpected(own_error(fmt::format("column `{}` holds {}, which cannot be read as {}",
                                                     column, type_name(actual), type_name(type))));
    }
    return std::optional<int>(*index);
}

DbResult<std::optional<std::string>> Row::optional_text(std::string_view column) const {
    auto index = typed(column, SQLITE_TEXT);
    if (!index) return std::unexpected(std::move(index.error()));
    if (!*index) return std::optional<std::string>();
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, **index));
    // Asked after the text, so that it counts the bytes of the UTF-8 form. Using this length
    // instead of the terminator keeps zero bytes inside the text.
    const int size = sqlite3_column_bytes(stmt_, **index);
    return std::optional<std::string>(std::in_place, text == nullptr ? "" : text,
                                      static_cast<std::size_t>(size));
}

// For columns that must have a value: NULL, which optional_text passes on as nothing, becomes an
// error here.
DbResult<std::string> Row::text(std::string_view column) const {
    auto value = optional_text(column);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::unexpected(own_error(fmt::format("unexpected NULL in column `{}`", column)));
    return std::move(**value);
}

DbResult<std::optional<std::int64_t>> Row::optional_int64(std::string_view column) const {
    auto index = typed(column, SQLITE_INTEGER);
    if (!index) return std::unexpected(std::move(index.error()));
    if (!*index) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, **index));
}

DbResult<std::int64_t> Row::int64(std::string_view column) const {
    auto value = optional_int64(column);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::unexpected(own_error(fmt::format("unexpected NULL in column `{}`", column)));
    return **value;
}

DbResult<std::vector<std::uint8_t>> Row::blob(std::string_view column) const {
    auto index = typed(column, SQLITE_BLOB);
    if (!index) return std::unexpected(std::move(index.error()));
    if (!*index) return std::unexpected(own_error(fmt::format("unexpected NULL in column `{}`", column)));
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, **index));
    const int size = sqlite3_column_bytes(stmt_, **index);
    // SQLite gives a null pointer for a blob of length zero. SQL NULL was already refused above,
    // so this is an empty value.
    if (data == nullptr) return std::vector<std::uint8_t>();
    return std::vector<std::uint8_t>(data, data + size);
}

// ---- Statement

Statement::Statement(std::shared_ptr<CachedStatement> cached, sqlite3* db)
    : cached_(std::move(cached)), db_(db) {}

// The source is left without a cached statement, so its destructor does nothing and the statement
// is reset only once.
Statement::Statement(Statement&& other) noexcept : cached_(std::move(other.cached_)), db_(other.db_) {}

// The statement lives on in the cache, so it must be handed back clean: the reset ends a read
// still in progress, and clearing the bindings keeps one user's values from reaching the next.
Statement::~Statement() {
    if (!cached_) return;
    sqlite3_reset(cached_->stmt);
    sqlite3_clear_bindings(cached_->stmt);
}

DbResult<void> Statement::check(int rc) {
    if (rc == SQLITE_OK) return {};
    // The message is that of the connection's latest failure, so it is taken at once, before
    // another call can replace it.
    return std::unexpected(DbError{rc, sqlite3_errmsg(db_)});
}

// Parameter indexes start at 1. SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so
// the caller's buffer need not outlive it.
DbResult<void> Statement::bind_text(int index, std::string_view value) {
    return check(
        sqlite3_bind_text64(cached_->stmt, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

DbResult<void> Statement::bind_int64(int index, std::int64_t value) {
    return check(sqlite3_bind_int64(cached_->stmt, index, value));
}

DbResult<void> Statement::bind_int32(int index, std::int32_t value) {
    return check(sqlite3_bind_int(cached_->stmt, index, value));
}

DbResult<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
    // A null data pointer would bind SQL NULL, not an empty blob.
    if (value.empty()) return check(sqlite3_bind_zeroblob(cached_->stmt, index, 0));
    return check(sqlite3_bind_blob64(cached_->stmt, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

DbResult<void> Statement::bind_null(int index) {
    return check(sqlite3_bind_null(cached_->stmt, index));
}

// True means that a row is ready to be read, false that the statement has finished. Values for new
// parameters have to be bound before the first step.
DbResult<bool> Statement::step() {
    const int rc = sqlite3_step(cached_->stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(DbError{rc, sqlite3_errmsg(db_)});
}

// The row only borrows the statement: it shows whatever row the latest step reached and must not
// be used after the Statement is gone.
Row Statement::row() const {
    return Row(cached_->stmt);
}

// ---- Connection

Connection::Connection(sqlite3* db, std::size_t cache_capacity) : db_(db), cache_capacity_(cache_capacity) {}

// Cached statements are released before the handle is closed. If one is still lent out,
// sqlite3_close_v2 puts off the real closing until that statement is finalized.
Connection::~Connection() {
    lru_.clear();
    by_sql_.clear();
    sqlite3_close_v2(db_);
}

DbError Connection::last_error() const {
    return DbError{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

// Foreign keys and the sync mode are settings of a connection, not of the file, so they have to be
// set again on each one opened here.
DbResult<std::unique_ptr<Connection>> Connection::open(const ConnectionOptions& options) {
    sqlite3* db = nullptr;
    // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use it at
    // the same time. The pool keeps to this by lending it to one holder.
    const int rc = sqlite3_open_v2(options.path.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite normally provides a handle even when opening fails; it holds the message and
        // still has to be closed. Only when no handle could be allocated does the text come from
        // the code alone.
        DbError error{rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
        sqlite3_close_v2(db);
        return std::unexpected(std::move(error));
    }
    // From here on the object owns the handle, so the early returns below close it. A cache
    // capacity of 0 is raised to 1.
    std::unique_ptr<Connection> connection(
        new Connection(db, std::max<std::size_t>(options.statement_cache_capacity, 1)));
    sqlite3_extended_result_codes(db, 1);
    if (sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count())) != SQLITE_OK) {
        return std::unexpected(connection->last_error());
    }
    // Under WAL, NORMAL syncs at checkpoints only: a commit stays atomic and a power loss may lose the
    // last commits, which the next scan and backup redo.
    if (auto r = connection->execute_script(
            "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;");
        !r) {
        return std::unexpected(std::move(r.error()));
    }
    return connection;
}

// The cache key is the exact SQL text, so a difference in spacing makes a second entry. Two
// Statements for the same text share one sqlite3_stmt with its bindings and position, so the first
// has to be given back before that text is prepared again.
DbResult<Statement> Connection::prepare(std::string_view sql) {
    const std::string key(sql);
    if (auto found = by_sql_.find(key); found != by_sql_.end()) {
        // Moves the entry to the front as the most recently used. Splicing keeps list iterators
        // valid, so the one stored in by_sql_ needs no update.
        lru_.splice(lru_.begin(), lru_, found->second);
        return Statement(found->second->second, db_);
    }
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(last_error());
    }
    // Text that is empty or only a comment compiles without an error but yields no statement.
    if (stmt == nullptr) return std::unexpected(own_error("empty statement"));
    auto cached = std::make_shared<CachedStatement>(stmt);
    lru_.emplace_front(key, cached);
    by_sql_[key] = lru_.begin();
    // With a capacity of 2, preparing A, B and C in turn drops A. The map entry goes first,
    // because its key is read from the list node that is then removed.
    if (lru_.size() > cache_capacity_) {
        by_sql_.erase(lru_.back().first);
        lru_.pop_back();  // a statement still lent out lives on until it is given back
    }
    return Statement(std::move(cached), db_);
}

// Runs every statement in the text in turn and stops at the first failure. What ran before it
// stays in effect unless the caller has opened a transaction around the script.
DbResult<void> Connection::execute_script(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    DbError error{rc, message != nullptr ? message : sqlite3_errstr(rc)};
    // SQLite allocated the message, so SQLite must free it, and only after its text has been
    // copied into the error.
    sqlite3_free(message);
    return std::unexpected(std::move(error));
}

std::int64_t Connection::changes() const {
    return sqlite3_changes64(db_);
}

DbResult<void> Connection::ping() {
    auto statement = prepare("SELECT 1");
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return {};
}

// ---- Pool

PooledConnection::~PooledConnection() {
    // The holder keeps a plain pointer, so the pool has to outlive it. The test skips a holder
    // that no longer has a connection to return.
    if (pool_ != nullptr && connection_) pool_->give_back(std::move(connection_));
}

Pool::Pool(ConnectionOptions connection, PoolOptions options)
    : connection_options_(std::move(connection)), options_(options) {}

std::size_t Pool::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::size_t Pool::connections_opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

// Waiters are served in order of their tickets. The timeout covers the wait in the queue, not the
// testing or opening that follows.
DbResult<PooledConnection> Pool::acquire() {
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + options_.acquire_timeout;
    std::unique_ptr<Connection> connection;
    {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        queue_.push_back(ticket);
        // Both conditions are needed: the connection is free, and this ticket is at the front.
        // Without the second, a late caller that happened to wake first could overtake the others.
        const bool served =
            cv_.wait_until(lock, deadline, [&] { return !in_use_ && queue_.front() == ticket; });
        if (!served) {
            queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
            cv_.notify_all();  // the next in line may now be at the front
            return std::unexpected(
                own_error(fmt::format("timed out after {} ms waiting for the database connection",
                                      options_.acquire_timeout.count())));
        }
        queue_.pop_front();
        // Set before the lock is released, so that no one else gets in while the connection is
        // tested or opened below. The idle connection may be null, as it is on first use.
        in_use_ = true;
        connection = std::move(idle_);
    }
    const auto waited = std::chrono::steady_clock::now() - started;
    if (waited > options_.slow_acquire_warning) {
        foundation::log::warn(
            kLogTarget, "Slow wait for the database connection",
            {{"waited_ms", std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()}});
    }
    auto ready = prepare_for_use(std::move(connection));
    if (!ready) {
        // Frees the place although there is no connection. Otherwise in_use_ would stay set and
        // each later caller would time out; this way the next one tries to open afresh.
        give_back(nullptr);
        return std::unexpected(std::move(ready.error()));
    }
    return PooledConnection(this, std::move(*ready));
}

// Runs without mutex_ held, because opening may be slow and the counter takes the lock itself. A
// connection that is too long idle, too old or fails its test is replaced within the same call, so
// the caller sees an error only if opening fails.
DbResult<std::unique_ptr<Connection>> Pool::prepare_for_use(std::unique_ptr<Connection> connection) {
    const auto now = std::chrono::steady_clock::now();
    if (connection && (now - connection->last_used > options_.idle_timeout ||
                       now - connection->opened_at() > options_.max_lifetime)) {
        connection.reset();
    }
    if (connection && options_.test_before_acquire && !connection->ping()) connection.reset();
    if (!connection) {
        auto opened = Connection::open(connection_options_);
        if (!opened) return std::unexpected(std::move(opened.error()));
        connection = std::move(*opened);
        std::lock_guard lock(mutex_);
        ++opened_;
    }
    return connection;
}

void Pool::give_back(std::unique_ptr<Connection> connection) {
    if (connection) connection->last_used = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    idle_ = std::move(connection);
    in_use_ = false;
    // Wakes all waiters because only the one whose ticket is in front may go on; waking a single
    // one could pick another, which would just sleep again.
    cv_.notify_all();
}

// ---- Migrations

std::vector<std::uint8_t> migration_checksum(std::string_view sql) {
    // SHA-384 gives 384 / 8 = 48 bytes. The digest covers the exact text, so even a changed space
    // in an applied migration counts as a change.
    std::vector<std::uint8_t> digest(48);
    unsigned int size = 0;
    EVP_Digest(sql.data(), sql.size(), digest.data(), &size, EVP_sha384(), nullptr);
    digest.resize(size);
    return digest;
}

namespace {

struct LedgerRow {
    bool success;
    std::vector<std::uint8_t> checksum;
};

DbResult<std::map<std::int64_t, LedgerRow>> read_ledger(Connection& connection) {
    auto statement = connection.prepare(
        fmt::format("SELECT version, success, checksum FROM {} ORDER BY version", kLedgerTable));
    if (!statement) return std::unexpected(std::move(statement.error()));
    std::map<std::int64_t, LedgerRow> rows;
    for (;;) {
        auto more = statement->step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        const Row row = statement->row();
        auto version = row.int64("version");
        auto success = row.int64("success");
        auto checksum = row.blob("checksum");
        if (!version) return std::unexpected(std::move(version.error()));
        if (!success) return std::unexpected(std::move(success.error()));
        if (!checksum) return std::unexpected(std::move(checksum.error()));
        rows[*version] = LedgerRow{*success != 0, std::move(*checksum)};
    }
    return rows;
}

// Runs one migration and its ledger entry in a single transaction, so that either both take effect
// or neither does. The migration's SQL must therefore not begin or commit a transaction of its
// own.
DbResult<void> apply(Connection& connection, const Migration& migration) {
    const auto started = std::chrono::steady_clock::now();
    // IMMEDIATE takes the write lock at once, so after the ledger is read again below no other
    // process can apply the same migration before the commit.
    if (auto r = connection.execute_script("BEGIN IMMEDIATE"); !r) return r;
    auto rollback = [&](DbError error) -> DbResult<void> {
        (void)connection.execute_script("ROLLBACK");
        // The first error is the one returned; the outcome of the ROLLBACK is ignored so that it
        // cannot hide the cause.
        return std::unexpected(std::move(error));
    };
    // Another process may have applied it since the ledger was read.
    auto ledger = read_ledger(connection);
    if (!ledger) return rollback(std::move(ledger.error()));
    if (ledger->contains(migration.version)) {
        (void)connection.execute_script("ROLLBACK");
        return {};
    }

    if (auto r = connection.execute_script(std::string(migration.sql)); !r) {
        return rollback(DbError{r.error().code, fmt::format("while executing migration {}: {}",
                                                            migration.version, r.error().text)});
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    {
        auto insert =
            connection.prepare(fmt::format("INSERT INTO {} (version, description, success, checksum, "
                                           "execution_time) VALUES (?1, ?2, 1, ?3, ?4)",
                                           kLedgerTable));
        if (!insert) return rollback(std::move(insert.error()));
        const auto checksum = migration_checksum(migration.sql);
        // Each bind runs only if the one before it succeeded, so the first failure is kept and
        // reported.
        DbResult<void> bound = insert->bind_int64(1, migration.version);
        if (bound) bound = insert->bind_text(2, migration.description);
        if (bound) bound = insert->bind_blob(3, checksum);
        // In nanoseconds, counted from before BEGIN, so it includes any wait for the write lock.
        if (bound) bound = insert->bind_int64(4, took.count());
        if (!bound) return rollback(std::move(bound.error()));
        if (auto done = insert->step(); !done) return rollback(std::move(done.error()));
    }
    // A COMMIT that fails, for instance because the database is busy, can leave the transaction
    // open, so it is rolled back here.
    if (auto r = connection.execute_script("COMMIT"); !r) return rollback(std::move(r.error()));
    return {};
}

}  // namespace

// Checks the whole ledger before it changes the schema, then applies what is missing in ascending
// order. With 1 and 2 recorded and 3, 1, 2 passed in, only 3 runs.
DbResult<void> migrate(Connection& connection, std::span<const Migration> migrations) {
    const std::string create = fmt::format(
        "CREATE TABLE IF NOT EXISTS {} (\n"
        "    version BIGINT PRIMARY KEY,\n"
        "    description TEXT NOT NULL,\n"
        "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
        "    success BOOLEAN NOT NULL,\n"
        "    checksum BLOB NOT NULL,\n"
        "    execution_time BIGINT NOT NULL\n"
        ");",
        kLedgerTable);
    if (auto r = connection.execute_script(create); !r) return r;

    auto ledger = read_ledger(connection);
    if (!ledger) return std::unexpected(std::move(ledger.error()));
    for (const auto& [version, row] : *ledger) {
        if (!row.success)
            return std::unexpected(own_error(fmt::format("migration {} is recorded as failed", version)));
        const auto known = std::find_if(migrations.begin(), migrations.end(),
                                        [&](const Migration& m) { return m.version == version; });
        // Refuses a database that has a migration this program does not have, such as one already
        // moved on by a newer build.
        if (known == migrations.end()) {
            return std::unexpected(own_error(
                fmt::format("migration {} is recorded in the ledger but unknown to this program", version)));
        }
        if (row.checksum != migration_checksum(known->sql)) {
            return std::unexpected(own_error(
                fmt::format("migration {} was changed after it was applied (checksum mismatch)", version)));
        }
    }

    std::vector<Migration> ordered(migrations.begin(), migrations.end());
    std::sort(ordered.begin(), ordered.end(),
              [](const Migration& a, const Migration& b) { return a.version < b.version; });
    for (const Migration& migration : ordered) {
        if (ledger->contains(migration.version)) continue;
        // Each migration commits by itself: if the third of four fails, the first two stay applied
        // and the next run goes on from the third.
        if (auto r = apply(connection, migration); !r) return r;
    }
    return {};
}

}  // namespace quillmere_core::adapters::sqlite
