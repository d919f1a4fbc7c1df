// The stand-in's data file. With "--data FILE" every record a restart needs is kept in one SQLite file:
// the records stay in memory as the working model, each call's changes are written through in one
// transaction before it is answered, and the whole file is read back at start. A row is one record as
// the JSON its type declares (standin.hpp), under its table's name and key.
//
// A file this program did not make is never written: it is created whole under a temporary name and
// linked into place, and an existing file is opened for writing only once it has shown our application
// id and a schema this program knows.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/adapters/sqlite/sqlite.hpp"
#include "testing/service_standin/standin.hpp"

namespace standin {

namespace {

namespace sqlite = quillmere_core::adapters::sqlite;

constexpr std::int64_t kApplicationId = 0x514d5354;  // "QMST"
constexpr std::int64_t kSchemaVersion = 1;

using Visit = std::function<void(const std::string& key, const std::string& row)>;

// One table of the state: how its rows are read from memory, loaded and listed.
struct Table {
    std::string name;
    const void* address;
    std::function<std::optional<std::string>(const std::string& key)> row;  // none: erased
    std::function<void(const std::string& key, const std::string& row)> load;
    std::function<void(const Visit&)> each;
};

template <class Key>
Key key_from(const std::string& text) {
    if constexpr (std::is_same_v<Key, std::string>)
        return text;
    else
        return json::parse(text).template get<Key>();
}

template <class Key, class Value>
Table map_table(std::string name, std::map<Key, Value>& map) {
    return {std::move(name), &map,
            [&map](const std::string& key) -> std::optional<std::string> {
                const auto it = map.find(key_from<Key>(key));
                if (it == map.end()) return std::nullopt;
                return json(it->second).dump();
            },
            [&map](const std::string& key, const std::string& row) {
                map[key_from<Key>(key)] = json::parse(row).template get<Value>();
            },
            [&map](const Visit& visit) {
                for (const auto& [key, value] : map) visit(row_key(key), json(value).dump());
            }};
}

template <class Key>
Table set_table(std::string name, std::set<Key>& set) {
    return {std::move(name), &set,
            [&set](const std::string& key) -> std::optional<std::string> {
                if (!set.contains(key_from<Key>(key))) return std::nullopt;
                return "true";
            },
            [&set](const std::string& key, const std::string&) { set.insert(key_from<Key>(key)); },
            [&set](const Visit& visit) {
                for (const auto& key : set) visit(row_key(key), "true");
            }};
}

template <class Value>
Table value_table(std::string name, Value& value) {
    return {std::move(name), &value,
            [&value](const std::string&) -> std::optional<std::string> { return json(value).dump(); },
            [&value](const std::string&, const std::string& row) {
                value = json::parse(row).template get<Value>();
            },
            [&value](const Visit& visit) { visit("value", json(value).dump()); }};
}

// Every table a restart needs. Tokens, scripts, the request log and the test controls are left out: a
// restart forgets them, and the program signs in again at every start.
std::vector<Table>& tables() {
    Store& s = state.store;
    static std::vector<Table> all = {
        map_table("user", state.users),
        value_table("counter", state.counter),
        map_table("wrapped_key", s.wrapped_keys),
        map_table("device", s.devices),
        map_table("storage", s.storages),
        map_table("backup_config", s.backup_configs),
        map_table("backup_job", s.backup_jobs),
        map_table("backup_job_file", s.backup_job_files),
        map_table("restore_job", s.restore_jobs),
        map_table("restore_job_file", s.restore_job_files),
        map_table("file_version", s.versions),
        map_table("file", s.files),
        map_table("chunk", s.chunks),
        map_table("version_chunks", s.version_chunks),
        map_table("gc_run", s.gc_runs),
        map_table("retention_days", s.retention_days),
        value_table("policies", s.policies),
        map_table("policy_skips", s.policy_skips),
        set_table("policy_accepted", s.policy_accepted),
    };
    return all;
}

Table& table_at(const void* address) {
    for (Table& t : tables())
        if (t.address == address) return t;
    throw std::logic_error("a changed record belongs to no stored table");
}

struct DataFile {
    std::string path;
    std::unique_ptr<sqlite::Connection> db;
    int lock_fd = -1;  // held open for the life of the program: it carries the lock
    std::uint64_t written_counter = 0;
};

DataFile data;
[[noreturn]] void stop(const std::string& path, const std::string& reason) {
    std::fprintf(stderr, "service_standin: cannot use the data file %s: %s\n", path.c_str(), reason.c_str());
    std::fflush(stderr);
    ::_exit(2);
}

std::string reason_of(const sqlite::DbError& error) {
    switch (error.code & 0xff) {
        case SQLITE_FULL:
            return "the disk is full (" + error.text + ")";
        case SQLITE_READONLY:
        case SQLITE_PERM:
            return "the file or its folder is read-only (" + error.text + ")";
        case SQLITE_NOTADB:
            return "it is not an SQLite database, so not a file of this stand-in (" + error.text + ")";
        case SQLITE_CANTOPEN:
            return "it cannot be opened (" + error.text + ")";
        default:
            return error.text;
    }
}

std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

void run(sqlite::Connection& db, const std::string& path, const std::string& sql) {
    if (auto r = db.execute_script(sql); !r) stop(path, reason_of(r.error()));
}

// The values of our identity pragmas, read through a connection that writes nothing: a file that is not
// ours must not even get its journal mode changed.
struct Identity {
    std::int64_t application_id = 0;
    std::int64_t user_version = 0;
};

Identity read_identity(const std::string& path) {
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const auto fail = [&](int code) {
        const sqlite::DbError error{code, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code)};
        sqlite3_close_v2(db);
        stop(path, reason_of(error));
    };
    if (opened != SQLITE_OK) fail(opened);
    Identity identity;
    for (auto [sql, value] : {std::pair{"PRAGMA application_id", &identity.application_id},
                              std::pair{"PRAGMA user_version", &identity.user_version}}) {
        sqlite3_stmt* statement = nullptr;
        int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) *value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        if (rc != SQLITE_ROW) fail(rc);
    }
    sqlite3_close_v2(db);
    return identity;
}

