// File versions under "api/remote_file_version/": grouped into files by configuration and blind index,
// listed page by page, and moved into and out of the bin.
#include <algorithm>
#include <limits>

#include "testing/service_standin/standin.hpp"

namespace standin {

// Every status but these two is live, so a version counts from "Uploading" on, and again once
// "Restored". The dashboard's file count uses the same rule, and `list_backed_up` passes this
// function as its filter.
bool version_is_live(const FileVersion& version) {
    return version.status != "MovedToBin" && version.status != "Deleted";
}

namespace {

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kU32Max = 4294967295LL;

json version_summary(const FileVersion& v) {
    return {{"version_id", v.id},
            {"version", v.version},
            {"size", v.size},
            {"status", v.status},
            {"created_at", v.created_at}};
}

// `total` counts across the whole configuration, whatever the window, so a page can tell whether
// more files follow.
struct FilesPage {
    std::size_t total = 0;    // files with a version that passes
    std::vector<json> files;  // those of the window
};

// The positions in the configuration's files of those with a version that passes `keep`, in the order
// the files were first seen; kept until a version changes.
const std::vector<std::size_t>& shown_files(const std::string& config_id, bool (*keep)(const FileVersion&)) {
    // The store remembers one listing, so that fetching page after page does not scan all versions
    // again. Asking for another configuration or filter replaces it, and the reference returned
    // earlier then shows the new content. The filter is compared by address, which works because
    // it is a plain function pointer that carries no captured values.
    Store::Listing& listing = state.store.listing;
    if (listing.config_id == config_id && listing.keep == keep && listing.edits == state.store.version_edits)
        return listing.shown;
    // The key is set together with an empty list before the search, so that a configuration
    // without files is remembered as well.
    listing = {config_id, keep, state.store.version_edits, {}};
    const auto files = state.store.config_files.find(config_id);
    if (files == state.store.config_files.end()) return listing.shown;
    for (std::size_t i = 0; i < files->second.size(); ++i) {
        const auto versions = state.store.file_versions.find(files->second[i]);
        if (versions != state.store.file_versions.end() &&
            std::any_of(versions->second.begin(), versions->second.end(),
                        [keep](const FileVersion* v) { return keep(*v); }))
            listing.shown.push_back(i);
    }
    return listing.shown;
}

// The files of a configuration with versions that pass `keep`, in the order the files were first
// seen: how many there are, and the ones from `first` on, at most `limit`, with those versions. The
// service does not know plain paths, so "path" is left out.
FilesPage files_of(const std::string& config_id, bool (*keep)(const FileVersion&), std::size_t first = 0,
                   std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    FilesPage page;
    const std::vector<std::size_t>& shown = shown_files(config_id, keep);
    page.total = shown.size();
    // `total` is already set, so a window past the end still reports how many files there are.
    if (first >= shown.size()) return page;
    const std::vector<std::string>& file_ids = state.store.config_files.at(config_id);
    // The limit is cut to what remains before it is added, because `first + limit` could wrap
    // around with the default limit. With 5 files shown, `first` 3 and a limit of 1000, `last` is
    // 3 + 2 = 5.
    const std::size_t last = first + std::min(limit, shown.size() - first);
    for (std::size_t i = first; i < last; ++i) {
        const std::string& file_id = file_ids[shown[i]];
        json summaries = json::array();
        // Ends as the passing version that was added last, which need not have the highest version
        // number; the file's name, size and time are taken from it. It cannot stay null as long as
        // `shown_files` is up to date, since that lists only files with a passing version.
        const FileVersion* latest = nullptr;
        for (const FileVersion* v : state.store.file_versions.at(file_id)) {
            if (!keep(*v)) continue;
            summaries.push_back(version_summary(*v));
            latest = v;
        }
        page.files.push_back({{"file_id", file_id},
                              {"encrypted_name", latest->encrypted_name},
                              {"name_nonce", latest->name_nonce},
                              {"blind_index", latest->blind_index},
                              {"size", latest->size},
                              {"file_updated_at", latest->local_file_updated_at},
                              {"versions", summaries}});
    }
    return page;
}

// The cursor travels as an array of byte values: offset 20 becomes the text "offset:20" and so
// nine numbers, beginning 111, 102, 102.
json cursor_for(std::size_t offset) {
    const std::string text = "offset:" + std::to_string(offset);
    json bytes = json::array();
    for (unsigned char c : text) bytes.push_back(c);
    return bytes;
}

// Takes back only what `cursor_for` can produce. The prefix is 7 characters, so a size of 7 means
// no digits, and the limit of 20 leaves at most 13 digits, which `stoull` can hold. An offset past
// the last file is accepted and gives an empty page.
std::size_t offset_of(const json& cursor) {
    std::string text;
    for (const auto& b : cursor) text.push_back(static_cast<char>(b.get<int>()));
    if (text.rfind("offset:", 0) != 0 || text.size() == 7 ||
        text.find_first_not_of("0123456789", 7) != std::string::npos || text.size() > 20)
        refuse_validation("invalid cursor");
    return std::stoull(text.substr(7));
}

// All checks, including the one for a repeated version, come before the first write to the store,
// so a refused request leaves no half-made file or version behind.
void create(Call& call) {
    FileVersion v;
    v.id = state.next_id();
    v.user_id = call.uid();
    const BackupConfig& config =
        owned(state.store.backup_configs, call.body.uuid("backup_config_id"), call, "backup configuration");
    v.backup_config_id = config.id;
    v.device_id = owned(state.store.devices, call.body.uuid("device_id"), call, "device").id;
    v.storage_id = owned(state.store.storages, call.body.uuid("storage_id"), call, "storage").id;
    if (v.storage_id != config.storage_id) refuse_validation("storage_id is not the configuration's storage");
    v.size = call.body.integer("size", kI64Min, kI64Max);
    v.status = call.body.member("status");
    check_file_version_status(v.status, "status");
    if (v.status != "Uploading") refuse_validation("a new file version starts as Uploading");
    v.local_file_updated_at = call.body.timestamp("local_file_updated_at");
    v.version = call.body.integer("version", 0, kU32Max);
    v.encrypted_name = call.body.bytes("encrypted_name");
    if (v.encrypted_name.size() < 16) refuse_validation("encrypted_name is shorter than its tag");
    v.name_nonce = call.body.bytes("name_nonce", 12);
    v.blind_index = call.body.bytes("name_blind_index", 32);
    v.created_at = timestamp_now();

    // The blind index identifies the file within its configuration: the same index under another
    // configuration is another file.
    const auto key = std::make_pair(v.backup_config_id, hex(v.blind_index));
    const auto file = state.store.files.find(key);
    if (file != state.store.files.end()) {
        // Compares with every version of the file whatever its status, so a number stays taken
        // while its version is in the bin.
        for (const FileVersion* other : state.store.file_versions[file->second])
            if (other->version == v.version && !state.accept_repeated_versions)
                refuse_conflict("Version " + std::to_string(v.version) + " of this file already exists.");
        v.file_id = file->second;
    } else {
        v.file_id = state.store.files[key] = state.next_id();
        // Appending keeps the order in which files were first seen. The positions in `shown_files`
        // index this list, so reordering it would make a remembered listing point at other files.
        state.store.config_files[v.backup_config_id].push_back(v.file_id);
        changed(state.store.files, key);
    }
    // `file_versions` keeps pointers to the stored versions, so the address must be taken from the
    // map's element and not from the local `v`, and the container must not move its elements when
    // it grows.
    FileVersion& stored = state.store.versions[v.id] = v;
    state.store.file_versions[v.file_id].push_back(&stored);
    changed(state.store.versions, v.id);
    call.ok({{"id", v.id}});
}

// Checks the new status by itself, not against the present one, so no order of statuses is
// enforced here.
void update_status(Call& call) {
    FileVersion& v = owned(state.store.versions, call.body.uuid("id"), call, "file version");
    const json& status = call.body.member("status");
    check_file_version_status(status, "status");
    v.status = status;
    changed(state.store.versions, v.id);
    call.ok_empty();
}

void list_backed_up(Call& call) {
    const BackupConfig& config =
        owned(state.store.backup_configs, call.body.uuid("backup_config_id"), call, "backup configuration");
    const auto cursor = call.body.opt_bytes("cursor");
    // Read with the full 64-bit range, so that the bounds are refused by the line below with its
    // own message. A limit outside them is refused, not cut to fit.
    const std::int64_t limit = call.body.integer("limit", kI64Min, kI64Max);
    if (limit < 1 || limit > 1000) refuse_validation("limit must be between 1 and 1000");
    const std::size_t first = cursor ? offset_of(*cursor) : 0;
    FilesPage page = files_of(config.id, version_is_live, first, static_cast<std::size_t>(limit));
    // Must be computed before `page.files` is moved into the answer. With 25 files and a limit of
    // 10, offset 0 gives `last` 10 and a next cursor for 10; offset 20 gives 25, so no more and a
    // null cursor. For offset 40 the `min` gives 25 + 0, which also ends the listing.
    const std::size_t last = std::min(first, page.total) + page.files.size();
    const bool more = last < page.total;
    call.ok({{"files", std::move(page.files)},
             {"has_more", more},
             {"next_cursor", more ? cursor_for(last) : json(nullptr)},
             {"total_files", page.total}});
}

void list_bin(Call& call) {
    const BackupConfig& config =
        owned(state.store.backup_configs, call.body.uuid("backup_config_id"), call, "backup configuration");
    // No window is passed, so the whole bin comes in one answer. A file with some versions in the
    // bin and others live appears both here and in `list_backed_up`, each time with only the
    // matching versions.
    FilesPage page = files_of(config.id, [](const FileVersion& v) { return v.status == "MovedToBin"; });
    call.ok({{"files", std::move(page.files)}});
}

void to_bin(FileVersion& v) {
    // A second move changes nothing: going on would overwrite `status_before_bin` with
    // "MovedToBin" and set the time in the bin anew. The request is still answered as a success.
    if (v.status == "MovedToBin") return;
    v.status_before_bin = v.status;
    v.status = "MovedToBin";
    v.binned_at = service_now();
    changed(state.store.versions, v.id);
}

void move_to_bin(Call& call) {
    to_bin(owned(state.store.versions, call.body.uuid("version_id"), call, "file version"));
    call.ok_empty();
}

void move_all_to_bin(Call& call) {
    const BackupConfig& config =
        owned(state.store.backup_configs, call.body.uuid("backup_config_id"), call, "backup configuration");
    // The key must be formed just as in `create`, from the configuration's id and the index in
    // hex, or the file is not found.
    const auto file = state.store.files.find({config.id, hex(call.body.bytes("name_blind_index", 32))});
    if (file == state.store.files.end()) refuse_not_found("file");
    for (FileVersion* v : state.store.file_versions[file->second]) to_bin(*v);
    call.ok_empty();
}

void restore_from_bin(Call& call) {
    FileVersion& v = owned(state.store.versions, call.body.uuid("version_id"), call, "file version");
    if (v.status != "MovedToBin") refuse_validation("This file version is not in the bin.");
    // The version does not get back the status it had before the bin, but "Restored", which counts
    // as live, so it shows up among the backed up files again.
    v.status = "Restored";
    v.binned_at = 0;
    changed(state.store.versions, v.id);
    call.ok_empty();
}

}  // namespace

void register_file_versions() {
    add_route("POST", "api/remote_file_version/create", Input::Object, create);
    add_route("POST", "api/remote_file_version/update_status", Input::Object, update_status);
    add_route("POST", "api/remote_file_version/list_backed_up_files", Input::Object, list_backed_up);
    add_route("POST", "api/remote_file_version/list_bin", Input::Object, list_bin);
    add_route("POST", "api/remote_file_version/move_to_bin", Input::Object, move_to_bin);
    add_route("POST", "api/remote_file_version/move_all_to_bin", Input::Object, move_all_to_bin);
    add_route("POST", "api/remote_file_version/restore_from_bin", Input::Object, restore_from_bin);
}

}  // namespace standin
