#pragma once

// Shared parts of the service stand-in: the in-memory state, the routing table, the error answers and
// the field checks. Each family of endpoints lives in a file of its own and registers its routes here.
//
// Handlers run under the one state lock and refuse a request by throwing `Refusal`, which the
// dispatcher turns into the service's error form. Nothing here uses the client's record types: the
// checks are written from the wire format, so that they check the client independently.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace standin {

using nlohmann::json;

// ---- errors ----------------------------------------------------------------------------------------

struct Refusal {
    int status;
    json body;
};

[[noreturn]] void refuse_validation(const std::string& message);
[[noreturn]] void refuse_not_found(const std::string& resource);
[[noreturn]] void refuse_forbidden();
[[noreturn]] void refuse_conflict(const std::string& message);
[[noreturn]] void refuse_unauthorized();

// ---- clock -----------------------------------------------------------------------------------------

// The real clock, for token expiry.
std::int64_t now_seconds();
// The clock of the stored data: the real clock moved by the "clock" control, so that retention and
// staleness can be tested without waiting.
std::int64_t service_now();
// RFC 3339 in UTC with milliseconds and "Z", as the service writes its timestamps.
std::string rfc3339(std::int64_t seconds);
std::string timestamp_now();

// ---- value checks (each refuses with a Validation answer naming `field`) ------------------------------

// Lower-case hyphenated UUID text, as the client writes identifiers.
void check_uuid(const json& value, const std::string& field);
// An array of integers 0 to 255; of exactly `length` elements when given.
void check_bytes(const json& value, const std::string& field, std::optional<std::size_t> length = {});
// RFC 3339 in UTC with "Z" and a fraction only when it is not zero, in the fewest of 3, 6 or 9 digits.
void check_timestamp(const json& value, const std::string& field);
// A `Base64EncryptedData` object: padded standard Base64 texts and the algorithm "Aes256Gcm".
void check_sealed(const json& value, const std::string& field);
// A file version status: a bare variant name, or the one-member object of a text-carrying variant.
void check_file_version_status(const json& value, const std::string& field);
// "NoCleanup" or {"DaysAfterLastBackup": 0..65535}.
void check_cleanup_type(const json& value, const std::string& field);
// {"ObjectStore": {"key", "hash", "encryption"?}} whose key is "{user_id}/{hash}".
void check_storage_meta(const json& value, const std::string& field, const std::string& user_id,
                        const std::string& hash_hex);
std::string hex(const json& bytes);

// The members of a request object. Every reader needs the key present (the client writes every key,
// null for an absent optional value); an `opt_` reader also takes null.
class Body {
  public:
    Body() = default;
    explicit Body(json value) : value_(std::move(value)) {}

    const json& raw() const { return value_; }
    const json& member(const char* key) const;  // present and not null

    std::string text(const char* key) const;
    std::optional<std::string> opt_text(const char* key) const;
    // A text that holds more than white space.
    std::string name(const char* key) const;
    std::string uuid(const char* key) const;
    std::optional<std::string> opt_uuid(const char* key) const;
    json bytes(const char* key, std::optional<std::size_t> length = {}) const;
    std::optional<json> opt_bytes(const char* key, std::optional<std::size_t> length = {}) const;
    std::int64_t integer(const char* key, std::int64_t min, std::int64_t max) const;
    std::optional<std::int64_t> opt_integer(const char* key, std::int64_t min, std::int64_t max) const;
    bool boolean(const char* key) const;
    std::string timestamp(const char* key) const;
    // One of `allowed`, compared exactly.
    std::string choice(const char* key, const std::vector<std::string>& allowed) const;

  private:
    const json* find(const char* key) const;  // null when the key is missing
    json value_ = json::object();
};

// ---- state -----------------------------------------------------------------------------------------
//
// Each record type names the fields a restart needs in the one line under it: with a data file, a
// record is written as that JSON under its table and key, and a field missing from an older row keeps
// its default when read back. A field that is only an index over other records is left out and
// rebuilt at load (`Store::reindex`).

