#include "core/applications/gc/application.hpp"

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/applications/backup/backup_job.hpp"
#include "core/applications/backup/browse.hpp"
#include "core/applications/config/tasks.hpp"
#include "core/applications/dashboard/application.hpp"
#include "core/domain/dek.hpp"
#include "testing/backup_fixture.hpp"
#include "testing/in_memory_storage.hpp"
#include "testing/standin_env.hpp"

namespace quillmere_core::applications::gc {
namespace {

namespace rs = api_types::remote_storage;
using quillmere_testing::InMemoryStorage;
using quillmere_testing::noise_bytes;
using quillmere_testing::StorageOp;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// AppEnv whose storages are in-memory stores chosen by storage id, so that a test can see and break
// what garbage collection deletes. Everything else is the real client over the stand-in.
struct GcEnv : app_env::AppEnv {
    using AppEnv::AppEnv;
    // Held through a shared pointer so that a clone handed to a backup looks storages up in the
    // same map as the test's own environment. A store registered after cloning is therefore still
    // found by the clone.
    std::shared_ptr<std::map<foundation::Uuid, InMemoryStorage>> stores =
        std::make_shared<std::map<foundation::Uuid, InMemoryStorage>>();
    // When set, it replaces the lookup in `stores` for all ids, so an override that should break
    // one storage has to forward the others itself. A clone gets its own copy of it, and setting
    // it later does not reach clones already made.
    std::function<Result<ports::BoxedStoragePort>(const foundation::Uuid&)> override_factory;

    GcEnv clone_env() const { return *this; }
    Result<ports::BoxedStoragePort> storage_factory(const rs::RemoteStorageConfig&,
                                                    const foundation::Uuid& id) const {
        // The remote configuration is ignored and the id alone picks the store. `at` throws for an
        // id that was never registered, so back_up has to put the store in the map before it
        // starts the backup.
        if (override_factory) return override_factory(id);
        return stores->at(id).boxed();
    }
};

class GcRunTest : public quillmere_testing::StandinTest {
  protected:
    void SetUp() override {
        StandinTest::SetUp();
        gc_env = std::make_unique<GcEnv>(*foundation::url::Url::parse(standin().url()), env().local_index);
        ASSERT_TRUE(gc_env->user_api.create_user({"Ada", "ada@example.com", "pw"}));
        standin().confirm_address("ada@example.com");
        ASSERT_TRUE(gc_env->user_api.login({"ada@example.com", "pw"}));
        auto device = config::tasks::get_or_create_device(*gc_env, "Laptop", std::string("machine-1"));
        ASSERT_TRUE(device) << device.error();
        device_id = device->id;
        // Zero days of retention makes a binned version collectable at once, so the tests need not
        // move the service's clock between bin and collect.
        ASSERT_TRUE(gc_env->gc_api.update_retention_settings({0}));
    }

    // A storage with its own configuration over a folder of `files` one-chunk files, backed up.
    struct Backed {
        foundation::Uuid storage_id;
        foundation::Uuid config_id;
        // A handle on the same contents as the copy in the environment's map: objects written
        // through the map's copy show up here, and faults or hooks set here affect the collection.
        InMemoryStorage store;
    };
    // Checks with EXPECT because the ASSERT macros return without a value and cannot be used in a
    // function that returns one. File i has 1000 + i bytes and a seed of 100 times the name's
    // length plus i: under "first", f0 gets 1000 bytes with seed 500. Sizes and seeds differ
    // within a storage, which gives one object per file, whereas "a" and "b" use the same seeds
    // because their names are equally long.
    Backed back_up(const std::string& name, int files) {
        Backed b;
        std::filesystem::create_directories(tmp_ / name / "root");
        auto storage = config::tasks::add_storage(*gc_env, key(), name,
                                                  rs::LocalFilesystemConfig{(tmp_ / name / "root").string()});
        EXPECT_TRUE(storage) << storage.error();
        b.storage_id = storage->id;
        (*gc_env->stores)[b.storage_id] = b.store;
        const auto source = tmp_ / name / "src";
        std::filesystem::create_directories(source);
        for (int i = 0; i < files; ++i)
            quillmere_testing::write_file(
                source / ("f" + std::to_string(i)),
                noise_bytes(1000 + i, static_cast<std::uint32_t>(name.size() * 100 + i)));
        auto created = config::tasks::create_backup_config(
            *gc_env, keys, {b.storage_id, name, device_id, source.string(), {}, {}});
        EXPECT_TRUE(created) << created.error();
        b.config_id = created->id;
        auto results = backup::start_backup(gc_env->clone_env(), key(), keys, device_id, b.config_id);
        // Reads the results through to the end, so the backup has reported its last step before a
        // test counts objects or starts a collection.
        const auto all = quillmere_testing::drain(results);
        EXPECT_EQ(quillmere_testing::result_name(all.back()), "CleanupCompleted");
        return b;
    }

