#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/time/rfc3339.hpp"

// A depth-first directory walker over POSIX calls, and the metadata read that goes with it.
namespace foundation::fs {

enum class FileType { Regular, Directory, Symlink, Other };

struct WalkOptions {
    // Follow symbolic links below the root: a link to a folder is entered, a link to a file is seen as
    // that file. The root itself is always followed.
    bool follow_links = false;
};

struct WalkEntry {
    std::filesystem::path path;       // the root joined with the names below it
    std::size_t depth = 0;            // 0 for the root
    FileType type = FileType::Other;  // the target's type when the link was followed
    bool path_is_symlink = false;
};

struct WalkError {
    std::optional<std::filesystem::path> path;
    std::size_t depth = 0;
    std::error_code code;  // empty for a loop
    bool is_loop = false;
    bool is_folder = false;  // a folder that could not be read: nothing below it was walked
    std::string text;        // names the path and the cause

    const std::string& to_string() const { return text; }
};

using WalkItem = std::expected<WalkEntry, WalkError>;

// Pre-order: a folder comes before its contents, and each folder's names come in the order the
// system returns them. A folder is read whole and closed before anything in it is returned, so one
// directory handle at most is open at any time, whatever the depth. A folder already on the current
// path (by device and inode), the folders above the root included, is never entered again: it is a
// loop. An unreadable folder, a broken link that was to be followed or a loop is one error item; the
// walk goes on with the next entry.
class Walker {
  public:
    explicit Walker(std::filesystem::path root, WalkOptions options = {});

    // The next item, or nothing at the end.
    std::optional<WalkItem> next();
    // Do not enter the folder that next() returned last; no effect after any other item.
    void prune() { pending_.reset(); }

  private:
    struct Child {
        std::string name;
        unsigned char d_type;
    };
    struct Frame {
        std::filesystem::path path;
        std::size_t depth;
        std::vector<Child> children;
        std::size_t next = 0;
    };
    struct Pending {
        std::filesystem::path path;
        std::size_t depth;
        dev_t dev;
        ino_t ino;
    };
    struct DirId {
        dev_t dev;
        ino_t ino;
    };
    struct Above {
        DirId id;
        std::filesystem::path path;
    };

    std::optional<WalkItem> enter(Pending dir);
    std::optional<WalkItem> child_item(const Frame& frame, const Child& child);
    void note_above_root();
    // The path of the folder on the current path that is this one, if any.
    std::optional<std::filesystem::path> on_current_path(dev_t dev, ino_t ino) const;

    std::filesystem::path root_;
    WalkOptions options_;
    bool started_ = false;
    std::vector<Frame> stack_;
    std::vector<DirId> ancestors_;  // one per frame of stack_
    // The folders above the root, as given and as resolved: a link to one would walk the root again
    // and everything beside it.
    std::vector<Above> above_root_;
    std::optional<Pending> pending_;
};

struct Metadata {
    FileType type = FileType::Other;
    std::uint64_t size = 0;
    std::optional<foundation::time::Timestamp> mtime;  // to the nanosecond; absent when not reported
    dev_t dev = 0;
    ino_t ino = 0;
};

// Through a link when `follow` is set, of the link itself otherwise.
std::expected<Metadata, std::error_code> read_metadata(const std::filesystem::path& path, bool follow);

}  // namespace foundation::fs
