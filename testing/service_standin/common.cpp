/*
 * Holds the one shared State and the checks, clock and answers that the route handlers are built
 * from. A handler reads its members through Body, whose methods hand the value to a check
 * function; a failed check throws a Refusal with an HTTP status and error record, which ends the
 * handler at that point. Values that pass go into the Store, keyed by ids from State::next_id, and
 * the handler finishes with Call::ok or ok_empty. Lists and totals derived from the rows can be
 * rebuilt with Store::reindex, which counts files with the same count_in functions the handlers
 * use.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

#include "testing/service_standin/standin.hpp"

namespace standin {

// One instance for the whole program; handlers reach the store, the clock offset and the limits
// through it.
State state;

// ---- errors ----------------------------------------------------------------------------------------

void refuse_validation(const std::string& message) {
    // Like its siblings below, this throws and does not return, so callers go on after a check as
    // if the value were good and need no return of their own. "type" tells a client the kind of
    // error, and "data" carries the details.
    throw Refusal{400, {{"type", "Validation"}, {"data", {{"message", message}}}}};
}

void refuse_not_found(const std::string& resource) {
    // Names the kind of thing, for example "storage", and not the id that was asked for.
    throw Refusal{404, {{"type", "NotFound"}, {"data", {{"resource", resource}}}}};
}

void refuse_forbidden() {
    // Has no "data" member, as in refuse_unauthorized, so a reader of the error must not expect
    // one for every type.
    throw Refusal{403, {{"type", "Forbidden"}}};
}

void refuse_conflict(const std::string& message) {
    throw Refusal{409, {{"type", "Conflict"}, {"data", {{"message", message}}}}};
}

void refuse_unauthorized() {
    throw Refusal{401, {{"type", "Unauthorized"}}};
}

// ---- clock -----------------------------------------------------------------------------------------

std::int64_t now_seconds() {
    // The cast drops the fraction, so values are whole seconds since the Unix epoch.
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The clock for dates and for idle times. issue_access uses now_seconds instead, so shifting the
// offset does not move the expiry of tokens.
std::int64_t service_now() {
    return now_seconds() + state.clock_offset;
}

std::string rfc3339(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // gmtime_r breaks the time down in UTC, which the "Z" in the text promises, and fills the
    // caller's tm instead of a shared static one.
    gmtime_r(&t, &tm);
    // Milliseconds from the real clock make timestamps of one second tell apart in order.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count() %
                    1000;
    char buffer[48];
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions. With a four-digit year
    // the text is 24 characters long, so the buffer has room to spare, and the zero padding makes
    // such timestamps sort as plain text.
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buffer;
}

std::string timestamp_now() {
    return rfc3339(service_now());
}

// ---- value checks ----------------------------------------------------------------------------------

namespace {

// Accepts the standard alphabet with "+" and "/", padded to a multiple of four. An empty text
// passes too, so callers that need content test the length themselves.
bool is_base64_text(const std::string& text) {
    if (text.size() % 4 != 0) return false;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            ++padding;
            continue;
        }
        // Reached only for a character other than "=", so any padding seen before it lies in the
        // middle of the text: "QQ==" passes and "Q=Q=" does not.
        if (padding > 0) return false;  // "=" only at the end
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '/';
        if (!ok) return false;
    }
    // A last group needs at most two padding characters; "Q===" is refused here although its
    // length is a multiple of four.
    return padding <= 2;
}

bool all_zero(const std::string& digits) {
    return digits.find_first_not_of('0') == std::string::npos;
}

}  // namespace

// Lower-case hexadecimal groups of 8-4-4-4-12 digits, checked by hand: a regular expression cost more
// than the rest of a small call's checks.
void check_uuid(const json& value, const std::string& field) {
    // get_ptr gives a null pointer when the value is not a string, so a number or an object ends
    // in the same refusal as a badly shaped text instead of a type error.
    const std::string* text = value.get_ptr<const std::string*>();
    const auto shaped = [](const std::string& t) {
        if (t.size() != 36) return false;
        for (std::size_t i = 0; i < t.size(); ++i) {
            const char c = t[i];
            // The dashes follow from the group lengths: 8, then 8+1+4 = 13, 18 and 23. The size
            // test above comes first and fixes the total at 32 digits and 4 dashes.
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        }
        return true;
    };
    if (text == nullptr || !shaped(*text)) refuse_validation("invalid UUID: " + field);
}

// Bytes travel as a JSON array of numbers, not as text. Without a length any size is accepted, the
// empty array included, so callers with a minimum must test it afterwards.
void check_bytes(const json& value, const std::string& field, std::optional<std::size_t> length) {
    if (!value.is_array()) refuse_validation("expected an array of bytes: " + field);
    for (const auto& element : value) {
        // is_number_integer is false for 1.0, so a floating-point number is refused even when it
        // is whole. An unsigned number beyond the signed 64-bit range turns negative in the
        // conversion and fails the lower bound.
        if (!element.is_number_integer() || element.get<std::int64_t>() < 0 ||
            element.get<std::int64_t>() > 255)
            refuse_validation("expected an array of bytes: " + field);
    }
    if (length && value.size() != *length)
        refuse_validation("expected " + std::to_string(*length) + " bytes: " + field);
}

// "YYYY-MM-DDTHH:MM:SS", then an optional fraction of digits, then "Z"; the fraction is the shortest
// of milliseconds, microseconds or nanoseconds that holds the value, as the service writes it.
void check_timestamp(const json& value, const std::string& field) {
    const std::string* text = value.get_ptr<const std::string*>();
    // The range is half open, so (0, 4) covers the four digits of the year. The caller must have
    // made sure that the text reaches up to the end position.
    const auto digits = [](const std::string& t, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            if (t[i] < '0' || t[i] > '9') return false;
        return true;
    };
    const auto shaped = [&digits](const std::string& t) {
        // Twenty characters is the form without a fraction: 19 for date and time, then "Z".
        // Testing this first keeps the fixed positions below inside the text.
        if (t.size() < 20 || t.back() != 'Z') return false;
        static constexpr std::pair<std::size_t, char> marks[] = {
            {4, '-'}, {7, '-'}, {10, 'T'}, {13, ':'}, {16, ':'}};
        for (const auto& [at, c] : marks)
            if (t[at] != c) return false;
        if (!digits(t, 0, 4) || !digits(t, 5, 7) || !digits(t, 8, 10) || !digits(t, 11, 13) ||
            !digits(t, 14, 16) || !digits(t, 17, 19))
            return false;
        if (t.size() == 20) return true;
        // At least 22 characters are needed here, so a dot directly followed by "Z" is refused.
        return t[19] == '.' && t.size() > 21 && digits(t, 20, t.size() - 1);
    };
    if (text == nullptr || !shaped(*text)) refuse_validation("invalid timestamp: " + field);
    if (text->size() > 20) {
        // Leaves out the dot at position 19 and the final "Z". A text ending in ".120Z" has 24
        // characters, so 24 - 21 = 3 digits are taken: "120".
        const std::string fraction = text->substr(20, text->size() - 21);
        // The last group of three digits must not be all zero, or a shorter form would have held
        // the value. "120" and "120500" pass, "120000" is refused because milliseconds suffice,
        // and "000" because the fraction would be left out.
        const bool shortest = (fraction.size() == 3 && !all_zero(fraction)) ||
                              (fraction.size() == 6 && !all_zero(fraction.substr(3))) ||
                              (fraction.size() == 9 && !all_zero(fraction.substr(6)));
        if (!shortest) refuse_validation("invalid timestamp fraction: " + field);
    }
}

void check_sealed(const json& value, const std::string& field) {
    if (!value.is_object()) refuse_validation("expected sealed data: " + field);
    // Testing contains before the index matters: on a const JSON object, operator[] requires the
    // key to exist. The conversions to std::string further down rely on the is_string test.
    for (const char* key : {"nonce", "ciphertext", "algorithm"})
        if (!value.contains(key) || !value[key].is_string())
            refuse_validation(std::string("missing or invalid field: ") + field + "." + key);
    if (value["algorithm"] != "Aes256Gcm") refuse_validation("unknown algorithm: " + field);
    const std::string nonce = value["nonce"];
    const std::string ciphertext = value["ciphertext"];
    // Base64 turns each 3 bytes into 4 characters, so 12 bytes take exactly 16.
    if (!is_base64_text(nonce) || nonce.size() != 16)
        refuse_validation("nonce is not 12 bytes of padded Base64: " + field);
    // At least the 16-byte tag: 24 characters.
    if (!is_base64_text(ciphertext) || ciphertext.size() < 24)
        refuse_validation("ciphertext is not padded Base64 with its tag: " + field);
}

// A status has one of two shapes: a bare name such as "Uploading", or an object with a single
// member whose key is a failure and whose value is its text, such as {"UploadFailed": "disk
// full"}. A failure name as a bare string is refused, and so is a plain name used as a key.
void check_file_version_status(const json& value, const std::string& field) {
    static const std::set<std::string> plain = {"Uploading",  "UploadCompleted", "VerifiedOnRemoteStorage",
                                                "MovedToBin", "Restored",        "Deleted"};
    static const std::set<std::string> with_text = {"UploadFailed", "VerifiedOnRemoteStorageFailed"};
    if (value.is_string() && plain.contains(value.get<std::string>())) return;
    // The size test comes before begin(), so an empty object is refused without touching an
    // element.
    if (value.is_object() && value.size() == 1 && with_text.contains(value.begin().key()) &&
        value.begin().value().is_string())
        return;
    refuse_validation("invalid file version status: " + field);
}

void check_cleanup_type(const json& value, const std::string& field) {
    // Comparing JSON with a text is simply false for other types, so an object falls through to
    // the next form.
    if (value == "NoCleanup") return;
    if (value.is_object() && value.size() == 1 && value.contains("DaysAfterLastBackup")) {
        const json& days = value["DaysAfterLastBackup"];
        // The limit is the range of an unsigned 16-bit number: 0 and 65535 are accepted, 65536 is
        // refused.
        if (days.is_number_integer() && days.get<std::int64_t>() >= 0 && days.get<std::int64_t>() <= 65535)
            return;
    }
    refuse_validation("invalid cleanup type: " + field);
}

// Ties the metadata to its chunk and owner: the caller passes the hash it knows and the user id,
// and the record must repeat both. An object that is stored without encryption passes, as the
// encryption member is optional.
void check_storage_meta(const json& value, const std::string& field, const std::string& user_id,
                        const std::string& hash_hex) {
    // The size test refuses any member next to "ObjectStore". The order matters, since the index
    // on a const object is only allowed once contains has succeeded.
    if (!value.is_object() || value.size() != 1 || !value.contains("ObjectStore") ||
        !value["ObjectStore"].is_object())
        refuse_validation("expected {\"ObjectStore\": {...}}: " + field);
    const json& meta = value["ObjectStore"];
    if (!meta.contains("key") || !meta["key"].is_string())
        refuse_validation("missing field: " + field + ".key");
    if (!meta.contains("hash") || !meta["hash"].is_string())
        refuse_validation("missing field: " + field + ".hash");
    // hash_hex is expected in the form hex() writes, so the same hash spelled in upper case does
    // not match.
    if (meta["hash"] != hash_hex) refuse_validation("storage hash does not match the chunk hash: " + field);
    // The user id in front keeps the objects of different users apart even when their content hash
    // is the same.
    if (meta["key"] != user_id + "/" + hash_hex)
        refuse_validation("object key is not \"{user_id}/{hash}\": " + field);
    if (meta.contains("encryption")) {
        // Left out when absent, never written as null.
        const json& encryption = meta["encryption"];
        // Both members must exist before they are indexed below. Other members in the record are
        // not refused.
        if (!encryption.is_object() || !encryption.contains("nonce") || !encryption.contains("algorithm"))
            refuse_validation("invalid encryption record: " + field);
        check_bytes(encryption["nonce"], field + ".encryption.nonce", 12);
        if (encryption["algorithm"] != "Aes256Gcm") refuse_validation("unknown algorithm: " + field);
    }
}

// Expects an array that check_bytes has accepted; a value outside 0 to 255 would index past the
// digit table. Every byte gives two digits, 10 becoming "0a" and 255 "ff", so a 32-byte hash gives
// 64 characters.
std::string hex(const json& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const auto& b : bytes) {
        const int v = b.get<int>();
        out.push_back(digits[v >> 4]);
        out.push_back(digits[v & 15]);
    }
    return out;
}

// ---- body ------------------------------------------------------------------------------------------

const json* Body::find(const char* key) const {
    // Keeps a missing key (null pointer) apart from a key whose value is JSON null. member and the
    // opt_ methods build on that difference. The pointer leads into the body itself, so it must
    // not outlive it.
    const auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
}

// Base of the required readers: whatever it returns exists and is not null, so they have only the
// type and range left to check.
const json& Body::member(const char* key) const {
    const json* value = find(key);
    if (value == nullptr) refuse_validation(std::string("missing field: ") + key);
    if (value->is_null()) refuse_validation(std::string("null for required field: ") + key);
    return *value;
}

std::string Body::text(const char* key) const {
    const json& value = member(key);
    if (!value.is_string()) refuse_validation(std::string("expected text: ") + key);
    return value.get<std::string>();
}

std::optional<std::string> Body::opt_text(const char* key) const {
    const json* value = find(key);
    // Optional in the opt_ methods means that null is allowed, not that the key may be left out. A
    // client must state the absence, which brings a misspelled key to light.
    if (value == nullptr) refuse_validation(std::string("missing field: ") + key);
    if (value->is_null()) return std::nullopt;
    if (!value->is_string()) refuse_validation(std::string("expected text or null: ") + key);
    return value->get<std::string>();
}

std::string Body::name(const char* key) const {
    std::string value = text(key);
    // Only tests for content. The text is returned as it came, so spaces around a name are kept.
    if (value.find_first_not_of(" \t\r\n") == std::string::npos)
        refuse_validation(std::string("must not be empty: ") + key);
    return value;
}

std::string Body::uuid(const char* key) const {
    const json& value = member(key);
    check_uuid(value, key);
    return value.get<std::string>();
}

std::optional<std::string> Body::opt_uuid(const char* key) const {
    const json* value = find(key);
    if (value == nullptr) refuse_validation(std::string("missing field: ") + key);
    if (value->is_null()) return std::nullopt;
    check_uuid(*value, key);
    return value->get<std::string>();
}

// Returns the JSON array unchanged, ready to be stored and sent back; hex() is the step that turns
// it into text.
json Body::bytes(const char* key, std::optional<std::size_t> length) const {
    const json& value = member(key);
    check_bytes(value, key, length);
    return value;
}

std::optional<json> Body::opt_bytes(const char* key, std::optional<std::size_t> length) const {
    const json* value = find(key);
    if (value == nullptr) refuse_validation(std::string("missing field: ") + key);
    if (value->is_null()) return std::nullopt;
    check_bytes(*value, key, length);
    return *value;
}

std::int64_t Body::integer(const char* key, std::int64_t min, std::int64_t max) const {
    const json& value = member(key);
    if (!value.is_number_integer()) refuse_validation(std::string("expected an integer: ") + key);
    // Must come before the signed conversion. 9223372036854775808 would otherwise become the
    // lowest 64-bit value and pass for callers whose range covers all of std::int64_t.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        refuse_validation(std::string("integer out of range: ") + key);
    const std::int64_t n = value.get<std::int64_t>();
    if (n < min || n > max) refuse_validation(std::string("integer out of range: ") + key);
    return n;
}

std::optional<std::int64_t> Body::opt_integer(const char* key, std::int64_t min, std::int64_t max) const {
    const json* value = find(key);
    if (value == nullptr) refuse_validation(std::string("missing field: ") + key);
    if (value->is_null()) return std::nullopt;
    // The value is known to be present and not null by now, so integer can look it up again and
    // apply the type and range checks in one place.
    return integer(key, min, max);
}

bool Body::boolean(const char* key) const {
    const json& value = member(key);
    if (!value.is_boolean()) refuse_validation(std::string("expected a boolean: ") + key);
    return value.get<bool>();
}

std::string Body::timestamp(const char* key) const {
    const json& value = member(key);
    check_timestamp(value, key);
    return value.get<std::string>();
}

std::string Body::choice(const char* key, const std::vector<std::string>& allowed) const {
    const std::string value = text(key);
    // The match is exact, including case. When nothing matches, the refusal below throws, so the
    // method has no value to return after the loop.
    for (const auto& a : allowed)
        if (a == value) return value;
    refuse_validation(std::string("unknown value for ") + key + ": " + value);
}

// Gives the half-open range of row numbers for a page, both ends at most count, so a caller can
// loop over it without further checks.
std::pair<std::size_t, std::size_t> page_window(const Body& body, std::size_t count) {
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // A page below 1 is read as page 1, while a page_size out of range is refused below.
    const std::int64_t page = std::max<std::int64_t>(1, body.integer("page", min, max));
    const std::int64_t page_size = body.integer("page_size", min, max);
    if (page_size < 1 || page_size > 1000) refuse_validation("page_size must be between 1 and 1000");
    const auto skipped_pages = static_cast<std::uint64_t>(page - 1);
    // A page holds at least one row, so skipping as many pages as there are rows already leads
    // past the end. Returning here also bounds the multiplication below: fewer than count pages
    // times at most 1000.
    if (skipped_pages >= count) return {count, count};
    const std::size_t first = skipped_pages * static_cast<std::size_t>(page_size);
    // With count 25 and page_size 10, page 3 skips 2 pages and gives 20 to 25. Page 4 starts at
    // 30, which is cut to 25, and yields an empty range.
    return {std::min(first, count), std::min(first + static_cast<std::size_t>(page_size), count)};
}

// ---- state -----------------------------------------------------------------------------------------

namespace {

// The URL form of Base64, with "-" and "_" and without padding, as the parts of a JWT use it. The
// casts to unsigned char stop a byte above 127 from being sign-extended over its neighbours when
// char is signed.
std::string b64url(const std::string& data) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                           (static_cast<unsigned char>(data[i + 1]) << 8) |
                           static_cast<unsigned char>(data[i + 2]);
        // Three bytes make 24 bits, taken from the top as four groups of six.
        for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
    }
    const std::size_t rest = data.size() - i;
    // One byte left gives two characters and two bytes give three, the missing low bits being
    // zero. The single byte "a" (97) becomes "YQ".
    if (rest == 1) {
        const unsigned v = static_cast<unsigned char>(data[i]) << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
    } else if (rest == 2) {
        const unsigned v =
            (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
    }
    return out;
}

}  // namespace

// The counter is not set back, so ids and tokens issued after a reset differ from those issued
// before it.
void State::reset() {
    users.clear();
    access_tokens.clear();
    refresh_tokens.clear();
    scripts.clear();
    log = json::array();
    // Returns to the setting the program started with, not to a fixed default.
    keep_log = keep_log_at_start;
    latency_ms = 0;
    fixed_exp.reset();
    lifetime = 900;
    clock_offset = 0;
    stale_after = 3600;
    gc_lease = 3600;
    accept_repeated_versions = false;
    // Drops the rows together with the indexes built over them, so the two cannot disagree
    // afterwards.
    store = Store{};
    changed.clear();
    forgotten = true;
}

// Adds a file with sign 1 and takes it out with sign -1. Taking out only cancels if the file still
// has the values it was added with, so call it with -1 before changing a file and with 1 after. A
// file that is neither "completed" nor "failed" counts in files and bytes, but in neither outcome.
void count_in(JobTotals& totals, const BackupJobFile& f, std::int64_t sign) {
    totals.files += sign;
    totals.original += sign * f.original_size;
    if (f.status == "completed") totals.succeeded += sign;
    if (f.status == "failed") totals.failed += sign;
    totals.uploaded += sign * f.uploaded_size;
    totals.deduplicated += sign * f.deduplicated_size;
    totals.deduplicated_chunks += sign * f.deduplicated_chunks;
}

void count_in(JobTotals& totals, const RestoreJobFile& f, std::int64_t sign) {
    totals.files += sign;
    totals.original += sign * f.original_size;
    // A skipped file counts as a success here, while the backup variant above knows no such
    // status.
    if (f.status == "completed" || f.status == "skipped") totals.succeeded += sign;
    if (f.status == "failed") totals.failed += sign;
    totals.restored += sign * f.restored_size;
}

// Rebuilds everything that can be derived from the rows: file lists, totals and lookup indexes.
// Each part is cleared before it is filled, so running it again does not double anything.
void Store::reindex() {
    for (auto& [id, job] : backup_jobs) job.file_ids.clear(), job.totals = {};
    for (const auto& [id, f] : backup_job_files) {
        // at() throws when a file names a job that does not exist, so the jobs must be in place
        // before this runs.
        BackupJob& job = backup_jobs.at(f.job_id);
        job.file_ids.push_back(id);
        count_in(job.totals, f, 1);
    }
    for (auto& [id, job] : restore_jobs) job.file_ids.clear(), job.totals = {};
    for (const auto& [id, f] : restore_job_files) {
        RestoreJob& job = restore_jobs.at(f.job_id);
        job.file_ids.push_back(id);
        count_in(job.totals, f, 1);
    }
    chunk_by_hash.clear();
    // The key is the storage and hash together, so the same content in two storages has two
    // chunks.
    for (const auto& [id, chunk] : chunks) chunk_by_hash[{chunk.storage_id, chunk.hash_hex}] = id;
    file_versions.clear();
    // These are pointers to the elements of versions. They belong to this one map, so after the
    // rows are copied or replaced the index has to be built again.
    for (auto& [id, v] : versions) file_versions[v.file_id].push_back(&v);
    // A file's id is given when its first version comes, so id order is the order files were seen.
    config_files.clear();
    // The files map leads from a key that starts with the configuration to a file id. Turning it
    // round into a map sorted by file id lets the loop below append each configuration's files in
    // that order.
    std::map<std::string, std::string> config_of_file;
    for (const auto& [key, file_id] : files) config_of_file[file_id] = key.first;
    for (const auto& [file_id, config_id] : config_of_file) config_files[config_id].push_back(file_id);
}

// The counter fills the last group as 12 hexadecimal digits with leading zeros, so 26 ends in
// "00000000001a" and a later id sorts after an earlier one; jobs_of and reindex depend on that.
// The result has the lower-case shape check_uuid asks for. Tokens draw on the same counter, so ids
// can have gaps.
std::string State::next_id() {
    ++counter;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012llx",
                  static_cast<unsigned long long>(counter));
    return buffer;
}

// A JWT-shaped token: header, payload with "sub", "exp" and a serial, and a dummy signature.
std::string State::issue_access(const User& user) {
    // A fixed expiry, when set, wins over the lifetime; otherwise the token runs for lifetime
    // seconds from the real clock.
    const std::int64_t exp = fixed_exp ? *fixed_exp : now_seconds() + lifetime;
    const json header = {{"alg", "none"}, {"typ", "JWT"}};
    // The serial makes two tokens differ even when the same user gets them within one second. They
    // are keys of access_tokens, so equal ones would share an entry.
    const json payload = {{"sub", user.id}, {"exp", exp}, {"jti", ++counter}};
    std::string token = b64url(header.dump()) + "." + b64url(payload.dump()) + "." + b64url("standin");
    access_tokens[token] = AccessToken{user.email, exp, false};
    return token;
}

// Unlike the access token this text carries no user or expiry; the map entry leading to the email
// is the only link to the user.
std::string State::issue_refresh(const User& user) {
    std::string token = "refresh-" + std::to_string(++counter);
    refresh_tokens[token] = user.email;
    return token;
}

// ---- answers ---------------------------------------------------------------------------------------

void Call::ok(json record) const {
    // With an answer target set, the record is moved there as JSON and the response gets no body;
    // otherwise it is serialized into the response. The status is set in both cases.
    res.status = 200;
    if (answer != nullptr)
        *answer = std::move(record);
    else
        res.set_content(record.dump(), "application/json");
}

// For calls with nothing to report: neither the body nor the answer target is touched.
void Call::ok_empty() const {
    res.status = 200;
}

}  // namespace standin
