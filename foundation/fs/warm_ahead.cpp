#include "foundation/fs/warm_ahead.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>

namespace foundation::fs {
namespace {

// Beyond so many folders waiting, the ones found are left for the walk to read alone: a prefetch must
// not hold a path for every folder of a very wide tree.
constexpr std::size_t kMostWaiting = 16'384;

struct OpenDir {
    DIR* handle;
    ~OpenDir() {
        if (handle) ::closedir(handle);
    }
};

}  // namespace

WarmAhead::WarmAhead(std::filesystem::path root, std::size_t threads, Skip skip) : skip_(std::move(skip)) {
    folders_.push_back(root.native());
    for (std::size_t i = 0; i < threads; ++i) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;
        }
    }
}

WarmAhead::~WarmAhead() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void WarmAhead::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return threads_.empty() || (folders_.empty() && busy_ == 0); });
}

void WarmAhead::work() {
    std::vector<std::string> found;
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return stop_ || !folders_.empty() || busy_ == 0; });
        if (stop_ || folders_.empty()) break;  // stopped, or the whole tree is read
        std::string folder = std::move(folders_.back());
        folders_.pop_back();
        ++busy_;
        lock.unlock();
        found.clear();
        try {
            read_folder(folder, found);
        } catch (...) {
            // Without the memory for a path, the walk reads the rest alone: a prefetch never ends a scan.
            found.clear();
        }
        lock.lock();
        --busy_;
        // The first found are kept, pushed last to first so that the first is read next.
        const std::size_t kept =
            std::min(found.size(), kMostWaiting - std::min(kMostWaiting, folders_.size()));
        try {
            for (std::size_t i = kept; i-- > 0;) folders_.push_back(std::move(found[i]));
        } catch (...) {
            // What finds no room is left to the walk.
        }
        changed_.notify_all();
    }
    changed_.notify_all();
}

void WarmAhead::read_folder(const std::string& folder, std::vector<std::string>& found) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    OpenDir dir{::fdopendir(fd)};
    if (!dir.handle) {
        ::close(fd);
        return;
    }
    while (!stop_.load(std::memory_order_relaxed)) {
        const dirent* ent = ::readdir(dir.handle);
        if (!ent) break;
        const std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        std::string below = folder;
        if (below.empty() || below.back() != '/') below += '/';
        below += name;
        if (skip_ && skip_(std::filesystem::path(below), st)) continue;
        found.push_back(std::move(below));
    }
}

}  // namespace foundation::fs
