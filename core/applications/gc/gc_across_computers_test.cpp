// Two computers of one account over one storage, against the service stand-in over HTTP: computer A's
// garbage collection runs in a process of its own (this test binary again, with QM_GC_CHILD set) while
// computer B, with its own device, configuration and local index, backs up the same content between
// the collection's answer and its deletions. Every version the service holds complete must restore,
// whatever B did meanwhile, and a later collection frees everything once nothing uses it.
//
// The child tells the parent on a pipe when it is about to make its first deletion, and can be held
// there (or before a later deletion) until the parent writes to it, so the interleaving is driven, not
// timed; with slowed deletions the two computers run freely side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/adapters/storage/storage_factory.hpp"
#include "core/app_env/app_env.hpp"
#include "core/applications/backup/backup_job.hpp"
#include "core/applications/backup/collection_hold.hpp"
#include "core/applications/backup/file_version_start.hpp"
#include "core/applications/config/tasks.hpp"
#include "core/applications/gc/application.hpp"
#include "core/applications/restore/restore_run.hpp"
#include "core/domain/dek.hpp"
#include "foundation/encoding/encoding.hpp"
#include "foundation/json/codec.hpp"
#include "testing/backed_up_files.hpp"
#include "testing/backup_fixture.hpp"
#include "testing/fixtures.hpp"
#include "testing/peers/s3_peer.hpp"
#include "testing/service_standin_launcher.hpp"
#include "testing/two_computers.hpp"

namespace quillmere_core::applications::gc {
namespace {

namespace stdfs = std::filesystem;
using quillmere_testing::computer;
using quillmere_testing::ComputerEnv;
using quillmere_testing::kChildToParent;
using quillmere_testing::kParentToChild;
using quillmere_testing::read_line;
using quillmere_testing::write_line;
namespace rs = api_types::remote_storage;
namespace br = api_types::backup;
using Bytes = std::vector<std::uint8_t>;

using quillmere_testing::kTwoComputersEmail;
using quillmere_testing::kTwoComputersPassword;
// QM_GC_PROBE_FILES sets another count, for the probe that measures how many versions a race loses.
const int kFiles = [] {
    const char* probe = std::getenv("QM_GC_PROBE_FILES");
    return probe != nullptr ? std::max(2, std::atoi(probe)) : 12;
}();

// How a deletion the child is told to fail fails.
enum class FailedDelete {
    Refused,  // the storage refused it: the object stays
    Reached,  // it reached the storage but its answer, and the look that follows, were lost
};

// Forwards to the adaptor the factory built; every deletion first runs `before_delete` with its number,
// and deletion `fail_nth` fails as `how` says.
class WatchedDeletes final : public quillmere_testing::WatchedStorage {
  public:
    WatchedDeletes(ports::BoxedStoragePort inner, std::function<void(std::size_t)> before_delete,
                   std::size_t fail_nth, FailedDelete how)
        : WatchedStorage(std::move(inner)),
          before_delete_(std::move(before_delete)),
          fail_nth_(fail_nth),
          how_(how) {}
    Result<void> delete_(const ports::ObjectKey& key) override {
        before_delete_(++deletes_);
        if (deletes_ != fail_nth_) return inner().delete_(key);
        if (how_ == FailedDelete::Reached) {
            (void)inner().delete_(key);
            blind_ = true;
        }
        return fail(AppError::network("storage unreachable"));
    }
    Result<bool> exists(const ports::ObjectKey& key) override {
        if (std::exchange(blind_, false)) return fail(AppError::network("storage unreachable"));
        return inner().exists(key);
    }