    // Moves the first `n` listed files' versions of a configuration to the bin; returns their bytes.
    // Files are backed up several at once, so which ones list first is not fixed.
    std::int64_t bin(const Backed& b, std::size_t n) {
        std::int64_t bytes = 0;
        auto page = backup::list_backed_up_files(*gc_env, keys, b.config_id, std::nullopt, 100);
        EXPECT_TRUE(page) << page.error();
        EXPECT_GE(page->files.size(), n);
        // Bounded by the page as well as by n, so a short listing fails the expectation above
        // instead of indexing past the end.
        for (std::size_t i = 0; i < n && i < page->files.size(); ++i) {
            for (const auto& v : page->files[i].versions) {
                EXPECT_TRUE(gc_env->remote_file_version_api.move_to_bin({v.version_id}));
                // Sums the sizes the service lists for the versions, the same measure a run
                // reports as storage_freed_bytes.
                bytes += v.size;
            }
        }
        return bytes;
    }

    foundation::SecretArray<32> key() const { return foundation::SecretArray<32>(dek.bytes()); }
    Result<GcResult> collect() { return run_gc(*gc_env, key()); }

    // Declared before `keys`, which is derived from it: members are initialised in declaration
    // order. Both stay the same when a test calls SetUp again, while the environment and device
    // are replaced.
    domain::Dek dek = domain::Dek::generate().value();
    domain::DerivedKeys keys = domain::DerivedKeys::derive(dek).value();
    std::unique_ptr<GcEnv> gc_env;
    foundation::Uuid device_id;
};

TEST_F(GcRunTest, NothingOrphanedEndsAfterTheCollectAnswer) {
    const Backed b = back_up("a", 2);
    auto result = collect();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->versions_deleted, 0u);
    EXPECT_EQ(result->chunks_deleted, 0u);
    EXPECT_EQ(result->storage_freed_bytes, 0);
    EXPECT_EQ(calls("api/gc/confirm_chunk_deletions"), 0u);
    // Still one after the collection: with no orphaned chunks, the run ends without looking up a
    // storage.
    EXPECT_EQ(calls("api/remote_storage/get"), 1u);  // the backup's only
    EXPECT_EQ(events("GC complete").size(), 0u);
    EXPECT_EQ(b.store.objects().size(), 2u);
}

TEST_F(GcRunTest, BinnedVersionsPastRetentionLoseTheirObjectsAndEachStorageIsConfirmedOnItsOwn) {
    const Backed a = back_up("a", 3);
    const Backed b = back_up("b", 2);
    const std::int64_t binned = bin(a, 2) + bin(b, 1);
    const auto a_before = a.store.objects().size();
    // Baseline taken after the two backups, which look storages up themselves. The collection
    // should add two lookups, one per storage and not one per chunk.
    const std::size_t lookups = calls("api/remote_storage/get");

    auto result = collect();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->versions_deleted, 3u);
    EXPECT_EQ(result->chunks_deleted, 3u);
    EXPECT_EQ(result->storage_freed_bytes, binned);
    EXPECT_EQ(a.store.objects().size(), a_before - 2);
    EXPECT_EQ(b.store.objects().size(), 1u);
    EXPECT_EQ(a.store.calls(StorageOp::Delete), 2u);
    EXPECT_EQ(b.store.calls(StorageOp::Delete), 1u);

    const auto confirmations = bodies("api/gc/confirm_chunk_deletions");
    ASSERT_EQ(confirmations.size(), 2u);
    // Only the sum is checked, 2 + 1 = 3, so the test does not depend on which storage was
    // confirmed first.
    EXPECT_EQ(confirmations[0]["chunk_ids"].size() + confirmations[1]["chunk_ids"].size(), 3u);
    EXPECT_EQ(calls("api/remote_storage/get"), lookups + 2);
    EXPECT_TRUE(events("Some orphaned chunks could not be deleted from storage").empty());
    EXPECT_EQ(events("GC complete").at(0).field("chunks_deleted"), "3");

