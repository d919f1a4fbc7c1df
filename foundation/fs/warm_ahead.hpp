#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Reads a folder tree's metadata ahead of a walk, on a few threads of its own, so that the walk finds it
// in memory: a walk waits on the disk for one entry at a time, the warmers keep several reads in flight
// (a cold tree of 15,000 entries: 0.65-0.92 s walked alone, 0.30 s beside four warmers). What they read
// is dropped and their errors are ignored; they never follow a link.
namespace foundation::fs {

class WarmAhead {
  public:
    // Whether a folder found below the root is left unread, with all below it: called on the warmers'
    // threads, so it must be safe to call from several at once.
    using Skip = std::function<bool(const std::filesystem::path& folder, const struct stat& st)>;

    // Starts up to `threads` warmers from `root`; threads that cannot be made are done without.
    WarmAhead(std::filesystem::path root, std::size_t threads, Skip skip = {});
    WarmAhead(const WarmAhead&) = delete;
    WarmAhead& operator=(const WarmAhead&) = delete;
    // Stops the warmers where they are and joins them.
    ~WarmAhead();

    // Waits until the whole tree has been read.
    void wait();

  private:
    void work();
    void read_folder(const std::string& folder, std::vector<std::string>& found);

    Skip skip_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Folders still to read, the next one last: taken last-in first-out, they are read in about the
    // order a depth-first walk reaches them.
    std::vector<std::string> folders_;
    std::size_t busy_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace foundation::fs
