#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.hpp"
#include "core/ports/storage.hpp"

namespace quillmere_core::adapters::storage {

using ports::ObjectKey;

inline constexpr std::string_view kLocalFsTarget = "quillmere_core::adapters::local_fs_storage_adaptor";

// Objects are written under this name in the object's own folder (or its kLocalFsTempFolder) and
// renamed into place. Such names are never keys: they are not listed and a key with such a segment is
// refused.
inline constexpr std::string_view kLocalFsTempPrefix = ".quillmere-tmp-";
inline constexpr std::size_t kLocalFsTempSuffixLength = 16;

// A deferred put that waits in a named file writes it into the folder of this name inside the object's
// folder rather than beside the object: in a folder of a hundred thousand objects every create is a
// search and an insertion in a large directory, and the barrier's rename would then remove the entry
// again.
// It has the temporary shape, so no key names it and walks (older ones too) do not list it.
inline constexpr std::string_view kLocalFsTempFolder = ".quillmere-tmp-waitingObjects00";

// True for kLocalFsTempPrefix followed by exactly 16 ASCII letters and digits.
bool is_local_fs_temp_name(std::string_view name);

// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The most objects the process keeps waiting in unnamed files at once, each holding a descriptor; the
// rest wait in named temporary files. A quarter of the open-file limit at the first deferred put (at
// most 16384) unless set before. Tests set it to reach the named files.
void set_local_fs_held_files_budget(std::size_t most);
// How many descriptors of waiting objects the process holds now.
std::size_t local_fs_held_files();

// The StoragePort of a folder on a local disk: the object with key K is the plain file root/K, every
// "/" of K a folder level. Safe to share between threads. Every call blocks the calling thread for its
// file-system work.
//
// Each put is durable on return unless durability was deferred: then a put leaves the object unsynced
// in an unnamed file of the object's folder (held open, within the budget above) or else in a named
// temporary file (in kLocalFsTempFolder of the object's folder), and a barrier syncs the file system
// once, links or renames the files it was asked for into place, removes the emptied temporary folders
// and syncs again. So a crash never leaves under a key an object whose bytes may not have
// reached the disk. Until then the object counts as stored for every adaptor of this process over the
// same folder (get, exists, list, delete), so that runs side by side agree on what is stored. A sync
// that fails cannot say whose bytes it lost: every object waiting at that moment counts as lost, for
// every adaptor then alive over the folder, and is removed. Dropping the adaptor flushes what it put.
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
    // The objects this adaptor put and that still wait.
    Result<void> flush() override;
    // A key lost before, by this barrier or another's, stays lost for this adaptor: a put of it is
    // refused, so that no file of this adaptor's run leans on an object whose seal the catalogue may
    // hold for the lost one.
    ports::BarrierOutcome flush_objects(std::span<const ObjectKey> keys) override;
    bool concurrent() const override { return true; }
    bool lists_cheaply() const override { return true; }
    // Stops reading the folders once more than `most` keys are found.
    Result<std::optional<std::vector<ObjectKey>>> list_at_most(const ObjectKey& prefix,
                                                               std::size_t most) override;

    struct Folder;   // what the adaptors of this process over one folder share
    struct Lost;     // what one adaptor has seen lost
    class HeldFile;  // the descriptor of an object waiting in an unnamed file

  private:
    LocalFsStorageAdaptor(std::string root, std::shared_ptr<Folder> folder);
    Result<std::optional<std::vector<ObjectKey>>> list_keys(const ObjectKey& prefix, std::size_t most);

    std::string root_;
    std::shared_ptr<Folder> folder_;
    std::shared_ptr<Lost> lost_;
    bool deferred_ = false;  // under the folder's mutex
};

}  // namespace quillmere_core::adapters::storage