    auto detail = get_gc_run_detail(*gc_env, result->gc_run_id);
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ(detail->run.chunks_deleted, 3);
    EXPECT_THAT(detail->versions, SizeIs(3));
    // Chunks are marked deleted in the run's history because the confirmations reached the
    // service, not because the service looked into the storage.
    for (const auto& c : detail->chunks) EXPECT_TRUE(c.deleted_from_storage);
    auto runs = list_gc_runs(*gc_env, std::nullopt);
    ASSERT_TRUE(runs);
    EXPECT_EQ(runs->runs.at(0).id, result->gc_run_id);
    // An absent limit is sent as an explicit null, not left out of the body.
    EXPECT_EQ(bodies("api/gc/list_runs").back(), nlohmann::json({{"limit", nullptr}}));

    // The files not in the bin still list, and a second run finds nothing more.
    EXPECT_THAT(backup::list_backed_up_files(*gc_env, keys, a.config_id, std::nullopt).value().files,
                SizeIs(1));
    auto again = collect();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->chunks_deleted, 0u);
}

TEST_F(GcRunTest, AFailedDeletionIsNotConfirmedAndTheNextRunDeletesIt) {
    Backed a = back_up("a", 3);
    bin(a, 3);
    // Breaks just the second deletion. Of three chunks, the first and third are deleted and
    // confirmed, one object stays, and the next run deletes it without the fault having to be
    // cleared.
    a.store.fail_call(StorageOp::Delete, 2, AppError::network("storage unreachable"));
    auto result = collect();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->chunks_deleted, 2u);
    EXPECT_EQ(bodies("api/gc/confirm_chunk_deletions").at(0)["chunk_ids"].size(), 2u);
    EXPECT_EQ(events("Failed to delete orphaned chunk from storage, will retry next GC").size(), 1u);
    EXPECT_EQ(events("Some orphaned chunks could not be deleted from storage").at(0).field("failed"), "1");
    EXPECT_EQ(a.store.objects().size(), 1u);

    auto next = collect();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->chunks_deleted, 1u);
    EXPECT_THAT(a.store.objects(), IsEmpty());
}

// The window is counted from before the collect call; the clock moves past it at the first deletion.
TEST_F(GcRunTest, DeletingStopsWhenTheWindowEndsAndWhatWasNotReachedGoesInTheNextRun) {
    Backed a = back_up("a", 2);
    Backed b = back_up("b", 1);
    bin(a, 2);
    bin(b, 1);
    // The run's clock is this variable, captured by reference in both the options and the deletion
    // hook. It starts at 1 ms, and the first deletion adds 30 minutes, so the elapsed time then
    // equals the window exactly, which already counts as ended.
    std::chrono::nanoseconds now{1'000'000};
    GcOptions options{std::chrono::minutes(30), [&now] { return now; }};
    a.store.on_call(StorageOp::Delete, [&](std::size_t) { now += std::chrono::minutes(30); });
    const std::size_t lookups = calls("api/remote_storage/get");

    auto result = run_gc(*gc_env, key(), options);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->chunks_deleted, 1u);
    EXPECT_EQ(a.store.calls(StorageOp::Delete), 1u);
    EXPECT_EQ(calls("api/remote_storage/get"), lookups + 1);  // the second storage is not even opened
    // The deletion during which the window ran out did succeed, so it is still confirmed. Of the
    // three binned chunks, one in each storage remains, hence the "2" in the event below.
    EXPECT_EQ(bodies("api/gc/confirm_chunk_deletions").at(0)["chunk_ids"].size(), 1u);
    EXPECT_EQ(events("GC deletion window ended; the rest is left for the next GC").at(0).field("not_reached"),
              "2");
    EXPECT_EQ(a.store.objects().size(), 1u);
    EXPECT_EQ(b.store.objects().size(), 1u);

    // Removes the hook, which holds a reference to the local clock. The next run uses default
    // options and does not read that clock.
    a.store.on_call(StorageOp::Delete, nullptr);
    auto next = collect();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->chunks_deleted, 2u);
    EXPECT_THAT(a.store.objects(), IsEmpty());
    EXPECT_THAT(b.store.objects(), IsEmpty());
}