std::string folder_of(const std::string& path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

// Makes a new, empty data file whole under a temporary name and links it into place, so that the name
// never shows a half-made file and a file that appeared meanwhile is left alone.
void create(const std::string& path) {
    const std::string folder = folder_of(path);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        stop(path, "its folder " + folder + " does not exist");
    if (::access(folder.c_str(), W_OK) != 0) stop(path, "its folder " + folder + " is read-only");
    const std::string temporary = path + ".creating-" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) stop(path, errno_text("cannot create a file in its folder"));
    ::close(fd);
    const auto discard = [&temporary] {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((temporary + suffix).c_str());
    };
    {
        auto db = sqlite::Connection::open({.path = temporary});
        if (!db) {
            discard();
            stop(path, reason_of(db.error()));
        }
        // A pragma takes no bound value; both numbers are this program's constants.
        const std::string schema =
            "BEGIN; PRAGMA application_id = " + std::to_string(kApplicationId) +
            "; PRAGMA user_version = " + std::to_string(kSchemaVersion) +
            "; CREATE TABLE record (kind TEXT NOT NULL, key TEXT NOT NULL, row TEXT NOT NULL,"
            " PRIMARY KEY (kind, key)) WITHOUT ROWID; COMMIT;";
        if (auto r = (*db)->execute_script(schema); !r) {
            db->reset();
            discard();
            stop(path, reason_of(r.error()));
        }
    }  // closing the last connection folds the journal into the file
    const bool linked = ::link(temporary.c_str(), path.c_str()) == 0;
    const int link_errno = errno;
    discard();
    if (!linked) {
        errno = link_errno;
        stop(path, link_errno == EEXIST ? "another program created it meanwhile"
                                        : errno_text("cannot put the new file in place"));
    }
}

void take_lock(const std::string& path) {
    data.lock_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (data.lock_fd < 0) stop(path, errno_text("cannot open"));
    if (::flock(data.lock_fd, LOCK_EX | LOCK_NB) != 0)
        stop(path, errno == EWOULDBLOCK ? "another stand-in is using it" : errno_text("cannot lock"));
}

