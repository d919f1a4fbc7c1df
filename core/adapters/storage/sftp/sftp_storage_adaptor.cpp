/*
 * Keeps objects as files below one SFTP folder. Object operations open their own connection in
 * Verify mode, so calls and threads share no session, only the settings and the normalised root. A
 * validated key joined to that root becomes the remote path. Uploads are written under a marked
 * temporary name and then renamed into place; listing hides such names and deletes old ones, so a
 * later list clears what a broken upload left behind. Raw connection failures stay unmapped until
 * the caller has decided whether a missing path counts as an error.
 */
#include "core/adapters/storage/sftp/sftp_storage_adaptor.hpp"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "core/adapters/storage/sftp/sftp_connection.hpp"
#include "core/adapters/storage/sftp/sftp_paths.hpp"
#include "foundation/log/log.hpp"

namespace quillmere_core::adapters::storage {

using namespace sftp;

namespace {

namespace log = foundation::log;

constexpr std::string_view kTarget = "quillmere_core::adapters::sftp_storage_adaptor";
// An upload's temporary file untouched this long belongs to no upload still running (each request has
// a stall limit of a minute): it was left by one that was cut off.
constexpr std::chrono::hours kStaleUpload{24};
constexpr std::string_view kProbePrefix = ".quillmere-connection-test-";
constexpr std::string_view kProbeContent = "quillmere";
// Rounds that follow the first rename, so one upload attempts at most five renames.
constexpr int kRenameRounds = 4;

// The walk compares these strings to recognise a directory it is already inside, so it needs the
// server's canonical form and not the path by which the directory was reached.
Result<std::string> canonical_path(SftpConnection& connection, const std::string& path) {
    auto canonical = connection.canonicalize(path);
    if (!canonical) return fail(map_sftp_error(canonical.error(), "failed to inspect SFTP path"));
    return std::move(*canonical);
}

// Failure to delete is only logged, so a leftover that this account may not remove does not make
// the listing fail. A file that is already gone counts as removed, since another walk may have
// swept it first.
void sweep_stale_upload(SftpConnection& connection, const std::string& path,
                        const RemoteAttributes& attributes) {
    // Without a modification time the age is unknown, and the file may belong to a running upload,
    // so it stays.
    if (!attributes.modified) return;
    // The server's timestamp is measured against the local clock. A time in the future gives a
    // negative age, which is below the limit, so the file is kept.
    const auto age = std::chrono::system_clock::now() -
                     std::chrono::system_clock::time_point(std::chrono::seconds(*attributes.modified));
    if (age < kStaleUpload) return;
    // A link of that name is removed itself, never what it points to.
    if (auto removed = connection.remove(path); !removed && !is_not_found_error(removed.error())) {
        log::warn(kTarget, "Could not remove a stale SFTP upload file",
                  {{"error", map_sftp_error(removed.error(), "failed to delete SFTP object").to_string()}});
    }
}

// Depth first, each directory's entries in the server's order, links followed. `walking` holds the
// canonical paths of the directories on the current descent, so a link back into the tree ends that
// branch instead of recursing for ever.
Result<void> collect_keys_recursive(SftpConnection& connection, const std::string& root,
                                    const std::string& folder, std::string_view prefix,
                                    std::vector<std::string>& keys, std::set<std::string>& walking) {
    auto names = connection.read_dir(folder);
    if (!names) {
        if (is_not_found_error(names.error())) return {};  // vanished during the walk
        return fail(map_sftp_error(names.error(), "failed to list SFTP directory"));
    }
    for (const std::string& name : *names) {
        if (name == "." || name == "..") continue;
        const std::string path = join_remote_path(folder, name);
        // Attributes are those of a link's target, so a dangling link shows up as not found and is
        // skipped like an entry deleted during the walk.
        auto attributes = connection.stat(path);
        if (!attributes) {
            if (is_not_found_error(attributes.error())) continue;
            return fail(map_sftp_error(attributes.error(), "failed to inspect SFTP path"));
        }
        if (attributes->is_directory) {
            auto canonical = canonical_path(connection, path);
            if (!canonical) return fail(canonical.error());
            // A failed insert means this directory is already on the current descent. With the
            // walk inside root/u, a link u/a/loop to root/u resolves to a path already in the set
            // and is passed over.
            if (!walking.insert(*canonical).second) continue;
            auto walked = collect_keys_recursive(connection, root, path, prefix, keys, walking);
            // Erased before the result is checked, so the set holds just the current descent; a
            // second link to the same directory from another branch is still walked and its files
            // are listed under that path too.
            walking.erase(*canonical);
            if (!walked) return walked;
            continue;
        }
        // Runs before the prefix filter, so listing "u1/ab" also sweeps stale uploads in u1 whose
        // names do not start with "ab".
        if (is_upload_temp_name(name)) {
            sweep_stale_upload(connection, path, *attributes);
            continue;
        }
        if (!path.starts_with(root)) continue;
        // Cuts the root off and then any slash left over: root "/srv" turns "/srv/u/k" into "/u/k"
        // and then "u/k", while root "/" leaves "u/k" at once.
        std::string_view key = std::string_view(path).substr(root.size());
        while (!key.empty() && key.front() == '/') key.remove_prefix(1);
        if (key.starts_with(prefix)) keys.emplace_back(key);
    }
    return {};
}

}  // namespace

// Prints the remote folder as it was entered, not in its normalised form, and names the kind of
// authentication without its content.
std::string describe(const SftpSettings& settings) {
    const char* auth = std::holds_alternative<SftpPasswordAuth>(settings.auth) ? "password" : "private key";
    return fmt::format("sftp://{}@{}:{}{} (auth: {}, confirmed host key: {})", settings.username,
                       settings.host, settings.port, settings.remote_root_path, auth,
                       settings.known_host_key ? *settings.known_host_key : std::string("none"));
}

// The folder is checked first, so settings with both a relative folder and an empty host report
// the folder. The stored settings keep the folder as entered; operations build their paths from
// the normalised copy.
Result<SftpStorageAdaptor> SftpStorageAdaptor::create(SftpSettings settings) {
    auto root = normalize_root_path(settings.remote_root_path);
    if (!root) return fail(root.error());
    if (auto valid = validate_sftp_config(settings); !valid) return fail(valid.error());
    return SftpStorageAdaptor(std::move(settings), std::move(*root));
}

Result<SftpConnection> SftpStorageAdaptor::connect(HostKeyMode mode) const {
    return sftp::connect(settings_, mode);
}

// Connects before checking the key, so an unreachable server is reported even for an invalid key.
// The same order holds in get, delete_ and exists.
Result<void> SftpStorageAdaptor::put(const ports::ObjectKey& object_key, std::vector<std::uint8_t> data) {
    const std::string& key = object_key.as_str();
    const log::Span span(kTarget, "put", {{"key", key}, {"size", static_cast<std::uint64_t>(data.size())}});
    auto connection = connect(HostKeyMode::Verify);
    if (!connection) return fail(connection.error());
    if (auto valid = validate_object_key(key); !valid) return valid;
    const std::string path = join_remote_path(root_, key);

    if (auto parent = parent_remote_path(path)) {
        if (auto made = connection->create_dir_all(*parent); !made) return made;
    }
    // Concurrent uploads of one key need different temporary names, or they would write into the
    // same file.
    auto suffix = random_suffix();
    if (!suffix) return fail(suffix.error());
    // Placed beside the object, so the rename stays within one directory, and a transfer that is
    // cut off never leaves partial data under the object's own name.
    const std::string temp = path + std::string(kUploadMarker) + *suffix;
    if (auto written = connection->write_file(temp, data); !written) return written;

    auto renamed = connection->rename(temp, path);
    if (renamed) {
        log::debug(kTarget, fmt::format("stored {} bytes", data.size()));
        return {};
    }

    // A version 3 server may refuse to rename onto an existing name; then the old object goes first.
    // Concurrent uploads of one key race through these steps (one removes what another just renamed
    // into place, or removes the object between another's rename and its check), so a few rounds are
    // allowed before giving up; the last rename wins.
    SftpFailure failure = renamed.error();
    bool conflict = false;
    for (int round = 0; round < kRenameRounds; ++round) {
        // Replacing "u/k": round 0 finds it, removes it and renames. If the temporary file was
        // lost instead, round 0 finds nothing and retries once, in case another upload had just
        // removed the object; round 1 again finds nothing and stops. A failed check stops at once
        // and keeps the rename's error.
        auto present = connection->exists(path);
        if (present && *present) {
            conflict = true;
            if (auto removed = connection->remove(path); !removed && !is_not_found_error(removed.error())) {
                return fail(map_sftp_error(removed.error(), "failed to replace existing SFTP object"));
            }
        } else if (!present || round > 0) {
            break;  // nothing in the way: the rename fails for another reason
        }
        auto again = connection->rename(temp, path);
        if (again) {
            if (conflict) {
                log::debug(kTarget, "replaced existing SFTP object after upload rename conflict");
            } else {
                log::debug(kTarget, fmt::format("stored {} bytes", data.size()));
            }
            return {};
        }
        failure = again.error();
    }
    // The old object may already be removed here, so the temporary file is left on the server with
    // the new bytes. Without a conflict no object was touched, and the temporary file is deleted.
    if (conflict) return fail(map_sftp_error(failure, "failed to finalize SFTP object replacement"));
    (void)connection->remove(temp);
    return fail(map_sftp_error(failure, "failed to finalize SFTP object upload"));
}

Result<std::vector<std::uint8_t>> SftpStorageAdaptor::get(const ports::ObjectKey& object_key) {
    const std::string& key = object_key.as_str();
    const log::Span span(kTarget, "get", {{"key", key}});
    auto connection = connect(HostKeyMode::Verify);
    if (!connection) return fail(connection.error());
    if (auto valid = validate_object_key(key); !valid) return fail(valid.error());
    // The size limit bounds how much a remote file can bring into memory. The "not found" text
    // below heads other read failures too, such as a denied permission, so callers should go by
    // the error's kind.
    auto data = connection->read_file(join_remote_path(root_, key), ports::kMaxObjectBytes);
    if (!data) return fail(map_sftp_error(data.error(), "SFTP object not found"));
    return std::move(*data);
}

Result<void> SftpStorageAdaptor::delete_(const ports::ObjectKey& object_key) {
    const std::string& key = object_key.as_str();
    const log::Span span(kTarget, "delete", {{"key", key}});
    auto connection = connect(HostKeyMode::Verify);
    if (!connection) return fail(connection.error());
    if (auto valid = validate_object_key(key); !valid) return valid;
    auto removed = connection->remove(join_remote_path(root_, key));
    // Deleting an absent object succeeds, which lets a caller repeat a delete whose outcome it did
    // not learn.
    if (!removed && !is_not_found_error(removed.error())) {
        return fail(map_sftp_error(removed.error(), "failed to delete SFTP object"));
    }
    return {};
}

Result<bool> SftpStorageAdaptor::exists(const ports::ObjectKey& object_key) {
    const std::string& key = object_key.as_str();
    const log::Span span(kTarget, "exists", {{"key", key}});
    auto connection = connect(HostKeyMode::Verify);
    if (!connection) return fail(connection.error());
    if (auto valid = validate_object_key(key); !valid) return fail(valid.error());
    auto present = connection->exists(join_remote_path(root_, key));
    if (!present) return fail(map_sftp_error(present.error(), "failed to check SFTP object"));
    return *present;
}

Result<std::vector<ports::ObjectKey>> SftpStorageAdaptor::list(const ports::ObjectKey& object_prefix) {
    const std::string& prefix = object_prefix.as_str();
    const log::Span span(kTarget, "list", {{"prefix", prefix}});
    // Checked before connecting, unlike the other operations. An empty prefix is refused, so there
    // is no call that lists the whole root.
    if (auto valid = validate_object_key(prefix); !valid) return fail(valid.error());
    auto connection = connect(HostKeyMode::Verify);
    if (!connection) return fail(connection.error());

    // The prefix is text, not a folder: "u1" must also find "u10/x" and "u1x", so the walk starts
    // at the folder part of the prefix, up to its last "/", and filters by text.
    const std::size_t slash = prefix.rfind('/');
    const std::string start = slash == std::string::npos
                                  ? root_
                                  : join_remote_path(root_, std::string_view(prefix).substr(0, slash));

    std::vector<ports::ObjectKey> keys;
    if (auto present = connection->exists(start); !present || !*present) return keys;
    std::set<std::string> walking;
    auto canonical = canonical_path(*connection, start);
    if (!canonical) return fail(canonical.error());
    // The start folder goes in first, because the recursion adds only the directories below it and
    // would otherwise miss a link back to the start.
    walking.insert(*canonical);
    std::vector<std::string> texts;
    if (auto walked = collect_keys_recursive(*connection, root_, start, prefix, texts, walking); !walked) {
        return fail(walked.error());
    }
    keys.reserve(texts.size());
    for (std::string& text : texts) keys.emplace_back(std::move(text));
    return keys;
}

Result<TestSftpConnectionResponse> SftpStorageAdaptor::test_connection(SftpSettings settings) {
    auto adaptor = create(std::move(settings));
    if (!adaptor) return fail(adaptor.error());
    // Capture lets a server without a confirmed key get as far as showing its fingerprint; with a
    // confirmed key it checks exactly as Verify does.
    auto connection = adaptor->connect(HostKeyMode::Capture);
    if (!connection) return fail(connection.error());
    TestSftpConnectionResponse response{connection->host_key_fingerprint(), false, false};
    // No confirmed key yet: nothing may be sent to this server until the user has compared it.
    if (!connection->is_ready()) return response;

    auto present = connection->exists(adaptor->root_);
    if (!present) return fail(map_sftp_error(present.error(), "failed to check remote folder"));
    // Records the state before the folder is created, so a folder made by this very test is still
    // reported as not having existed.
    response.root_exists = *present;
    if (!response.root_exists) {
        if (auto made = connection->create_dir_all(adaptor->root_); !made) return fail(made.error());
    }
    auto suffix = random_suffix();
    if (!suffix) return fail(suffix.error());
    const std::string probe = join_remote_path(adaptor->root_, std::string(kProbePrefix) + *suffix);
    const auto* content = reinterpret_cast<const std::uint8_t*>(kProbeContent.data());
    if (auto written = connection->write_file(probe, std::span(content, kProbeContent.size())); !written) {
        return fail(written.error());
    }
    if (auto removed = connection->remove(probe); !removed) {
        return fail(map_sftp_error(removed.error(), "failed to remove connection test file"));
    }
    // Set only after the probe was both written and removed; a failure in either step returns an
    // error, not a response with false in this field.
    response.root_writable = true;
    response.syncs_writes = connection->syncs_files();
    return response;
}

}  // namespace quillmere_core::adapters::storage