struct User {
    std::string id;
    std::string name;
    std::string email;
    std::string password;
    bool verified = false;
    std::string code;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(User, id, name, email, password, verified, code)

struct AccessToken {
    std::string email;
    std::int64_t exp = 0;
    bool revoked = false;
};

struct Script {
    std::optional<std::string> path;
    std::optional<int> status;
    std::string body;
    std::string content_type;
    int delay_ms = 0;
    int times = 1;
    bool drop = false;  // the call is not handled and its connection is closed without an answer
};

struct WrappedKey {
    std::string id;
    json encrypted_key;
    std::string salt;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(WrappedKey, id, encrypted_key, salt)

struct Device {
    std::string id;
    std::string user_id;
    std::string physical_device_id;
    json display_name;  // text or null
    std::string platform;
    std::string created_at;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Device, id, user_id, physical_device_id, display_name,
                                                platform, created_at)

struct Storage {
    std::string id;
    std::string user_id;
    std::string name;
    std::string storage_type;
    json config;  // the sealed settings, exactly as received
    std::string status = "Active";
    std::string created_at;
    std::string updated_at;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Storage, id, user_id, name, storage_type, config, status,
                                                created_at, updated_at)

struct BackupConfig {
    std::string id;
    std::string user_id;
    std::string storage_id;
    std::string local_device_id;
    std::string display_name;
    json encrypted_source_dir;
    json source_dir_nonce;
    json source_dir_blind_index;
    std::string created_at;
    json cleanup_type;
    json encrypted_exclusion_config;  // bytes or null
    json exclusion_config_nonce;      // bytes or null
    bool is_active = true;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(BackupConfig, id, user_id, storage_id, local_device_id,
                                                display_name, encrypted_source_dir, source_dir_nonce,
                                                source_dir_blind_index, created_at, cleanup_type,
                                                encrypted_exclusion_config, exclusion_config_nonce, is_active)

struct BackupJobFile {
    std::string id;
    std::string user_id;
    std::string job_id;
    json encrypted_name;
    json name_nonce;
    json blind_index;
    std::int64_t original_size = 0;
    std::int64_t uploaded_size = 0;
    std::int64_t deduplicated_size = 0;
    std::int64_t total_chunks = 0;
    std::int64_t deduplicated_chunks = 0;
    std::string status = "pending";
    json error_message;
    bool completed = false;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(BackupJobFile, id, user_id, job_id, encrypted_name,
                                                name_nonce, blind_index, original_size, uploaded_size,
                                                deduplicated_size, total_chunks, deduplicated_chunks, status,
                                                error_message, completed)

// A job's sums over its files, kept as the files are added and completed.
struct JobTotals {
    std::int64_t files = 0, succeeded = 0, failed = 0, original = 0, uploaded = 0, deduplicated = 0,
                 deduplicated_chunks = 0, restored = 0;
};

struct BackupJob {
    std::string id;
    std::string user_id;
    std::string backup_config_id;
    std::string status = "running";
    std::string started_at;
    json completed_at;
    json error_message;
    std::vector<std::string> file_ids;
    JobTotals totals;  // over file_ids
    json cleanup_files = json::array();
    std::int64_t last_activity = 0;  // service clock
    bool completed = false;
};
// `file_ids` and `totals` are left out: they are rebuilt from the job files, so that adding a file
// writes one row.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(BackupJob, id, user_id, backup_config_id, status, started_at,
                                                completed_at, error_message, cleanup_files, last_activity,
                                                completed)

struct RestoreJobFile {
    std::string id;
    std::string user_id;
    std::string job_id;
    std::string remote_file_version_id;
    json encrypted_name;
    json name_nonce;
    json blind_index;
    json destination_path;
    std::int64_t original_size = 0;
    std::int64_t restored_size = 0;
    std::int64_t total_chunks = 0;
    std::int64_t chunks_completed = 0;
    std::string status = "pending";
    json error_message;
    bool completed = false;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(RestoreJobFile, id, user_id, job_id, remote_file_version_id,
                                                encrypted_name, name_nonce, blind_index, destination_path,
                                                original_size, restored_size, total_chunks, chunks_completed,
                                                status, error_message, completed)

struct RestoreJob {
    std::string id;
    std::string user_id;
    std::string backup_config_id;
    std::string overwrite_behavior;
    std::string destination_type;
    json destination_storage_id;
    json destination_prefix;
    std::string status = "running";
    std::string started_at;
    json completed_at;
    json error_message;
    std::vector<std::string> file_ids;
    JobTotals totals;  // over file_ids
    bool completed = false;
};
// `file_ids` and `totals` are left out: they are rebuilt from the job files.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(RestoreJob, id, user_id, backup_config_id, overwrite_behavior,
                                                destination_type, destination_storage_id, destination_prefix,
                                                status, started_at, completed_at, error_message, completed)

struct FileVersion {
    std::string id;
    std::string user_id;
    std::string backup_config_id;
    std::string device_id;
    std::string storage_id;
    std::string file_id;
    std::int64_t size = 0;
    json status;
    json status_before_bin;
    std::string local_file_updated_at;
    std::int64_t version = 0;
    json encrypted_name;
    json name_nonce;
    json blind_index;
    std::string created_at;
    std::int64_t binned_at = 0;  // service clock, when moved to the bin
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(FileVersion, id, user_id, backup_config_id, device_id,
                                                storage_id, file_id, size, status, status_before_bin,
                                                local_file_updated_at, version, encrypted_name, name_nonce,
                                                blind_index, created_at, binned_at)

struct Chunk {
    std::string id;
    std::string user_id;
    std::string storage_id;
    json hash;  // 32 byte values
    std::string hash_hex;
    std::int64_t size = 0;
    json storage_meta;
    // The collection run that handed the chunk out last; empty when none did since the chunk was
    // registered, or that run's id marked as let go at its confirmation. The run's lease, not this
    // field, says whether the chunk is still held (gc.cpp).
    std::string reserved_by;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Chunk, id, user_id, storage_id, hash, hash_hex, size,
                                                storage_meta, reserved_by)

struct GcRun {
    std::string id;
    std::string user_id;
    std::string status = "Running";
    std::int64_t versions_deleted = 0;
    std::int64_t chunks_deleted = 0;
    std::int64_t storage_freed_bytes = 0;
    json error_message;
    std::string started_at;
    json completed_at;
    json versions = json::array();     // GcRunVersionInfo rows
    std::vector<std::string> orphans;  // chunk ids handed out for deletion
    std::map<std::string, std::pair<std::string, std::int64_t>> orphan_facts;  // id -> storage, size
    std::set<std::string> deleted;
    std::int64_t lease_until = 0;  // service clock: the run holds what it handed out until then
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(GcRun, id, user_id, status, versions_deleted, chunks_deleted,
                                                storage_freed_bytes, error_message, started_at, completed_at,
                                                versions, orphans, orphan_facts, deleted, lease_until)

struct Policy {
    std::string id;
    std::string type;
    std::string title;
    std::int64_t version = 1;
    std::string content;
    std::int64_t max_skips = 3;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Policy, id, type, title, version, content, max_skips)

// The service's data, all forgotten by the "reset" control. Maps keyed by id iterate in creation order,
// since ids are made from one counter in fixed-width hexadecimal.
struct Store {
    std::map<std::pair<std::string, std::string>, WrappedKey> wrapped_keys;  // (user, key type)
    std::map<std::string, Device> devices;
    std::map<std::string, Storage> storages;
    std::map<std::string, BackupConfig> backup_configs;
    std::map<std::string, BackupJob> backup_jobs;
    std::map<std::string, BackupJobFile> backup_job_files;
    std::map<std::string, RestoreJob> restore_jobs;
    std::map<std::string, RestoreJobFile> restore_job_files;
    std::map<std::string, FileVersion> versions;
    // (configuration, blind index as hex) -> file id: the versions of one path share a file.
    std::map<std::pair<std::string, std::string>, std::string> files;
    std::map<std::string, Chunk> chunks;
    std::map<std::pair<std::string, std::string>, std::string> chunk_by_hash;   // (storage, hash hex)
    std::map<std::string, std::map<std::int64_t, std::string>> version_chunks;  // version -> index -> chunk
    std::map<std::string, GcRun> gc_runs;
    std::map<std::string, std::int64_t> retention_days;  // per user
    std::vector<Policy> policies;
    std::map<std::pair<std::string, std::string>, std::int64_t> policy_skips;  // (user, policy)
    std::set<std::pair<std::string, std::string>> policy_accepted;

