/*
 * Opens the folders below a restore's base one name at a time, each from its parent's descriptor,
 * and caches the handles. A lookup first tries the whole relative path in the index, then its
 * longest held prefix, and opens or makes only the names after that. The index points into a list
 * ordered by last use, so a change to one must be matched in the other, all under the one mutex.
 * Folders made on the way are noted, so that the final cleanup can take back those still empty.
 */
#include "core/applications/restore/destination_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace quillmere_core::applications::restore {

namespace fs = std::filesystem;
using Fd = foundation::fs::UniqueFd;

namespace {

AppError io_error(int err) {
    return AppError::from_io(std::error_code(err, std::system_category()));
}

// `path` and its missing ancestors, each made with the restore's folder mode.
Result<void> make_folders(const fs::path& path) {
    struct stat st {};
    // Anything that exists ends the recursion, even a plain file; open_base then fails on it
    // through O_DIRECTORY.
    if (path.empty() || ::stat(path.c_str(), &st) == 0) return {};
    const fs::path parent = path.parent_path();
    // The root is its own parent, so without this test the recursion would not end there.
    if (parent != path) {
        if (auto made = make_folders(parent); !made) return made;
    }
    if (::mkdir(path.c_str(), kRestoreFolderMode) != 0 && errno != EEXIST) return fail(io_error(errno));
    return {};
}

// O_NOFOLLOW guards just the last part of a path, so `name` must be a single name for a link to be
// caught at every level.
int open_below(int parent, const std::string& name) {
    return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The folder's file system, once it is known not to be writable by everyone.
Result<dev_t> checked_device(int fd, const fs::path& path) {
    struct stat st {};
    // Asked of the descriptor rather than the path, so the folder checked is the very one used
    // afterwards.
    if (::fstat(fd, &st) != 0) return fail(io_error(errno));
    if ((st.st_mode & S_IWOTH) != 0) {
        return fail(AppError::validation(
            fmt::format("restore destination folder is writable by everyone: {}", path.string())));
    }
    return st.st_dev;
}

}  // namespace

Result<void> check_folder_not_shared(int fd, const fs::path& path) {
    auto device = checked_device(fd, path);
    if (!device) return fail(device.error());
    return {};
}

DestinationFolders::DestinationFolders(fs::path base, std::size_t max_held)
    : base_(std::move(base)), max_held_(max_held == 0 ? 1 : max_held) {}

std::size_t DestinationFolders::held() const {
    std::lock_guard lock(mutex_);
    return lru_.size() + (base_folder_ ? 1 : 0);
}

Result<FolderHandle> DestinationFolders::open(const fs::path& relative, bool create) {
    std::lock_guard lock(mutex_);
    return open_locked(relative, create);
}

// Expects `mutex_` held. A missing base without `create` gives a null handle and caches nothing,
// so a later call with `create` still makes it.
Result<FolderHandle> DestinationFolders::open_base(bool create) {
    if (base_folder_) return base_folder_;
    if (create) {
        if (auto made = make_folders(base_); !made) return fail(made.error());
    }
    Fd fd(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT && !create) return FolderHandle{};
        return fail(io_error(errno));
    }
    auto device = checked_device(fd.get(), base_);
    if (!device) return fail(device.error());
    base_folder_ = std::make_shared<const OpenFolder>(OpenFolder{std::move(fd), base_, *device});
    return base_folder_;
}