  private:
    std::function<void(std::size_t)> before_delete_;
    std::size_t deletes_ = 0;
    std::size_t fail_nth_;
    FailedDelete how_;
    bool blind_ = false;
};

// Computer A's collection: signs in, runs one collection and reports its outcome. Before its first
// deletion it says "deleting"; when QM_GC_HOLD_BEFORE is n it says "held" before deletion n and waits
// for a line from the parent; QM_GC_DELETE_MS slows every deletion as a far storage's round trip would;
// deletion QM_GC_FAIL_DELETE fails (QM_GC_FAIL_REACHED=1: after it reached the storage).
TEST(GcAcrossComputersChild, Run) {
    auto side = quillmere_testing::child_side("QM_GC");
    if (!side) GTEST_SKIP() << "runs only as the child of the GcAcrossComputers tests";
    auto& env = side->env;
    const std::size_t hold_before = std::strtoul(std::getenv("QM_GC_HOLD_BEFORE"), nullptr, 10);
    const long delete_ms = std::strtol(std::getenv("QM_GC_DELETE_MS"), nullptr, 10);
    auto before_delete = [&](std::size_t nth) {
        if (nth == 1) write_line(kChildToParent, "deleting");
        if (nth == hold_before) {
            write_line(kChildToParent, "held");
            (void)read_line(kParentToChild);
        }
        if (delete_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delete_ms));
    };
    env.wrap = [&](ports::BoxedStoragePort port) -> ports::BoxedStoragePort {
        return std::make_unique<WatchedDeletes>(
            std::move(port), before_delete, std::strtoul(std::getenv("QM_GC_FAIL_DELETE"), nullptr, 10),
            std::getenv("QM_GC_FAIL_REACHED")[0] == '1' ? FailedDelete::Reached : FailedDelete::Refused);
    };
    auto result = run_gc(env, foundation::SecretArray<32>(side->dek.bytes()));
    write_line(kChildToParent, result ? "done " + std::to_string(result->chunks_deleted)
                                      : "failed " + result.error().to_string());
}

enum class Scenario {
    Held,     // A is held after its collect answer while B backs up, then deletes and confirms
    Slowed,   // A deletes slowly while B backs up beside it
    Stopped,  // A stops for good after some deletions, and its lease runs out
};

const char* scenario_name(Scenario s) {
    return s == Scenario::Held     ? "HeldAfterCollect"
           : s == Scenario::Slowed ? "SlowedDeletions"
                                   : "StoppedMidway";
}

// The two computers, A collecting in a process of its own.
class CollectingComputers : public quillmere_testing::TwoComputers {
  protected:
    // B's versions all complete and restoring; then, with them binned, a collection frees every object.
    void expect_b_complete_and_then_all_freed() {
        EXPECT_EQ(versions(*b_, b_config_, true).size(), static_cast<std::size_t>(kFiles));
        EXPECT_EQ(restorable(*b_, b_config_), kFiles);
        for (const auto& v : versions(*b_, b_config_, false))
            ASSERT_TRUE(b_->remote_file_version_api.move_to_bin({v.version_id}));
        auto last = run_gc(*b_, key());
        ASSERT_TRUE(last) << last.error();
        EXPECT_EQ(stored_objects(), 0u);
        auto after = b_->gc_api.collect();
        ASSERT_TRUE(after) << after.error();
        EXPECT_TRUE(after->orphaned_chunks.empty());
    }

