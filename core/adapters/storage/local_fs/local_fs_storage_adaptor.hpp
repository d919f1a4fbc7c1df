#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.hpp"
#include "core/ports/storage.hpp"

namespace quillmere_core::adapters::storage {

using ports::ObjectKey;

inline constexpr std::string_view kLocalFsTarget = "quillmere_core::adapters::local_fs_storage_adaptor";

// Objects are written under this name in the object's own folder and renamed into place. Such names
// are never keys: they are not listed and a key with such a segment is refused.
inline constexpr std::string_view kLocalFsTempPrefix = ".quillmere-tmp-";
inline constexpr std::size_t kLocalFsTempSuffixLength = 16;

// True for kLocalFsTempPrefix followed by exactly 16 ASCII letters and digits.
bool is_local_fs_temp_name(std::string_view name);

// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The StoragePort of a folder on a local disk: the object with key K is the plain file root/K, every
// "/" of K a folder level. Safe to share between threads. Every call blocks the calling thread for its
// file-system work.
//
// Each put is durable on return unless durability was deferred: then a put leaves the object in its
// temporary file, unsynced, and `flush` syncs the file system once, renames every such file into place
// and syncs again. So a crash never leaves under a key an object whose bytes may not have reached the
// disk. Until then the adaptor itself answers for those objects (get, exists, list, delete); another
// adaptor over the same folder sees them after the flush. Dropping the adaptor flushes.
class LocalFsStorageAdaptor : public ports::StoragePort {
  public:
    // Checks once that `root` (links followed) is a folder; keeps the text exactly as given.
    static Result<LocalFsStorageAdaptor> create(std::string root);

    LocalFsStorageAdaptor(LocalFsStorageAdaptor&&) noexcept = default;
    LocalFsStorageAdaptor& operator=(LocalFsStorageAdaptor&&) noexcept = default;
    ~LocalFsStorageAdaptor() override;

    const std::string& root() const { return root_; }

    // Written to a fresh temporary file beside the object, synced and renamed over it, so that readers
    // and a crash see either the old object or the whole new one.
    Result<void> put(const ObjectKey& key, std::vector<std::uint8_t> data) override;
    // A missing file is NotFound. Only a regular file at the key's own name is read, never through a
    // link, and only up to ports::kMaxObjectBytes; anything else fails at once.
    Result<std::vector<std::uint8_t>> get(const ObjectKey& key) override;
    // A missing file is NotFound; folders are never removed.
    Result<void> delete_(const ObjectKey& key) override;
    // Keys beginning with the prefix text, depth first from the folder of the prefix's last "/", in the
    // file system's order. Links to folders are followed, except back into a folder being walked (a
    // cycle) and out of the root.
    Result<std::vector<ObjectKey>> list(const ObjectKey& prefix) override;
    // True when anything is at the key's path (links followed), a folder too; never fails for a
    // well-formed key.
    Result<bool> exists(const ObjectKey& key) override;

    void defer_durability() override;
    Result<void> flush() override;
    bool concurrent() const override { return true; }

  private:
    struct Pending {
        std::mutex mutex;
        bool deferred = false;
        std::map<std::string, std::string> temps;  // key -> its unsynced temporary file
    };

    explicit LocalFsStorageAdaptor(std::string root)
        : root_(std::move(root)), pending_(std::make_unique<Pending>()) {}

    std::string root_;
    std::unique_ptr<Pending> pending_;
};

}  // namespace quillmere_core::adapters::storage
