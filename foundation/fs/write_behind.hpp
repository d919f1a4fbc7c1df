#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>

namespace foundation::fs {

// Writes from this size on are started towards the disk as soon as they are made; smaller ones, the
// bulk of many small files, are left to the barrier that follows, which writes them out together.
inline constexpr std::size_t kWriteBehindBytes = 1024 * 1024;

// A large write starts on its way to the disk now, while the next ones are made, instead of all at
// once in the closing barrier (two files of 1 GiB waited there 2-3 s). Only a hint: the barrier still
// decides what is durable.
inline void start_writing_behind(int fd, std::uint64_t offset, std::size_t size) {
    if (size >= kWriteBehindBytes)
        (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(size),
                                SYNC_FILE_RANGE_WRITE);
}

}  // namespace foundation::fs
