/*
 * Keeps objects in a sorted map and lets tests disturb the operations on it. Each port operation
 * first passes through enter(), which counts the call, runs a hook and may hand back an armed
 * error; only then are the key checked and the map touched. Handles made by boxed() point to the
 * same state, so faults armed on one strike calls made through another. One mutex guards that
 * state but is released between these steps, so an operation as a whole is not atomic.
 */
#include "testing/in_memory_storage.hpp"

#include <functional>
#include <mutex>

namespace quillmere_testing {

using quillmere_core::AppError;
using quillmere_core::fail;
using quillmere_core::Result;
using quillmere_core::ports::ObjectKey;

// The maps of faults are looked up by operation; once also uses the call number, so several single
// failures can wait side by side. objects must stay sorted, since list() depends on it.
struct InMemoryStorage::State {
    mutable std::mutex mutex;
    std::map<std::string, Bytes> objects;
    std::map<StorageOp, std::size_t> calls;
    std::map<std::pair<StorageOp, std::size_t>, AppError> once;
    std::map<StorageOp, AppError> always;
    std::map<StorageOp, std::function<void(std::size_t)>> hooks;
    bool lists_cheaply = false;
};

InMemoryStorage::InMemoryStorage() : state_(std::make_shared<State>()) {}

quillmere_core::ports::BoxedStoragePort InMemoryStorage::boxed() const {
    // The constructor that takes a state is private, which std::make_unique could not reach, hence
    // the plain new.
    return std::unique_ptr<InMemoryStorage>(new InMemoryStorage(state_));
}

std::optional<AppError> InMemoryStorage::enter(StorageOp op) {
    std::function<void(std::size_t)> hook;
    std::size_t n = 0;
    {
        std::lock_guard lock(state_->mutex);
        // The number is taken under the lock and kept locally, so calls made by the hook or by
        // other threads do not shift it.
        n = ++state_->calls[op];
        if (auto it = state_->hooks.find(op); it != state_->hooks.end()) hook = it->second;
    }
    // A hook that calls the same operation enters here again with the next number, so it must act
    // on chosen numbers or it recurses without end.
    if (hook) hook(n);  // outside the lock: a hook may use the store
    std::lock_guard lock(state_->mutex);
    // Looked up after the hook, so a fault the hook arms for the current number still strikes this
    // call. A single fault is used up and takes precedence over a lasting one, which is copied and
    // stays.
    if (auto it = state_->once.find({op, n}); it != state_->once.end()) {
        AppError error = std::move(it->second);
        state_->once.erase(it);
        return error;
    }
    if (auto it = state_->always.find(op); it != state_->always.end()) return it->second;
    return std::nullopt;
}

Result<void> InMemoryStorage::put(const ObjectKey& key, Bytes data) {
    // The fault comes before the key check, so a call with an invalid key is counted too and may
    // return the armed error instead of the key's.
    if (auto error = enter(StorageOp::Put)) return fail(std::move(*error));
    if (auto ok = quillmere_core::ports::check_object_key(key); !ok) return ok;
    std::lock_guard lock(state_->mutex);
    state_->objects[key.as_str()] = std::move(data);
    return {};
}

Result<InMemoryStorage::Bytes> InMemoryStorage::get(const ObjectKey& key) {
    if (auto error = enter(StorageOp::Get)) return fail(std::move(*error));
    if (auto ok = quillmere_core::ports::check_object_key(key); !ok) return fail(std::move(ok.error()));
    std::lock_guard lock(state_->mutex);
    auto it = state_->objects.find(key.as_str());
    if (it == state_->objects.end()) return fail(AppError::not_found("Object not found: " + key.as_str()));
    return it->second;
}

Result<void> InMemoryStorage::delete_(const ObjectKey& key) {
    if (auto error = enter(StorageOp::Delete)) return fail(std::move(*error));
    if (auto ok = quillmere_core::ports::check_object_key(key); !ok) return ok;
    std::lock_guard lock(state_->mutex);
    state_->objects.erase(key.as_str());
    return {};
}

bool InMemoryStorage::lists_cheaply() const {
    std::lock_guard lock(state_->mutex);
    return state_->lists_cheaply;
}

void InMemoryStorage::set_lists_cheaply(bool cheap) {
    std::lock_guard lock(state_->mutex);
    state_->lists_cheaply = cheap;
}

Result<std::vector<ObjectKey>> InMemoryStorage::list(const ObjectKey& prefix) {
    if (auto error = enter(StorageOp::List)) return fail(std::move(*error));
    if (auto ok = quillmere_core::ports::check_object_prefix(prefix); !ok) return fail(std::move(ok.error()));
    std::lock_guard lock(state_->mutex);
    std::vector<ObjectKey> keys;
    // Keys sharing a prefix are adjacent in the sorted map, so the scan starts at the first key
    // not below it and stops at the first mismatch. The prefix is compared as plain text, and the
    // result is in key order.
    for (auto it = state_->objects.lower_bound(prefix.as_str());
         it != state_->objects.end() && it->first.starts_with(prefix.as_str()); ++it) {
        keys.emplace_back(it->first);
    }
    return keys;
}

Result<bool> InMemoryStorage::exists(const ObjectKey& key) {
    if (auto error = enter(StorageOp::Exists)) return fail(std::move(*error));
    if (auto ok = quillmere_core::ports::check_object_key(key); !ok) return fail(std::move(ok.error()));
    std::lock_guard lock(state_->mutex);
    return state_->objects.contains(key.as_str());
}

Result<void> InMemoryStorage::flush() {
    if (auto error = enter(StorageOp::Flush)) return fail(std::move(*error));
    return {};
}

// Numbers count from the store's first call, not from this one: after three puts, arming number 2
// never fires and the next put is number 4. Arming the same number again replaces the error.
void InMemoryStorage::fail_call(StorageOp op, std::size_t nth, AppError error) {
    std::lock_guard lock(state_->mutex);
    state_->once.insert_or_assign({op, nth}, std::move(error));
}

void InMemoryStorage::fail_always(StorageOp op, AppError error) {
    std::lock_guard lock(state_->mutex);
    state_->always.insert_or_assign(op, std::move(error));
}

void InMemoryStorage::on_call(StorageOp op, std::function<void(std::size_t nth)> hook) {
    std::lock_guard lock(state_->mutex);
    if (hook) {
        state_->hooks[op] = std::move(hook);
    } else {
        state_->hooks.erase(op);
    }
}

// Hooks and call counters stay as they are, so later numbers carry on from the calls already made.
void InMemoryStorage::clear_faults() {
    std::lock_guard lock(state_->mutex);
    state_->once.clear();
    state_->always.clear();
}

std::size_t InMemoryStorage::calls(StorageOp op) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->calls.find(op);
    return it == state_->calls.end() ? 0 : it->second;
}

// Reads the map without enter(), so a test's own look is neither counted nor hit by faults; the
// same goes for objects(). The result is a copy that later writes do not change.
std::optional<InMemoryStorage::Bytes> InMemoryStorage::object(std::string_view key) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->objects.find(std::string(key));
    if (it == state_->objects.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, InMemoryStorage::Bytes> InMemoryStorage::objects() const {
    std::lock_guard lock(state_->mutex);
    return state_->objects;
}

}  // namespace quillmere_testing