    // Starts computer A's collection in a process of its own.
    void start_collection(std::size_t hold_before, int delete_ms, std::size_t fail_delete = 0,
                          FailedDelete how = FailedDelete::Refused) {
        auto vars = child_vars("QM_GC");
        vars.insert(vars.end(),
                    {"QM_GC_HOLD_BEFORE=" + std::to_string(hold_before),
                     "QM_GC_DELETE_MS=" + std::to_string(delete_ms),
                     "QM_GC_FAIL_DELETE=" + std::to_string(fail_delete),
                     std::string("QM_GC_FAIL_REACHED=") + (how == FailedDelete::Reached ? "1" : "0")});
        ASSERT_TRUE(child_.start("GcAcrossComputersChild.Run", vars));
    }
};

class GcAcrossComputers : public CollectingComputers,
                          public ::testing::WithParamInterface<std::tuple<std::string, Scenario>> {
  protected:
    void SetUp() override { set_up(std::get<0>(GetParam()), "qm-gc-two-", kFiles); }
};

TEST_P(GcAcrossComputers, NoCompleteVersionLeansOnAnObjectTheOtherComputersCollectionDeletes) {
    const auto [storage, scenario] = GetParam();
    back_up(*a_, a_config_);
    ASSERT_EQ(versions(*a_, a_config_, true).size(), static_cast<std::size_t>(kFiles));
    for (const auto& v : versions(*a_, a_config_, false))
        ASSERT_TRUE(a_->remote_file_version_api.move_to_bin({v.version_id}));
    const std::size_t chunks = kFiles + 1;

    const std::size_t hold_before = scenario == Scenario::Held      ? 1
                                    : scenario == Scenario::Stopped ? chunks / 2 + 1
                                                                    : 0;
    start_collection(hold_before, scenario == Scenario::Slowed ? 20 : 0);
    ASSERT_EQ(child_.read(), "deleting");
    if (scenario == Scenario::Stopped) {
        ASSERT_EQ(child_.read(), "held");
        child_.end(true);  // after half of its deletions, never to confirm them
    } else if (scenario == Scenario::Held) {
        ASSERT_EQ(child_.read(), "held");
    }

    // B backs the same content up while A's collection holds its chunks.
    const auto first = back_up(*b_, b_config_);
    const auto failed = quillmere_testing::all_of<br::FileFailed>(first);
    for (const auto& f : failed) EXPECT_EQ(f.reason, backup::kContentBeingCleanedUpMessage) << f.file_path;
    EXPECT_TRUE(quillmere_testing::all_of<br::Failed>(first).empty());

    std::string collection = "stopped";
    if (scenario != Scenario::Stopped) {
        if (scenario == Scenario::Held) child_.write("go");
        collection = child_.end(false);
    }
    const std::size_t complete_first = versions(*b_, b_config_, true).size();
    const int restorable_first = restorable(*b_, b_config_);
    std::cout << "[figures] " << storage << " " << scenario_name(scenario) << ": B's first run completed "
              << complete_first << " of " << kFiles << " files (" << failed.size() << " failed); "
              << restorable_first << " of them restore; A's collection: " << collection << " of " << chunks
              << " chunks\n";
    if (scenario == Scenario::Held) {
        EXPECT_EQ(failed.size(), static_cast<std::size_t>(kFiles));
        EXPECT_EQ(collection, "done " + std::to_string(chunks));
    }

    // A stopped collection holds nothing once its lease has run out.
    if (scenario == Scenario::Stopped) standin_.advance_clock(3600);
    // The next run of B backs up every file that failed, the objects written anew or found again.
    const auto second = back_up(*b_, b_config_);
    EXPECT_TRUE(quillmere_testing::all_of<br::FileFailed>(second).empty())
        << foundation::json::to_json_text(second);
    // Every file restores; nothing is left over once B's versions are gone too.
    expect_b_complete_and_then_all_freed();
}

INSTANTIATE_TEST_SUITE_P(
    Storage, GcAcrossComputers,
    ::testing::Combine(::testing::Values("local", "s3"),
                       ::testing::Values(Scenario::Held, Scenario::Slowed, Scenario::Stopped)),
    [](const auto& info) { return std::get<0>(info.param) + "_" + scenario_name(std::get<1>(info.param)); });

// Holds the first chunk object found in storage right after the check, until the test lets it go: a
// backup paused (a computer asleep, a thread starved) between finding an object and registering it.
class HeldAfterFinding final : public quillmere_testing::WatchedStorage {
  public:
    struct Latch {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false, go = false;
    };
    HeldAfterFinding(ports::BoxedStoragePort inner, std::shared_ptr<Latch> latch)
        : WatchedStorage(std::move(inner)), latch_(std::move(latch)) {}
    Result<bool> exists(const ports::ObjectKey& key) override {
        auto found = inner().exists(key);
        if (found && *found) {
            std::unique_lock lock(latch_->mutex);
            if (!latch_->held) {
                latch_->held = true;
                latch_->changed.notify_all();
                latch_->changed.wait(lock, [&] { return latch_->go; });
            }
        }
        return found;
    }