// Refuses a file that is not ours, or of a schema this program does not know, without writing to it.
void check_existing(const std::string& path, const struct stat& info) {
    if (!S_ISREG(info.st_mode)) stop(path, "it is not a regular file");
    if (info.st_size == 0) stop(path, "it is empty, so not a file this stand-in made");
    if (::access(path.c_str(), R_OK | W_OK) != 0) stop(path, "the file is read-only");
    const std::string folder = folder_of(path);
    if (::access(folder.c_str(), W_OK) != 0)
        stop(path, "its folder " + folder + " is read-only (the journal beside the file cannot be written)");
    // Before anything is read: a stand-in serving the file holds SQLite's lock on it too.
    take_lock(path);
    const Identity identity = read_identity(path);
    if (identity.application_id != kApplicationId)
        stop(path, "it belongs to another program (application id " +
                       std::to_string(identity.application_id) + ")");
    const std::int64_t version = identity.user_version;
    if (version > kSchemaVersion)
        stop(path, "it was written by a newer stand-in (schema " + std::to_string(version) +
                       "; this one knows up to " + std::to_string(kSchemaVersion) + ")");
    if (version < 1) stop(path, "it holds no schema of this stand-in");
}

void load(const std::string& path) {
    sqlite::Connection& db = *data.db;
    std::map<std::string, Table*> by_name;
    for (Table& t : tables()) by_name[t.name] = &t;
    auto statement = db.prepare("SELECT kind, key, row FROM record");
    if (!statement) stop(path, reason_of(statement.error()));
    for (;;) {
        auto stepped = statement->step();
        if (!stepped) stop(path, reason_of(stepped.error()));
        if (!*stepped) break;
        const sqlite::Row row = statement->row();
        auto kind = row.text("kind");
        auto key = row.text("key");
        auto body = row.text("row");
        if (!kind || !key || !body) stop(path, "a row cannot be read");
        const auto table = by_name.find(*kind);
        if (table == by_name.end()) stop(path, "it holds rows of an unknown table \"" + *kind + "\"");
        try {
            table->second->load(*key, *body);
        } catch (const std::exception& e) {
            stop(path, "the row " + *key + " of " + *kind + " cannot be read (" + e.what() + ")");
        }
    }
    try {
        state.store.reindex();
    } catch (const std::exception& e) {
        stop(path, std::string("its records do not fit together (") + e.what() + ")");
    }
    data.written_counter = state.counter;
}

}  // namespace

void open_data_file(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) stop(path, errno_text("cannot look at it"));
        create(path);
        take_lock(path);
    } else {
        check_existing(path, info);
    }
    auto db = sqlite::Connection::open({.path = path});
    if (!db) stop(path, reason_of(db.error()));
    data.path = path;
    data.db = std::move(*db);
    // Only this program uses the file (the lock above), so SQLite's own locks are taken once and kept
    // instead of at every transaction; and the journal is folded into the file less often, so that a
    // page many calls change is copied back once for them all.
    run(*data.db, path, "PRAGMA locking_mode = EXCLUSIVE; PRAGMA wal_autocheckpoint = 10000;");
    load(path);
    state.persistent = true;
}

