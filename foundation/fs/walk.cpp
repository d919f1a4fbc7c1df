/*
 * Walks a tree depth first with a stack of its own instead of recursion, handing out one entry or
 * error per call. The first call reports the root. Each later call first reads the folder that the
 * call before left in pending_, then takes the next child of the top frame, dropping frames that
 * are used up. A child folder's device and inode are compared with those of the folders being
 * walked and those above the root, which turns a loop into an error. The metadata read stands
 * apart and keeps no state.
 */
#include "foundation/fs/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <utility>

namespace foundation::fs {
namespace {

FileType type_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return FileType::Regular;
    if (S_ISDIR(mode)) return FileType::Directory;
    if (S_ISLNK(mode)) return FileType::Symlink;
    return FileType::Other;
}

// errno lasts only until another call changes it, so this is called right after the failing call,
// before any message is built.
std::error_code last_error() {
    return {errno, std::system_category()};
}

// Leaves is_loop and is_folder false; a caller that knows the path is a folder sets is_folder on
// the result.
std::unexpected<WalkError> io_error(const std::filesystem::path& path, std::size_t depth,
                                    std::error_code code, const char* what) {
    WalkError e;
    e.path = path;
    e.depth = depth;
    e.code = code;
    e.text = std::string(what) + " " + path.string() + ": " + code.message();
    return std::unexpected(std::move(e));
}

// Closes the handle on every way out of enter(), the early error returns included.
struct Dir {
    DIR* handle;
    ~Dir() {
        if (handle) ::closedir(handle);
    }
};

}  // namespace

std::expected<Metadata, std::error_code> read_metadata(const std::filesystem::path& path, bool follow) {
    struct statx sx {};
    const int flags = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
    if (::statx(AT_FDCWD, path.c_str(), flags, STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_INO,
                &sx) != 0)
        return std::unexpected(last_error());
    Metadata m;
    m.type = type_of_mode(sx.stx_mode);
    m.size = sx.stx_size;
    m.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    m.ino = sx.stx_ino;
    // A time outside what a nanosecond count can hold (about 1677-2262) is treated as not reported
    // rather than wrapped.
    constexpr std::int64_t max_s = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    // The mask tells whether the file system gave a time at all. max_s is 9,223,372,035, one
    // second short of the full range, so adding up to 999,999,999 nanoseconds cannot overflow.
    if ((sx.stx_mask & STATX_MTIME) && sx.stx_mtime.tv_sec > -max_s && sx.stx_mtime.tv_sec < max_s) {
        m.mtime = foundation::time::Timestamp(std::chrono::seconds(sx.stx_mtime.tv_sec) +
                                              std::chrono::nanoseconds(sx.stx_mtime.tv_nsec));
    }
    return m;
}

Walker::Walker(std::filesystem::path root, WalkOptions options) : root_(std::move(root)), options_(options) {}

std::optional<WalkItem> Walker::next() {
    if (!started_) {
        started_ = true;
        struct stat st {};
        // stat follows a link, so a root that is a broken link fails here, and the walk then ends,
        // as neither pending_ nor stack_ was filled.
        if (::stat(root_.c_str(), &st) != 0) return io_error(root_, 0, last_error(), "Cannot read");
        struct stat lst {};
        WalkEntry e{root_, 0, type_of_mode(st.st_mode),
                    ::lstat(root_.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)};
        if (e.type == FileType::Directory) {
            pending_ = Pending{root_, 0, st.st_dev, st.st_ino};
            note_above_root();
        }
        return e;
    }
    // The folder is entered one call after it was returned, which gives the caller the chance to
    // prune() it. This comes before the stack is looked at, so its contents follow it directly.
    if (pending_) {
        Pending dir = std::move(*pending_);
        pending_.reset();
        if (auto error = enter(std::move(dir))) return error;
    }
    while (!stack_.empty()) {
        Frame& top = stack_.back();
        // stack_ and ancestors_ are popped together here and pushed together in enter();
        // on_current_path() relies on equal indexes.
        if (top.next == top.children.size()) {
            stack_.pop_back();
            ancestors_.pop_back();
            continue;
        }
        // The index moves on before the child is examined, so a child that ends in an error is not
        // tried again. The references stay valid because child_item() leaves stack_ alone.
        const Child& child = top.children[top.next++];
        if (auto item = child_item(top, child)) return item;
    }
    return std::nullopt;
}

