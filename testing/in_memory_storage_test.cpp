/*
 * Runs the shared storage port contract against the in-memory storage, then tests what its handle
 * adds: call counters, injected faults and direct lookup of stored objects. A handle and the boxes
 * made from it work on one store, so a test can act through a box and read the outcome from the
 * handle. Failed calls are counted as well as successful ones, and the expected totals depend on
 * that.
 */
#include "testing/in_memory_storage.hpp"

#include <gtest/gtest.h>

#include "testing/storage_port_contract.hpp"

namespace quillmere_testing {
namespace {

using quillmere_core::AppError;
using quillmere_core::ports::BoxedStoragePort;
using quillmere_core::ports::ObjectKey;
using quillmere_core::ports::StoragePort;
using Bytes = std::vector<std::uint8_t>;

// The storage made by the factory is a temporary that is gone once the lambda returns, so the box
// has to keep the store alive by itself.
QM_INSTANTIATE_STORAGE_PORT_CONTRACT(InMemory, StoragePortContractParam{
                                                   "in_memory", [] { return InMemoryStorage().boxed(); }});

// Code written for a borrowed port, as the engines are.
quillmere_core::Result<bool> store_unless_present(StoragePort& port, const ObjectKey& key, Bytes data) {
    // True means stored and false means the key was already there, in which case data is dropped.
    // An error from either call is handed on unchanged.
    auto present = port.exists(key);
    if (!present) return quillmere_core::fail(std::move(present.error()));
    if (*present) return false;
    if (auto put = port.put(key, std::move(data)); !put) return quillmere_core::fail(std::move(put.error()));
    return true;
}

TEST(InMemoryStorage, BoxesShareOneStoreWithTheHandle) {
    InMemoryStorage storage;
    {
        BoxedStoragePort box = storage.boxed();
        ASSERT_TRUE(box->put(ObjectKey("u/k"), Bytes{1, 2}).has_value());
    }
    // The box has been destroyed by now, so this also shows that the data outlives it.
    EXPECT_EQ(storage.object("u/k"), Bytes({1, 2}));
    EXPECT_EQ(storage.calls(StorageOp::Put), 1u);
}

TEST(InMemoryStorage, EqualChunksAreStoredOnce) {
    InMemoryStorage storage;
    BoxedStoragePort box = storage.boxed();
    const ObjectKey key("user/" + std::string(64, 'c'));
    EXPECT_EQ(store_unless_present(*box, key, Bytes{4}), quillmere_core::Result<bool>(true));
    EXPECT_EQ(store_unless_present(*box, key, Bytes{4}), quillmere_core::Result<bool>(false));
    // The first call runs exists and put, the second stops after exists: one Put, two Exists.
    EXPECT_EQ(storage.calls(StorageOp::Put), 1u);
    EXPECT_EQ(storage.calls(StorageOp::Exists), 2u);
}

TEST(InMemoryStorage, FailsTheNthCallOnlyAndPassesTheErrorThroughTheBox) {
    InMemoryStorage storage;
    // Set on the handle before the box is made, yet it applies to calls through the box: put 1
    // passes, 2 fails, 3 passes.
    storage.fail_call(StorageOp::Put, 2, AppError::network("link down"));
    BoxedStoragePort box = storage.boxed();
    EXPECT_TRUE(box->put(ObjectKey("k1"), Bytes{1}).has_value());
    auto second = box->put(ObjectKey("k2"), Bytes{2});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), AppError::network("link down"));
    EXPECT_TRUE(box->put(ObjectKey("k3"), Bytes{3}).has_value());
    EXPECT_FALSE(storage.object("k2").has_value()) << "a failed put must not store anything";
    EXPECT_EQ(storage.calls(StorageOp::Put), 3u);
}

TEST(InMemoryStorage, FailAlwaysUntilCleared) {
    InMemoryStorage storage;
    storage.fail_always(StorageOp::Exists, AppError::permission_denied("no"));
    for (int i = 0; i < 3; ++i) {
        auto r = storage.exists(ObjectKey("k"));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), AppError::Kind::PermissionDenied);
    }
    storage.clear_faults();
    EXPECT_EQ(storage.exists(ObjectKey("k")), quillmere_core::Result<bool>(false));
    // Three failed calls plus the one that succeeds; clearing the faults does not reset the count.
    EXPECT_EQ(storage.calls(StorageOp::Exists), 4u);
}

TEST(InMemoryStorage, GetOfAMissingKeyIsNotFound) {
    InMemoryStorage storage;
    auto r = storage.get(ObjectKey("nope"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::NotFound);
}

}  // namespace
}  // namespace quillmere_testing