    // Indexes, so that a call never walks the whole account: the versions of each file in creation
    // order, and the files of each configuration in the order they were first seen.
    std::map<std::string, std::vector<FileVersion*>> file_versions;
    std::map<std::string, std::vector<std::string>> config_files;
    // Counts every change to a version (`changed` on `versions`), so that a listing made from them
    // knows when it is out of date.
    std::uint64_t version_edits = 0;
    // The files one listing shows, as positions in `config_files`: made once for the run of pages a
    // client reads, so that a page costs its own rows and not the whole configuration's.
    struct Listing {
        std::string config_id;
        bool (*keep)(const FileVersion&) = nullptr;
        std::uint64_t edits = 0;
        std::vector<std::size_t> shown;
    };
    Listing listing;

    // Rebuilds what is kept only in memory (lists and lookups over the records above) after a load.
    void reindex();
};

struct State {
    std::mutex mutex;
    std::map<std::string, User> users;  // by e-mail
    std::map<std::string, AccessToken> access_tokens;
    std::map<std::string, std::string> refresh_tokens;  // token -> e-mail
    std::deque<Script> scripts;
    json log = json::array();
    bool keep_log = false;
    bool keep_log_at_start = false;  // what "reset" goes back to: the "--request-log" option
    int latency_ms = 0;              // every service call waits so long first, as across the internet
    std::optional<std::int64_t> fixed_exp;
    std::int64_t lifetime = 900;
    std::int64_t clock_offset = 0;
    std::int64_t stale_after = 3600;
    std::int64_t gc_lease = 3600;  // seconds a collection run holds the chunks it hands out
    bool accept_repeated_versions = false;
    std::uint64_t counter = 0;
    Store store;
    // With a data file: the records the call under way changed or erased, as (table, row key), written
    // in one transaction when it ends; and whether it forgot everything ("reset").
    bool persistent = false;
    std::set<std::pair<const void*, std::string>> changed;
    bool forgotten = false;