// Reads the whole folder; an error item when it cannot be read.
std::optional<WalkItem> Walker::enter(Pending dir) {
    auto unreadable = [&] {
        auto error = io_error(dir.path, dir.depth, last_error(), "Cannot read directory");
        error.error().is_folder = true;
        return error;
    };
    Dir d{::opendir(dir.path.c_str())};
    if (!d.handle) return unreadable();
    Frame frame{dir.path, dir.depth, {}, 0};
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* ent = ::readdir(d.handle);
        if (!ent) {
            if (errno != 0) return unreadable();
            break;
        }
        const std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        frame.children.push_back(Child{std::string(name), ent->d_type});
    }
    // Reached only when the whole folder was read. On failure nothing is pushed, so names already
    // collected are dropped and the walk goes on in the parent.
    stack_.push_back(std::move(frame));
    ancestors_.push_back(DirId{dir.dev, dir.ino});
    return std::nullopt;
}

// Collects the parents of the root along two routes, which differ when the root is reached through
// a link: for /t/links/alias leading to /t/deep/src, the first gives /t/links, /t and /, the
// second /t/deep, /t and /. Duplicates do no harm, as the search stops at the first match.
void Walker::note_above_root() {
    std::error_code ignored;
    std::vector<std::filesystem::path> starts{std::filesystem::absolute(root_, ignored)};
    if (char* resolved = ::realpath(root_.c_str(), nullptr)) {
        starts.emplace_back(resolved);
        ::free(resolved);
    }
    for (const auto& start : starts) {
        for (auto at = start.parent_path(); !at.empty(); at = at.parent_path()) {
            struct stat st {};
            if (::stat(at.c_str(), &st) == 0) above_root_.push_back(Above{{st.st_dev, st.st_ino}, at});
            // The parent of "/" is "/" itself, so without this the loop would not end.
            if (at == at.parent_path()) break;
        }
    }
}

std::optional<std::filesystem::path> Walker::on_current_path(dev_t dev, ino_t ino) const {
    for (std::size_t i = 0; i < ancestors_.size(); ++i)
        if (ancestors_[i].dev == dev && ancestors_[i].ino == ino) return stack_[i].path;
    for (const auto& above : above_root_)
        if (above.id.dev == dev && above.id.ino == ino) return above.path;
    return std::nullopt;
}

// Uses the type readdir gave where it can, so plain files and links that are not followed need no
// further system call.
std::optional<WalkItem> Walker::child_item(const Frame& frame, const Child& child) {
    WalkEntry e;
    e.path = frame.path / child.name;
    e.depth = frame.depth + 1;
    switch (child.d_type) {
        case DT_REG:
            e.type = FileType::Regular;
            break;
        case DT_DIR:
            e.type = FileType::Directory;
            break;
        case DT_LNK:
            e.type = FileType::Symlink;
            break;
        // Some file systems do not report a type with the name, so it has to be asked for.
        case DT_UNKNOWN: {
            struct stat lst {};
            if (::lstat(e.path.c_str(), &lst) != 0)
                return io_error(e.path, e.depth, last_error(), "Cannot read file type of");
            e.type = type_of_mode(lst.st_mode);
            break;
        }
        default:
            e.type = FileType::Other;
            break;
    }
    // Set before the target's type replaces e.type below; afterwards the link could no longer be
    // told.
    e.path_is_symlink = e.type == FileType::Symlink;

    // When links are followed the target decides the type. A folder must not be one we are inside,
    // which without links a bind mount can still make it.
    const bool follow = options_.follow_links && e.path_is_symlink;
    if (!follow && e.type != FileType::Directory) return e;
    struct stat st {};
    const int flags = options_.follow_links ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::fstatat(AT_FDCWD, e.path.c_str(), &st, flags) != 0) {
        auto error = io_error(e.path, e.depth, last_error(), follow ? "Cannot follow link" : "Cannot read");
        // Without a link to follow, only an entry typed as a folder gets this far; what a broken
        // link was meant to lead to is unknown.
        error.error().is_folder = !follow;
        return error;
    }
    e.type = type_of_mode(st.st_mode);
    if (e.type != FileType::Directory) return e;
    if (auto ancestor = on_current_path(st.st_dev, st.st_ino)) {
        WalkError loop;
        loop.path = e.path;
        loop.depth = e.depth;
        loop.is_loop = true;
        loop.text =
            "File system loop found: " + e.path.string() + " points to an ancestor " + ancestor->string();
        return std::unexpected(std::move(loop));
    }
    // Only noted here: the next call to next() reads it, unless prune() clears it first.
    pending_ = Pending{e.path, e.depth, st.st_dev, st.st_ino};
    return e;
}

}  // namespace foundation::fs