  private:
    std::shared_ptr<Latch> latch_;
};

class GcBesideAPausedOrLaterBackup : public CollectingComputers,
                                     public ::testing::WithParamInterface<std::string> {
  protected:
    void SetUp() override { set_up(GetParam(), "qm-gc-paused-", kFiles); }

    // A's versions backed up and binned, so that a collection hands all their chunks out.
    void back_up_and_bin_a() {
        back_up(*a_, a_config_);
        ASSERT_EQ(versions(*a_, a_config_, true).size(), static_cast<std::size_t>(kFiles));
        for (const auto& v : versions(*a_, a_config_, false))
            ASSERT_TRUE(a_->remote_file_version_api.move_to_bin({v.version_id}));
    }

    void back_up_beside_a_failed_deletion(FailedDelete how) {
        back_up_and_bin_a();
        start_collection(0, 0, 2, how);
        EXPECT_EQ(child_.read(), "deleting");
        EXPECT_EQ(child_.end(false), "done " + std::to_string(kFiles));  // one of kFiles + 1 failed
        const auto first = back_up(*b_, b_config_);
        EXPECT_TRUE(quillmere_testing::all_of<br::FileFailed>(first).empty())
            << foundation::json::to_json_text(first);
        expect_b_complete_and_then_all_freed();
    }
};

// B found A's object in storage and then stood still while A's whole collection ran: it handed the
// chunk out, deleted the object and confirmed it. When B goes on, the service no longer knows the chunk,
// so B's registration is answered as new and B writes the object again before its version completes.
TEST_P(GcBesideAPausedOrLaterBackup, ABackupPausedAfterFindingAnObjectWritesItAgainIfACollectionTookIt) {
    back_up_and_bin_a();
    auto latch = std::make_shared<HeldAfterFinding::Latch>();
    ComputerEnv paused = b_->clone_env();
    paused.backup_parallelism = 1;  // nothing else of B goes on while it is held
    paused.wrap = [latch](ports::BoxedStoragePort port) -> ports::BoxedStoragePort {
        return std::make_unique<HeldAfterFinding>(std::move(port), latch);
    };
    std::vector<br::BackupResult> first;
    std::thread b([&] { first = back_up(paused, b_config_); });
    {
        std::unique_lock lock(latch->mutex);
        latch->changed.wait(lock, [&] { return latch->held; });
    }
    start_collection(0, 0);
    EXPECT_EQ(child_.read(), "deleting");
    EXPECT_EQ(child_.end(false), "done " + std::to_string(kFiles + 1));
    {
        std::lock_guard lock(latch->mutex);
        latch->go = true;
    }
    latch->changed.notify_all();
    b.join();
    EXPECT_TRUE(quillmere_testing::all_of<br::FileFailed>(first).empty())
        << foundation::json::to_json_text(first);
    expect_b_complete_and_then_all_freed();
}

// A deletion of A's collection failed, refused by the storage or lost on its way back after it reached
// it. A's confirmation lets the chunk go at once: B, backing the same content up right after, is not
// turned away until the lease ends; the object is written again (it may be gone) and B's versions all
// complete and restore.
TEST_P(GcBesideAPausedOrLaterBackup, AChunkWhoseDeletionWasRefusedIsLetGoAtTheConfirmation) {
    back_up_beside_a_failed_deletion(FailedDelete::Refused);
}
TEST_P(GcBesideAPausedOrLaterBackup, AChunkWhoseDeletionWasLostOnItsWayBackIsLetGoAtTheConfirmation) {
    back_up_beside_a_failed_deletion(FailedDelete::Reached);
}

INSTANTIATE_TEST_SUITE_P(Storage, GcBesideAPausedOrLaterBackup, ::testing::Values("local", "s3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quillmere_core::applications::gc