    void reset();
    std::string next_id();
    std::string issue_access(const User& user);
    std::string issue_refresh(const User& user);
};

extern State state;

// ---- persistence (persistence.cpp) ------------------------------------------------------------------

// The text a table's key is stored under: the key itself, or the JSON of a composite key.
inline std::string row_key(const std::string& key) {
    return key;
}
template <class Key>
std::string row_key(const Key& key) {
    return json(key).dump();
}

// Tells the data file that the call under way changed, added or erased the record under `key` in
// `table` (a map or set of the state); the record's final form is what is written.
template <class Table>
void changed(const Table& table, const typename Table::key_type& key) {
    if (static_cast<const void*>(&table) == &state.store.versions) ++state.store.version_edits;
    if (state.persistent) state.changed.emplace(&table, row_key(key));
}
// For a table held as one value (the policies).
template <class Value>
void changed_value(const Value& value) {
    if (state.persistent) state.changed.emplace(&value, "value");
}

// Opens (or creates) the data file and loads every record from it; on a file it cannot use it prints
// the file and the reason and ends the program.
void open_data_file(const std::string& path);
// Hands what the call changed to the data file's writer, which writes it in one transaction (with the
// changes of calls beside it); answers the ticket to wait for before the call is answered, which also
// covers the changes of calls before it that this call may have seen. On a failed write the program
// prints the file and the reason and ends before the call is answered, so the file holds the state
// before the call. Caller holds the lock.
std::uint64_t write_changes();
// Waits until everything handed over up to `ticket` is in the file. Caller does not hold the lock.
void wait_written(std::uint64_t ticket);
// Every stored record, as {table: {key: row}}: what a restart would load.
json dump_records();
// The next write is cut short by a kill once it has written `rows` rows of its transaction (a crash in
// the middle of a call, for tests).
void kill_in_write(std::size_t rows);
// The data file may grow to `pages` pages at most (a disk that fills up, for tests).
void limit_data_file(std::int64_t pages);

// ---- serving (connections.cpp) ------------------------------------------------------------------------

// The library's server with the stand-in's own loop over a kept connection: an idle connection waits
// without polling, so that the connections a run keeps cost nothing between its calls.
class Server : public httplib::Server {
  private:
    bool process_and_close_socket(socket_t sock) override;
    // Whether the connection's next request has come (`buffered`: its bytes are read already) before
    // the keep-alive time ran out, the caller closed or the server stopped.
    bool next_request(socket_t sock, bool buffered) const;
};

// ---- routing ---------------------------------------------------------------------------------------

struct Call {
    const httplib::Request& req;
    httplib::Response& res;
    const User* user = nullptr;  // set for every "api/" call
    Body body;
    // Where a successful answer's record is kept, to be written out once the lock is let go; none: at
    // once.
    std::optional<json>* answer = nullptr;

