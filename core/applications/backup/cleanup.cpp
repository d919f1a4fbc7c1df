/*
 * Frees local disk space by deleting files whose index entries have passed the configured age, and
 * collects a sealed record of each deletion for the caller. The index supplies the candidates;
 * each path is split into plain segments below the source folder, walked one directory descriptor
 * at a time, compared with its entry and only then unlinked. Each file ends in one outcome, which
 * the loop turns into a log line, a byte total and perhaps a record. A file that fails or is kept
 * does not stop the others.
 */
#include "core/applications/backup/cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>

#include "core/domain/metadata_crypto.hpp"
#include "foundation/fs/unique_fd.hpp"

namespace quillmere_core::applications::backup {
namespace {

namespace log = foundation::log;
using Outcome = LocalDeletion::Outcome;

using Fd = foundation::fs::UniqueFd;

LocalDeletion kept(std::string reason) {
    return {Outcome::Kept, std::move(reason), std::nullopt};
}
LocalDeletion absent() {
    return {Outcome::Absent, {}, std::nullopt};
}
// Takes the errno value as an argument, so the caller must read it before another call can
// overwrite it.
LocalDeletion failed(int err) {
    return {Outcome::Failed, {}, AppError::from_io(std::error_code(err, std::system_category()))};
}

// The path's segments below the source folder, or nothing when it is not strictly inside it or has a
// segment that could lead elsewhere.
std::optional<std::vector<std::string>> segments_below(std::string_view source, std::string_view path) {
    while (source.size() > 1 && source.back() == '/') source.remove_suffix(1);
    // A path equal to the source folder is refused here too. It also means `rest` holds at least
    // one character, which the `front()` below relies on.
    if (source.empty() || path.size() <= source.size() || path.substr(0, source.size()) != source) {
        return std::nullopt;
    }
    std::string_view rest = path.substr(source.size());
    // With source "/data/a", the path "/data/a/x/y.txt" leaves "/x/y.txt" and yields "x" and
    // "y.txt". With source "/" the prefix has already taken the slash, so there is none to strip.
    if (source != "/") {
        if (rest.front() != '/') return std::nullopt;  // "/data/a2" is not below "/data/a"
        rest.remove_prefix(1);
    }
    std::vector<std::string> segments;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        // An embedded NUL would cut the name short at `c_str()`, so the system calls would act on
        // a different name from the one in the index.
        if (segment.empty() || segment == "." || segment == ".." ||
            segment.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        segments.emplace_back(segment);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
        if (rest.empty()) return std::nullopt;  // a trailing "/" names no file
    }
    // Reached when the path is the source folder plus one "/": nothing is left to split, and
    // `back()` in the caller needs at least one segment.
    if (segments.empty()) return std::nullopt;
    return segments;
}

// Returns the descriptor, or -1 with errno left for the caller to read. O_NOFOLLOW guards only the
// last component of a name, which is why folders are opened one segment at a time.
int open_dir(int at, const char* name, bool follow) {
    int fd = -1;
    do {
        fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

foundation::time::Timestamp mtime_of(const struct stat& st) {
    using namespace std::chrono;
    return foundation::time::Timestamp(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

LocalDeletion delete_backed_up_file(const std::string& source_directory,
                                    const model::LocalIndexEntry& entry) {
    const auto segments = segments_below(source_directory, entry.path);
    if (!segments) return kept("not inside the source folder");

    // The source folder itself is opened as configured (the scan followed it too); nothing below it is
    // reached through a link.
    Fd dir(open_dir(AT_FDCWD, source_directory.c_str(), true));
    if (dir.get() < 0) return errno == ENOENT ? absent() : failed(errno);
    // Opens every segment but the last, each relative to the folder before it. A file directly in
    // the source folder has one segment, so the loop does not run.
    for (std::size_t i = 0; i + 1 < segments->size(); ++i) {
        Fd next(open_dir(dir.get(), (*segments)[i].c_str(), false));
        if (next.get() < 0) {
            if (errno == ENOENT) return absent();
            // Opening a link with O_DIRECTORY and O_NOFOLLOW can give either error. A plain file
            // standing where a folder was also gives ENOTDIR and is kept with the same reason.
            if (errno == ELOOP || errno == ENOTDIR) return kept("reached through a symbolic link");
            return failed(errno);
        }
        dir = std::move(next);
    }

    const std::string& name = segments->back();
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? absent() : failed(errno);
    }
    if (S_ISLNK(st.st_mode)) return kept("a symbolic link");
    // The stat succeeded, so errno says nothing here and the error code is supplied by hand.
    if (S_ISDIR(st.st_mode)) return failed(EISDIR);
    if (!S_ISREG(st.st_mode)) return kept("not a regular file");
    // Both size and modification time must equal the index entry's; a difference in either keeps
    // the file, since its present content may not be what was backed up.
    if (st.st_size != entry.size || mtime_of(st) != entry.mtime) return kept("changed since its backup");

    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return errno == ENOENT ? absent() : failed(errno);
    return {Outcome::Deleted, {}, std::nullopt};
}

LocalCleanupOutcome clean_up_local_files(ports::LocalIndexPort& index, const domain::DerivedKeys& keys,
                                         const foundation::Uuid& backup_config_id,
                                         const std::string& source_directory,
                                         const api_types::backup_config::CleanupType& cleanup_type,
                                         foundation::time::Timestamp now) {
    LocalCleanupOutcome result;
    const auto days = cleanup_type.days();
    // A cleanup type without a day count leaves the index unqueried and the outcome empty.
    if (!days) return result;

    // Widened to 64 bits before multiplying: 30,000 days is 2,592,000,000 seconds, too many for a
    // signed 32-bit integer.
    const auto threshold = now - std::chrono::seconds(std::int64_t{*days} * 86'400);
    auto candidates = index.find_cleanup_candidates(backup_config_id, threshold);
    if (!candidates) {
        log::error(kCleanupTarget, "Failed to query cleanup candidates",
                   {{"config_id", backup_config_id}, {"error", candidates.error().to_string()}});
        return result;
    }

    for (const auto& entry : *candidates) {
        // The magnitude of a signed size, reached without negating the lowest value, which would
        // overflow: -5 becomes -(-4) + 1 = 5.
        const std::uint64_t size = entry.size < 0 ? static_cast<std::uint64_t>(-(entry.size + 1)) + 1
                                                  : static_cast<std::uint64_t>(entry.size);
        const LocalDeletion deletion = delete_backed_up_file(source_directory, entry);
        switch (deletion.outcome) {
            case Outcome::Deleted: {
                log::info(kCleanupTarget, "Deleted local file after backup threshold",
                          {{"size", entry.size}});
                result.bytes_freed += size;
                auto sealed = domain::metadata_crypto::encrypt_file_path(
                    entry.path, keys.metadata_key.bytes(), keys.index_key.bytes());
                // The file is already gone and its bytes counted, so only the record is lost;
                // `break` leaves the switch and the loop goes on.
                if (!sealed) {
                    log::warn(kCleanupTarget,
                              "Failed to encrypt path for cleanup log; skipping server record",
                              {{"error", sealed.error().to_string()}});
                    break;
                }
                result.records.push_back({std::move(sealed->ciphertext), std::move(sealed->nonce),
                                          std::move(sealed->blind_index), entry.size});
                break;
            }
            case Outcome::Absent:
                log::warn(kCleanupTarget, "File already absent during cleanup");
                result.bytes_freed += size;
                break;
            case Outcome::Kept:
                log::warn(kCleanupTarget, "Local file kept during cleanup", {{"reason", deletion.reason}});
                break;
            case Outcome::Failed:
                log::error(kCleanupTarget, "Failed to delete local file during cleanup",
                           {{"error", deletion.error->to_string()}});
                break;
        }
    }
    return result;
}

}  // namespace quillmere_core::applications::backup
