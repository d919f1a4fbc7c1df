#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/domain/error.hpp"
#include "core/model/file.hpp"

namespace quillmere_core::ports {

using model::ObjectKey;

// An object store of whole objects. Every operation blocks until done. Adaptors are built per use
// (per file, per check, per destination), held boxed and dropped when that use ends; one operation at
// a time is run on a given object, which may move between threads.
class StoragePort {
  public:
    virtual ~StoragePort() = default;

    // Afterwards the object under `key` holds exactly `data`; an existing object is replaced. All or
    // nothing: a failed or interrupted put never leaves a partial object that `exists` or `get` would
    // accept (a local store writes a temporary file and renames it into place).
    virtual Result<void> put(const ObjectKey& key, std::vector<std::uint8_t> data) = 0;
    // The whole object, exactly the bytes last put. A missing object: the adaptor's choice of error.
    virtual Result<std::vector<std::uint8_t>> get(const ObjectKey& key) = 0;
    // Afterwards the object is gone. A missing object: success or an error, the adaptor's choice.
    virtual Result<void> delete_(const ObjectKey& key) = 0;
    // Keys of stored objects beginning with `prefix` (as text, not as a folder), in no fixed order.
    virtual Result<std::vector<ObjectKey>> list(const ObjectKey& prefix) = 0;
    // True if and only if an object is stored under `key`; a missing object is not an error.
    virtual Result<bool> exists(const ObjectKey& key) = 0;
};

// The largest object `get` accepts: a chunk of the largest chunk size (2 MiB) after compression at its
// worst and sealing, with room to spare. Only chunks are stored, so anything larger is not one of ours
// and fails instead of filling memory.
inline constexpr std::size_t kMaxObjectBytes = 2'097'152 + 2'097'152 / 128 + 4096;

// The port chosen at run time from a storage description. Dereferencing it reaches the adaptor itself,
// so a borrowed box stands wherever a `StoragePort&` is expected, with nothing added in between.
using BoxedStoragePort = std::unique_ptr<StoragePort>;

// Every adaptor calls these before touching its store. Refused (Validation): an empty key, a leading
// "/" or "\", any "\", a ".." path segment, a NUL byte. A prefix may be empty; otherwise the same rules.
Result<void> check_object_key(const ObjectKey& key);
Result<void> check_object_prefix(const ObjectKey& prefix);

}  // namespace quillmere_core::ports
