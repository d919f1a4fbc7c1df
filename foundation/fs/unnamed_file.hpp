#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include <string>

namespace foundation::fs {

// Whether a file made without a name (O_TMPFILE) can be given one: linkat reaches it through /proc,
// as the other way, AT_EMPTY_PATH, needs a capability a user's process lacks.
inline bool can_link_unnamed() {
    static const bool can = ::access("/proc/self/fd", X_OK) == 0;
    return can;
}

// Whether an O_TMPFILE open failed with `err` because this file system or kernel offers no unnamed
// files, so that a named temporary file is the way, rather than for a reason a named file meets too.
inline bool unnamed_files_refused(int err) {
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

// Gives the unnamed file open at `fd` the name `name` in the folder `dir` (AT_FDCWD for a path). Never
// replaces: fails with EEXIST where the name is taken. 0, or -1 with errno set, as linkat.
inline int link_unnamed(int fd, int dir, const char* name) {
    const std::string self = fmt::format("/proc/self/fd/{}", fd);
    return ::linkat(AT_FDCWD, self.c_str(), dir, name, AT_SYMLINK_FOLLOW);
}

}  // namespace foundation::fs