TEST_F(GcRunTest, EveryDeletionFailingMakesNoConfirmationAndAnObjectAlreadyGoneCountsAsDeleted) {
    Backed a = back_up("a", 2);
    bin(a, 2);
    a.store.fail_always(StorageOp::Delete, AppError::network("down"));
    auto failed = collect();
    // Failing deletions do not make the run fail: it succeeds with a count of zero and sends no
    // confirmation, so the service hands the same two chunks out again.
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_EQ(failed->chunks_deleted, 0u);
    EXPECT_EQ(calls("api/gc/confirm_chunk_deletions"), 0u);
    EXPECT_EQ(events("Some orphaned chunks could not be deleted from storage").at(0).field("failed"), "2");

    // The objects vanish behind the client's back; a store that refuses to delete what it does not
    // hold still lets the run confirm them.
    a.store.clear_faults();
    for (const auto& [key, bytes] : a.store.objects()) ASSERT_TRUE(a.store.delete_(ports::ObjectKey(key)));
    a.store.fail_always(StorageOp::Delete, AppError::not_found("no such object"));
    auto gone = collect();
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ(gone->chunks_deleted, 2u);
    EXPECT_EQ(events("Orphaned chunk already absent from storage").size(), 2u);
}

TEST_F(GcRunTest, KeysTheServiceNamesAreCheckedBeforeAnyDelete) {
    Backed a = back_up("a", 1);
    // Object keys start with the owner's user id, so the test needs the real one to build keys
    // that are wrong in just one respect.
    const auto user =
        gc_env->remote_storage_api.get_by_id({a.storage_id}).value().storage.user_id.to_string();
    const std::string hash(64, 'a');
    // A real object under the second bad key, so that its survival can be checked as well as the
    // number of delete calls.
    ASSERT_TRUE(a.store.put(ports::ObjectKey(user + "/victim"), {1}));
    // An acceptable key is the user's id, a slash and the chunk's hash of 64 lowercase hex digits.
    // The entries break this in turn: a path elsewhere, a name that is not the hash, uppercase
    // digits, another user's id, and 65 characters. In the third and fifth, key and hash agree
    // with each other, so comparing the two would not be enough.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"../etc/passwd", hash},
        {user + "/victim", hash},
        {user + "/" + std::string(64, 'A'), std::string(64, 'A')},
        {foundation::Uuid::new_v4().to_string() + "/" + hash, hash},
        {user + "/" + hash + "x", hash + "x"},
    };
    nlohmann::json orphans = nlohmann::json::array();
    for (const auto& [key, h] : bad)
        orphans.push_back({{"chunk_id", foundation::Uuid::new_v4().to_string()},
                           {"storage_id", a.storage_id.to_string()},
                           {"size", 1},
                           {"storage_meta", {{"ObjectStore", {{"key", key}, {"hash", h}}}}}});
    // Replaces the answer to the next collect request, so the run receives these five chunks
    // although nothing was binned.
    standin().answer_next("api/gc/collect", 200,
                          nlohmann::json{{"gc_run_id", foundation::Uuid::new_v4().to_string()},
                                         {"versions_deleted", 0},
                                         {"orphaned_chunks", orphans}}
                              .dump());
    const std::size_t deletes = a.store.calls(StorageOp::Delete);
    auto result = collect();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(a.store.calls(StorageOp::Delete), deletes);
    EXPECT_TRUE(a.store.object(user + "/victim"));
    EXPECT_EQ(calls("api/gc/confirm_chunk_deletions"), 0u);
    EXPECT_EQ(events("Refusing to delete an object whose key is not the chunk's").size(), bad.size());
}

