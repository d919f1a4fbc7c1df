#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// A small RAII layer over the sqlite3 C API: connections with a statement cache, positional binding,
// typed column reads by name, a pool of one connection and a forward-only migration ledger.
namespace quillmere_core::adapters::sqlite {

inline constexpr const char* kLogTarget = "quillmere_core::adapters::sqlite";

struct DbError {
    int code = SQLITE_ERROR;  // the SQLite result code, or SQLITE_ERROR for our own failures
    std::string text;

    bool operator==(const DbError&) const = default;
};

template <typename T>
using DbResult = std::expected<T, DbError>;

struct ConnectionOptions {
    std::string path;
    std::chrono::milliseconds busy_timeout{5'000};
    std::size_t statement_cache_capacity = 100;
};

// One row of a stepped statement; columns are found by name, which the statement selects once each.
class Row {
  public:
    explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

    DbResult<std::string> text(std::string_view column) const;
    DbResult<std::optional<std::string>> optional_text(std::string_view column) const;
    DbResult<std::int64_t> int64(std::string_view column) const;
    DbResult<std::optional<std::int64_t>> optional_int64(std::string_view column) const;
    DbResult<std::vector<std::uint8_t>> blob(std::string_view column) const;

  private:
    DbResult<int> find(std::string_view column) const;
    // The column's index, or nullopt when it holds NULL; fails on a missing column or another class.
    DbResult<std::optional<int>> typed(std::string_view column, int type) const;

    sqlite3_stmt* stmt_;
    mutable int next_ = 0;  // where find starts looking
};

struct CachedStatement;

// A prepared statement borrowed from its connection's cache; reset and unbound when released.
class Statement {
  public:
    Statement(std::shared_ptr<CachedStatement> cached, sqlite3* db);
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as ?1, ?2, ... in the text.
    DbResult<void> bind_text(int index, std::string_view value);
    DbResult<void> bind_int64(int index, std::int64_t value);
    DbResult<void> bind_int32(int index, std::int32_t value);
    DbResult<void> bind_blob(int index, std::span<const std::uint8_t> value);
    DbResult<void> bind_null(int index);

    // True with a row ready, false when done.
    DbResult<bool> step();
    Row row() const;

  private:
    DbResult<void> check(int rc);
    std::shared_ptr<CachedStatement> cached_;
    sqlite3* db_;
};

class Connection {
  public:
    static DbResult<std::unique_ptr<Connection>> open(const ConnectionOptions& options);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    DbResult<Statement> prepare(std::string_view sql);
    // Runs a text of one or more statements, without parameters.
    DbResult<void> execute_script(const std::string& sql);
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    // A cheap round trip, run before the pool hands the connection out.
    DbResult<void> ping();

    std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }
    std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();

  private:
    Connection(sqlite3* db, std::size_t cache_capacity);
    DbError last_error() const;

    sqlite3* db_;
    std::size_t cache_capacity_;
    std::list<std::pair<std::string, std::shared_ptr<CachedStatement>>> lru_;
    std::unordered_map<std::string, decltype(lru_)::iterator> by_sql_;
    std::chrono::steady_clock::time_point opened_at_ = std::chrono::steady_clock::now();
};

struct PoolOptions {
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds slow_acquire_warning{2'000};
    std::chrono::milliseconds idle_timeout{600'000};
    std::chrono::milliseconds max_lifetime{1'800'000};
    bool test_before_acquire = true;
};

class Pool;

// The pool's one connection, lent to one caller; going out of scope gives it back.
class PooledConnection {
  public:
    PooledConnection(Pool* pool, std::unique_ptr<Connection> connection)
        : pool_(pool), connection_(std::move(connection)) {}
    PooledConnection(PooledConnection&&) noexcept = default;
    PooledConnection& operator=(PooledConnection&&) = delete;
    ~PooledConnection();

    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

  private:
    Pool* pool_;
    std::unique_ptr<Connection> connection_;
};

// At most one open connection, none kept open at least. Waiters are served in arrival order and fail
// after `acquire_timeout`; an idle or old connection is closed and replaced at the next acquire.
class Pool {
  public:
    Pool(ConnectionOptions connection, PoolOptions options);
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    DbResult<PooledConnection> acquire();

    std::size_t waiting() const;
    std::size_t connections_opened() const;

  private:
    friend class PooledConnection;
    void give_back(std::unique_ptr<Connection> connection);
    DbResult<std::unique_ptr<Connection>> prepare_for_use(std::unique_ptr<Connection> connection);

    const ConnectionOptions connection_options_;
    const PoolOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::uint64_t> queue_;
    std::uint64_t next_ticket_ = 0;
    bool in_use_ = false;
    std::unique_ptr<Connection> idle_;
    std::size_t opened_ = 0;
};

struct Migration {
    std::int64_t version;
    std::string_view description;
    std::string_view sql;
};

inline constexpr const char* kLedgerTable = "schema_migrations";

// Creates the ledger when missing, refuses a ledger that records a failed migration, an unknown
// version or a changed text (SHA-384 checksum), then applies the missing migrations in version
// order, each with its ledger row in one transaction.
DbResult<void> migrate(Connection& connection, std::span<const Migration> migrations);

// SHA-384 of the migration text, byte for byte.
std::vector<std::uint8_t> migration_checksum(std::string_view sql);

}  // namespace quillmere_core::adapters::sqlite