    const std::string& uid() const { return user->id; }
    void ok(json answer) const;
    // A successful answer that carries no record: an empty body.
    void ok_empty() const;
};

enum class Input {
    Object,  // the body must be a JSON object
    None,    // no body is read
};

using Handler = std::function<void(Call&)>;

void add_route(const std::string& method, const std::string& path, Input input, Handler handler);

// The record of `id` in `map`: NotFound when unknown, Forbidden when another user's.
template <class T>
T& owned(std::map<std::string, T>& map, const std::string& id, const Call& call, const char* resource) {
    const auto it = map.find(id);
    if (it == map.end()) refuse_not_found(resource);
    if (it->second.user_id != call.uid()) refuse_forbidden();
    return it->second;
}

// Route registration, one function per family.
void register_accounts();
void register_devices();
void register_storages();
void register_backup_configs();
void register_backup_jobs();
void register_restore_jobs();
void register_file_versions();
void register_chunks();
void register_gc();
void register_dashboard_and_policies();

// Shared between families.
// The window [first, last) of `count` rows that the body's "page" (from 1; below 1 is the first) and
// "page_size" (1 to 1000) select.
std::pair<std::size_t, std::size_t> page_window(const Body& body, std::size_t count);
bool version_is_live(const FileVersion& version);
// Counts a job file in its job's totals (`sign` 1), or takes it out (-1) before it changes.
void count_in(JobTotals& totals, const BackupJobFile& file, std::int64_t sign);
void count_in(JobTotals& totals, const RestoreJobFile& file, std::int64_t sign);
json backup_config_joined(const BackupConfig& config);
// Where a chunk stands with the collection runs (gc.cpp). Held: a run that may be deleting its object
// holds it, so nothing may take it up. Lapsed: a run handed it out and let its lease run out without
// confirming, so the object may be gone although the row is there.
enum class ChunkHold { None, Held, Lapsed };
ChunkHold chunk_hold(const Chunk& chunk);
// The text of the refusal of a chunk that is held; clients recognise the refusal by it.
extern const char* const kChunkHeldMessage;

}  // namespace standin