TEST_F(GcRunTest, AStorageThatCannotBePreparedEndsTheRunAfterTheEarlierStoragesWereConfirmed) {
    struct Case {
        std::string name;
        std::function<void(GcEnv&, const Backed& second)> breaks;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"settings under another key",
         [](GcEnv& env, const Backed& second) {
             auto other = adapters::AesGcmEncryptor::create(domain::Dek::generate().value().bytes()).value();
             const std::string json = R"({"LocalFilesystem":{"root_path":"/tmp"}})";
             auto sealed =
                 other.encrypt(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()))
                     .value();
             // A failed ASSERT inside this lambda returns from the lambda alone, and the test
             // carries on.
             ASSERT_TRUE(
                 env.remote_storage_api.reauth({second.storage_id, model::to_base64(std::move(sealed))}));
         },
         "Internal error: Encryption failed"},
        {"expired cloud sign-in",
         [](GcEnv& env, const Backed& second) {
             // Captures the environment by reference but the second storage's id by value, because
             // the Backed it comes from is local to one round of the loop.
             env.override_factory =
                 [&env, id = second.storage_id](
                     const foundation::Uuid& storage_id) -> Result<ports::BoxedStoragePort> {
                 if (storage_id == id) return fail(AppError::auth_token_expired(id));
                 return env.stores->at(storage_id).boxed();
             };
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin().reset();
        SetUp();
        Backed first = back_up("first", 1);
        Backed second = back_up("second", 1);
        bin(first, 1);
        bin(second, 1);
        c.breaks(*gc_env, second);
        auto result = collect();
        ASSERT_FALSE(result);
        if (c.error.empty()) {
            EXPECT_EQ(result.error().kind(), AppError::Kind::AuthTokenExpired);
            EXPECT_EQ(result.error().storage_id(), second.storage_id);
            const auto listed = gc_env->remote_storage_api.list().value().list;
            // An expired sign-in met during a collection is reported to the caller but leaves the
            // storage's status at the service unchanged.
            for (const auto& s : listed) EXPECT_EQ(s.status, rs::RemoteStorageStatus::Active);
        } else {
            EXPECT_EQ(result.error().to_string(), c.error);
        }
        // The first storage's deletion was confirmed before the second was opened.
        EXPECT_THAT(first.store.objects(), IsEmpty());
        EXPECT_EQ(bodies("api/gc/confirm_chunk_deletions").size(), 1u);
        EXPECT_EQ(second.store.objects().size(), 1u);
        EXPECT_TRUE(events("GC complete").empty());
        gc_env->override_factory = nullptr;
    }
}

// A backup of this process holds the lock: the collection does not even ask the service until it ends.
TEST_F(GcRunTest, ACollectionWaitsForABackupOfTheSameProcess) {
    Backed a = back_up("a", 1);
    bin(a, 1);
    // Until this lock is released, use EXPECT and not ASSERT. An early return would destroy
    // `running` first, and the destructor of a future from std::async waits for its task, which
    // would itself be waiting for the lock still held here.
    auto backup_lock = backup::lock_for_backup();
    auto running = std::async(std::launch::async, [&] { return collect(); });
    // The timeout shows that the collection is still blocked after 200 ms, and the absence of a
    // collect call shows that it blocks before contacting the service. Asking first would let the
    // service hand out chunks while a backup is running.
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(calls("api/gc/collect"), 0u);
    backup_lock.unlock();
    auto result = running.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->chunks_deleted, 1u);
}

TEST_F(GcRunTest, RetentionAndHistoryPassTheServiceRecordsThrough) {
    ASSERT_TRUE(update_retention_settings(*gc_env, 0));
    EXPECT_EQ(bodies("api/gc/update_retention_settings").back(), nlohmann::json({{"bin_retention_days", 0}}));
    EXPECT_EQ(get_retention_settings(*gc_env).value().bin_retention_days, 0);
    ASSERT_TRUE(update_retention_settings(*gc_env, 14));
    EXPECT_EQ(get_retention_settings(*gc_env).value().bin_retention_days, 14);
    // A negative number of days comes back as a validation error, while zero is a legal setting,
    // as the first call shows.
    auto refused = update_retention_settings(*gc_env, -1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Validation);
    ASSERT_TRUE(list_gc_runs(*gc_env, 5));
    EXPECT_EQ(bodies("api/gc/list_runs").back(), nlohmann::json({{"limit", 5}}));
    auto unknown = get_gc_run_detail(*gc_env, foundation::Uuid::new_v4());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), AppError::Kind::NotFound);
}

TEST_F(GcRunTest, DashboardFiguresNeedNoKeyAndLogFourOfThem) {
    back_up("a", 2);
    // Takes the environment alone, without the key or derived keys that collecting and listing
    // files require.
    auto stats = dashboard::get_dashboard_stats(*gc_env);
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->total_backup_jobs, 1);
    const auto logged = events("Dashboard stats fetched");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].target, dashboard::kDashboardTarget);
    EXPECT_EQ(logged[0].field("backup_jobs"), "1");
    EXPECT_EQ(logged[0].fields.size(), 4u);
}

}  // namespace
}  // namespace quillmere_core::applications::gc