namespace {

// The writer of the data file. A call hands its changed rows over under the state's lock and waits,
// without it, until they are in the file before it is answered; the first waiting call writes what the
// calls handed over so far in one transaction. So a call's rows are never split across transactions,
// a crash leaves the file as before or after each call, and no call is answered (nor shows in another
// call's answer) before its rows are written, while the next calls are handled during the commit and
// calls close together share one. In WAL mode with synchronous NORMAL a commit is in the file once the
// write returns: a crash of this program keeps it (only a power loss might not, which the stand-in
// need not survive).
struct Writer {
    std::mutex mutex;
    std::condition_variable written;
    // Rows handed over and not yet taken by the writer, by (table, key): the last form wins, none for an
    // erased row. `forget`: a reset came first, so the transaction starts by emptying the file.
    std::map<std::pair<std::string, std::string>, std::optional<std::string>> pending;
    bool forget = false;
    std::uint64_t handed = 0;  // tickets given for changes
    std::uint64_t done = 0;    // every change up to this ticket is in the file
    bool writing = false;      // a call is writing a transaction
    std::optional<std::size_t> kill_after_rows;
    // The connection is used by the call that writes and by the "data_limit" control.
    std::mutex db_mutex;
};

// Never destroyed: a connection thread may still wait on it while the program ends.
Writer& writer() {
    static Writer* const w = new Writer;
    return *w;
}

void write_batch(std::map<std::pair<std::string, std::string>, std::optional<std::string>> rows, bool forget,
                 std::optional<std::size_t> kill_after_rows) {
    sqlite::Connection& db = *data.db;
    const auto check = [](const auto& result) {
        if (!result) stop(data.path, reason_of(result.error()));
    };
    // Every statement of a write comes from the connection's cache: compiled once, not at every call.
    const auto step = [&db, &check](const char* sql) {
        auto statement = db.prepare(sql);
        check(statement);
        check(statement->step());
    };
    std::lock_guard lock(writer().db_mutex);
    step("BEGIN IMMEDIATE");
    if (forget) step("DELETE FROM record");
    std::size_t written = 0;
    for (const auto& [at, row] : rows) {
        if (kill_after_rows && written++ == *kill_after_rows) ::raise(SIGKILL);
        auto statement = db.prepare(row ? "INSERT OR REPLACE INTO record (kind, key, row) VALUES (?1, ?2, ?3)"
                                        : "DELETE FROM record WHERE kind = ?1 AND key = ?2");
        check(statement);
        check(statement->bind_text(1, at.first));
        check(statement->bind_text(2, at.second));
        if (row) check(statement->bind_text(3, *row));
        check(statement->step());
    }
    step("COMMIT");
}

}  // namespace

std::uint64_t write_changes() {
    if (!data.db) return 0;
    if (state.counter != data.written_counter || state.forgotten)
        state.changed.emplace(&state.counter, "value");
    Writer& w = writer();
    if (state.changed.empty() && !state.forgotten) {
        std::lock_guard lock(w.mutex);
        return w.handed;  // what this call may have seen
    }
    // Made before the writer is locked, so that a write ending meanwhile is not held up.
    std::vector<std::pair<std::pair<std::string, std::string>, std::optional<std::string>>> rows;
    rows.reserve(state.changed.size());
    for (const auto& [address, key] : state.changed) {
        const Table& table = table_at(address);
        rows.emplace_back(std::pair{table.name, key}, table.row(key));
    }
    std::lock_guard lock(w.mutex);
    if (state.forgotten) {
        w.pending.clear();
        w.forget = true;
    }
    for (auto& [at, row] : rows) w.pending.insert_or_assign(std::move(at), std::move(row));
    state.changed.clear();
    state.forgotten = false;
    data.written_counter = state.counter;
    return ++w.handed;
}

void wait_written(std::uint64_t ticket) {
    if (ticket == 0) return;
    Writer& w = writer();
    std::unique_lock lock(w.mutex);
    while (w.done < ticket) {
        if (w.writing) {
            w.written.wait(lock);
            continue;
        }
        // No write under way: this call writes everything handed over so far, its own and that of the
        // calls handled since, while the next calls are handled and hand theirs over for the next write.
        w.writing = true;
        auto rows = std::move(w.pending);
        w.pending.clear();
        const bool forget = std::exchange(w.forget, false);
        // The first transaction that writes more rows than that is the one cut short.
        std::optional<std::size_t> kill_after_rows;
        if (w.kill_after_rows && rows.size() > *w.kill_after_rows) kill_after_rows = w.kill_after_rows;
        const std::uint64_t upto = w.handed;
        lock.unlock();
        write_batch(std::move(rows), forget, kill_after_rows);
        lock.lock();
        w.done = upto;
        w.writing = false;
        w.written.notify_all();
    }
}

json dump_records() {
    json all = json::object();
    for (const Table& t : tables()) {
        json rows = json::object();
        t.each([&rows](const std::string& key, const std::string& row) { rows[key] = json::parse(row); });
        all[t.name] = rows;
    }
    return all;
}

void kill_in_write(std::size_t rows) {
    std::lock_guard lock(writer().mutex);
    writer().kill_after_rows = rows;
}

void limit_data_file(std::int64_t pages) {
    if (!data.db) return;
    std::lock_guard lock(writer().db_mutex);
    // A pragma takes no bound value; the number is formatted from a checked integer.
    run(*data.db, data.path, "PRAGMA max_page_count = " + std::to_string(pages));
}

}  // namespace standin