Result<FolderHandle> DestinationFolders::open_locked(const fs::path& relative, bool create) {
    auto base = open_base(create);
    if (!base || !*base) return base;
    // A folder held already is found by its text as it stands, with nothing made: each file restored
    // asks for its folder twice. A text that is not its parts joined by "/" is no key and goes the
    // long way.
    if (auto held = index_.find(relative.native()); held != index_.end()) {
        // Splicing moves the node without invalidating its iterator, so the index entry stays
        // right.
        lru_.splice(lru_.begin(), lru_, held->second);
        return held->second->second;
    }

    std::vector<std::string> names;
    for (const auto& part : relative) names.push_back(part.string());
    // The deepest folder of the chain that is open already.
    FolderHandle at = *base;
    std::size_t depth = 0;
    std::string key;
    // Longest prefix first: for "a/b/c5" with "a/b" held, the second try hits, depth becomes 2 and
    // only "c5" is left to open.
    for (std::size_t n = names.size(); n > 0; --n) {
        std::string prefix;
        for (std::size_t i = 0; i < n; ++i) prefix += (i ? "/" : "") + names[i];
        if (auto it = index_.find(prefix); it != index_.end()) {
            lru_.splice(lru_.begin(), lru_, it->second);
            at = it->second->second;
            depth = n;
            key = std::move(prefix);
            break;
        }
    }

    for (std::size_t i = depth; i < names.size(); ++i) {
        const std::string& name = names[i];
        key += (key.empty() ? "" : "/") + name;
        const fs::path path = at->path / name;
        bool made = false;
        Fd next(open_below(at->fd.get(), name));
        if (!next.valid() && errno == ENOENT) {
            if (!create) return FolderHandle{};
            // EEXIST means another process made the folder first: it is used, but not counted as
            // this job's.
            if (::mkdirat(at->fd.get(), name.c_str(), kRestoreFolderMode) == 0) {
                made = true;
            } else if (errno != EEXIST) {
                return fail(io_error(errno));
            }
            next = Fd(open_below(at->fd.get(), name));
        }
        if (!next.valid()) {
            // Saved first, as the calls below may overwrite errno.
            const int err = errno;
            struct stat st {};
            const bool is_link =
                ::fstatat(at->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            if (made) ::unlinkat(at->fd.get(), name.c_str(), AT_REMOVEDIR);
            if (is_link) {
                return fail(AppError::validation(
                    fmt::format("restore destination path goes through a symbolic link: {}", path.string())));
            }
            return fail(io_error(err));
        }
        auto device = checked_device(next.get(), path);
        if (!device) {
            if (made) ::unlinkat(at->fd.get(), name.c_str(), AT_REMOVEDIR);
            return fail(device.error());
        }
        // Noted only once opened and checked, parents before children; the failures above undo
        // their own mkdirat instead.
        if (made) made_.push_back(key);
        auto folder = std::make_shared<const OpenFolder>(OpenFolder{std::move(next), path, *device});
        remember(key, folder);
        at = std::move(folder);
    }
    return at;
}

// `key` must not be in the index yet, or its old node would stay in the list and its eviction
// would drop the new entry. open_locked calls this only for prefixes it did not find.
void DestinationFolders::remember(const std::string& key, FolderHandle folder) {
    lru_.emplace_front(key, std::move(folder));
    index_[key] = lru_.begin();
    while (lru_.size() > max_held_) {
        // The index goes first, since the key is read from the node about to be freed.
        index_.erase(lru_.back().first);
        lru_.pop_back();
    }
}

void DestinationFolders::forget(const std::string& key) {
    if (auto it = index_.find(key); it != index_.end()) {
        lru_.erase(it->second);
        index_.erase(it);
    }
}

void DestinationFolders::remove_empty_made() {
    std::lock_guard lock(mutex_);
    // Backwards, so children go before parents: x, x/y, x/z are tried as x/z, x/y, x.
    for (std::size_t i = made_.size(); i-- > 0;) {
        const fs::path relative(made_[i]);
        auto parent = open_locked(relative.parent_path(), false);
        if (!parent || !*parent) continue;
        // Otherwise a later open would return a handle to a removed folder. If the folder stays
        // because it holds something, this costs one reopening.
        forget(made_[i]);
        ::unlinkat((*parent)->fd.get(), relative.filename().c_str(), AT_REMOVEDIR);
    }
    made_.clear();
}

}  // namespace quillmere_core::applications::restore
