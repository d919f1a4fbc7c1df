#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/domain/error.hpp"
#include "foundation/fs/unique_fd.hpp"

// The folders one restore job writes into, each opened once for the whole job rather than walked from
// the base for every file.
namespace quillmere_core::applications::restore {

// One opened folder at or below a restore's base; `path` is for messages and results.
struct OpenFolder {
    foundation::fs::UniqueFd fd;
    std::filesystem::path path;
    dev_t device = 0;  // the file system it is on
};
using FolderHandle = std::shared_ptr<const OpenFolder>;

// Folders a restore makes get this mode whatever the umask: under umask 0 the usual 0777 would give a
// folder writable by everyone, which the restore itself then refuses to write into.
inline constexpr unsigned kRestoreFolderMode = 0755;

// A folder writable by everyone is refused as a destination: anyone could plant a link or a file in
// it while the restore writes there. Validation "restore destination folder is writable by everyone: {}".
Result<void> check_folder_not_shared(int fd, const std::filesystem::path& path);

// The base is trusted as given (links in it followed, created when missing); every folder below it is
// opened from its parent without following links, so a link anywhere below the base is refused, and
// so is a folder writable by everyone (the base included). Opened folders are kept, at most `max_held`
// of them (least recently used go first; a handle a caller still holds stays open), so each is walked
// once per job. Safe to use from several threads.
class DestinationFolders {
  public:
    static constexpr std::size_t kDefaultHeld = 64;

    explicit DestinationFolders(std::filesystem::path base, std::size_t max_held = kDefaultHeld);

    // The folder `relative` below the base (plain names; empty is the base itself). With `create`,
    // missing folders are made and remembered as this job's; without, a missing one gives nullptr.
    // Validation "restore destination path goes through a symbolic link: {}" or "restore destination
    // folder is writable by everyone: {}"; the system's error otherwise.
    Result<FolderHandle> open(const std::filesystem::path& relative, bool create);

    // Removes, deepest first, every folder this job made that is empty now (a failed or skipped file
    // leaves none behind); folders that hold something stay.
    void remove_empty_made();

    const std::filesystem::path& base() const { return base_; }
    // Folders held open by the cache, the base included.
    std::size_t held() const;

  private:
    using Lru = std::list<std::pair<std::string, FolderHandle>>;
    Result<FolderHandle> open_locked(const std::filesystem::path& relative, bool create);
    Result<FolderHandle> open_base(bool create);
    void remember(const std::string& key, FolderHandle folder);
    void forget(const std::string& key);

    mutable std::mutex mutex_;
    std::filesystem::path base_;
    std::size_t max_held_;
    FolderHandle base_folder_;
    Lru lru_;  // most recently used first
    std::unordered_map<std::string, Lru::iterator> index_;
    std::vector<std::string> made_;  // relative paths of the folders this job made, in making order
};

}  // namespace quillmere_core::applications::restore
