#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/domain/error.hpp"
#include "core/model/file.hpp"

namespace quillmere_core::ports {

using model::ObjectKey;

// What a barrier over named objects could not make durable.
struct BarrierOutcome {
    std::vector<ObjectKey> lost;    // of the keys asked for
    std::optional<AppError> error;  // why, whenever `lost` is not empty
};

// An object store of whole objects. Every operation blocks until done. Adaptors are built per use
// (per file, per check, per destination, per job), held boxed and dropped when that use ends. An
// adaptor that says it is `concurrent` may be called from several threads at once (a restore fetches
// several chunks at a time); any other runs one operation at a time, behind a SerializedStorage when
// several threads share it, and may move between threads.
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

    // Asks that puts need not be durable one by one: from now on they are durable once `flush` has
    // returned (or the adaptor is dropped). Adaptors whose puts are durable on return ignore it.
    virtual void defer_durability() {}
    // Every object put so far is durable when this returns without error. One barrier for many puts
    // is much cheaper than a flush each.
    virtual Result<void> flush() { return {}; }
    // The barrier of some objects: makes durable exactly those put under `keys` (one already durable
    // counts as done) and answers for them alone. The keys it returns as lost count as absent from
    // then on, for every caller: `exists` does not report them and nothing may lean on them.
    virtual BarrierOutcome flush_objects(std::span<const ObjectKey> keys) {
        auto flushed = flush();
        if (flushed) return {};
        return {{keys.begin(), keys.end()}, std::move(flushed.error())};
    }
    // True when operations (on different objects) may run on several threads at once; otherwise a
    // caller with several threads runs them one at a time.
    virtual bool concurrent() const { return false; }
    // True when one `list` of a folder's prefix costs far less than an `exists` for each object in it
    // (a local folder reads its directory); a caller that asks about many objects under one prefix
    // then lists instead. Not S3's: a thousand keys an answer, one page after another, take longer
    // than the same answers' worth of checks made many at once.
    virtual bool lists_cheaply() const { return false; }
    // The keys `list` gives, unless there are more than `most` of them: then nothing, from a storage that
    // lists cheaply having read little more than `most`. A caller with a few objects to ask about among
    // many stored asks about them instead. Nothing from a storage that does not list cheaply.
    virtual Result<std::optional<std::vector<ObjectKey>>> list_at_most(const ObjectKey& prefix,
                                                                       std::size_t most) {
        if (!lists_cheaply()) return std::optional<std::vector<ObjectKey>>();
        auto keys = list(prefix);
        if (!keys) return std::unexpected(std::move(keys.error()));
        if (keys->size() > most) return std::optional<std::vector<ObjectKey>>();
        return std::optional<std::vector<ObjectKey>>(std::move(*keys));
    }
};

// The largest object `get` accepts: a chunk of the largest chunk size (2 MiB) after compression at its
// worst and sealing, with room to spare. Only chunks are stored, so anything larger is not one of ours
// and fails instead of filling memory.
inline constexpr std::size_t kMaxObjectBytes = 2'097'152 + 2'097'152 / 128 + 4096;

// The port chosen at run time from a storage description. Dereferencing it reaches the adaptor itself,
// so a borrowed box stands wherever a `StoragePort&` is expected, with nothing added in between.
using BoxedStoragePort = std::unique_ptr<StoragePort>;

// A box that lends an adaptor held elsewhere, so that one adaptor serves many uses in turn; the lender
// must outlive the box's last use.
class BorrowedStorage final : public StoragePort {
  public:
    explicit BorrowedStorage(StoragePort& lent) : lent_(lent) {}
    Result<void> put(const ObjectKey& key, std::vector<std::uint8_t> data) override {
        return lent_.put(key, std::move(data));
    }
    Result<std::vector<std::uint8_t>> get(const ObjectKey& key) override { return lent_.get(key); }
    Result<void> delete_(const ObjectKey& key) override { return lent_.delete_(key); }
    Result<std::vector<ObjectKey>> list(const ObjectKey& prefix) override { return lent_.list(prefix); }
    Result<bool> exists(const ObjectKey& key) override { return lent_.exists(key); }
    void defer_durability() override { lent_.defer_durability(); }
    Result<void> flush() override { return lent_.flush(); }
    BarrierOutcome flush_objects(std::span<const ObjectKey> keys) override {
        return lent_.flush_objects(keys);
    }
    bool concurrent() const override { return lent_.concurrent(); }
    bool lists_cheaply() const override { return lent_.lists_cheaply(); }
    Result<std::optional<std::vector<ObjectKey>>> list_at_most(const ObjectKey& prefix,
                                                               std::size_t most) override {
        return lent_.list_at_most(prefix, most);
    }

  private:
    StoragePort& lent_;
};

// An adaptor lent to several threads that run its operations one at a time.
class SerializedStorage final : public StoragePort {
  public:
    explicit SerializedStorage(StoragePort& lent) : lent_(lent) {}
    Result<void> put(const ObjectKey& key, std::vector<std::uint8_t> data) override {
        std::lock_guard lock(mutex_);
        return lent_.put(key, std::move(data));
    }
    Result<std::vector<std::uint8_t>> get(const ObjectKey& key) override {
        std::lock_guard lock(mutex_);
        return lent_.get(key);
    }
    Result<void> delete_(const ObjectKey& key) override {
        std::lock_guard lock(mutex_);
        return lent_.delete_(key);
    }
    Result<std::vector<ObjectKey>> list(const ObjectKey& prefix) override {
        std::lock_guard lock(mutex_);
        return lent_.list(prefix);
    }
    Result<bool> exists(const ObjectKey& key) override {
        std::lock_guard lock(mutex_);
        return lent_.exists(key);
    }
    void defer_durability() override {
        std::lock_guard lock(mutex_);
        lent_.defer_durability();
    }
    Result<void> flush() override {
        std::lock_guard lock(mutex_);
        return lent_.flush();
    }
    BarrierOutcome flush_objects(std::span<const ObjectKey> keys) override {
        std::lock_guard lock(mutex_);
        return lent_.flush_objects(keys);
    }
    bool concurrent() const override { return true; }
    bool lists_cheaply() const override { return lent_.lists_cheaply(); }
    Result<std::optional<std::vector<ObjectKey>>> list_at_most(const ObjectKey& prefix,
                                                               std::size_t most) override {
        std::lock_guard lock(mutex_);
        return lent_.list_at_most(prefix, most);
    }

  private:
    StoragePort& lent_;
    std::mutex mutex_;
};

inline BoxedStoragePort borrow(StoragePort& lent) {
    return std::make_unique<BorrowedStorage>(lent);
}

// Every adaptor calls these before touching its store. Refused (Validation): an empty key, a leading
// "/" or "\", any "\", a ".." path segment, a NUL byte. A prefix may be empty; otherwise the same rules.
Result<void> check_object_key(const ObjectKey& key);
Result<void> check_object_prefix(const ObjectKey& prefix);

}  // namespace quillmere_core::ports
