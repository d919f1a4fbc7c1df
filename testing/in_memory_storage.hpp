#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.hpp"
#include "core/ports/storage.hpp"

namespace quillmere_testing {

enum class StorageOp { Put, Get, Delete, List, Exists, Flush };

// A StoragePort over a map in memory, for engine tests. Copies and boxes made with `boxed()` share
// one store, its call counters and its faults, so a test keeps a handle while the engine owns the box
// it was given. A missing object: `get` fails with NotFound, `delete_` succeeds.
class InMemoryStorage final : public quillmere_core::ports::StoragePort {
  public:
    using Bytes = std::vector<std::uint8_t>;

    InMemoryStorage();

    quillmere_core::ports::BoxedStoragePort boxed() const;

    quillmere_core::Result<void> put(const quillmere_core::ports::ObjectKey& key, Bytes data) override;
    quillmere_core::Result<Bytes> get(const quillmere_core::ports::ObjectKey& key) override;
    quillmere_core::Result<void> delete_(const quillmere_core::ports::ObjectKey& key) override;
    quillmere_core::Result<std::vector<quillmere_core::ports::ObjectKey>> list(
        const quillmere_core::ports::ObjectKey& prefix) override;
    quillmere_core::Result<bool> exists(const quillmere_core::ports::ObjectKey& key) override;
    // The barrier: nothing to make durable in memory, but counted and open to faults like the rest.
    quillmere_core::Result<void> flush() override;
    // False unless a test says otherwise, as for a store whose listing is no cheaper than its checks.
    bool lists_cheaply() const override;
    void set_lists_cheaply(bool cheap);

    // The `nth` call of `op` (counting from 1 since the store was made) fails with `error` and does
    // nothing else. Several faults may be armed at once.
    void fail_call(StorageOp op, std::size_t nth, quillmere_core::AppError error);
    // Every call of `op` from now on fails with `error`, until clear_faults().
    void fail_always(StorageOp op, quillmere_core::AppError error);
    void clear_faults();
    // Runs `hook` with the call's number (from 1) at the start of every call of `op`, before its
    // fault, if any, applies; an empty hook removes it. Lets a test act at a precise point of an
    // engine's run, for example change a file while it is being read.
    void on_call(StorageOp op, std::function<void(std::size_t nth)> hook);

    // Calls made of `op`, refused and failed ones included.
    std::size_t calls(StorageOp op) const;
    std::optional<Bytes> object(std::string_view key) const;
    std::map<std::string, Bytes> objects() const;

  private:
    struct State;
    explicit InMemoryStorage(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::optional<quillmere_core::AppError> enter(StorageOp op);

    std::shared_ptr<State> state_;
};

}  // namespace quillmere_testing
