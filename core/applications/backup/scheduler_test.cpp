/*
 * Runs whole backup cycles against a fake service and checks the events they send, in order. Tests
 * add configurations to the fixture, make chosen service calls fail or throw where needed, then
 * run the cycle on the test's own thread and read the events afterwards. Service snapshots and
 * captured log lines confirm what the events alone cannot show, such as how many jobs were
 * created.
 */
#include "core/applications/backup/scheduler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/log/log.hpp"
#include "testing/backup_fixture.hpp"

namespace quillmere_core::applications::backup {
namespace {

namespace sc = api_types::scheduler;
using quillmere_testing::BackupFixture;
using quillmere_testing::noise_bytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Holds a fake service whose device starts without configurations, so the expected event lists
// contain just what the test itself added.
class SchedulerCycleTest : public ::testing::Test {
  protected:
    SchedulerCycleTest() {
        // The fixture's own configuration is listed for the device; tests list only their own.
        fx.service.with_state([](quillmere_testing::FakeServiceState& s) {
            s.device_configs.clear();
            return 0;
        });
    }

    // Runs one cycle and returns its events. Nothing reads the channel until the cycle is over, so
    // the events have to fit its capacity of 32; a configuration sends at most two, which leaves
    // room for sixteen.
    std::vector<SchedulerEvent> cycle() {
        auto [sender, receiver] = foundation::make_channel<SchedulerEvent>(32);
        run_backup_cycle(fx.env, fx.data_key, fx.keys, fx.device_id, "machine-1", sender);
        { auto drop = std::move(sender); }
        // The sender was moved into the block above and destroyed there, so this function holds no
        // open sending end while the events are drained.
        return quillmere_testing::drain(receiver);
    }

    BackupFixture fx;
};

TEST_F(SchedulerCycleTest, RunsActiveConfigurationsOneAfterAnotherAndSkipsBusyAndInactiveOnes) {
    fx.write("x", noise_bytes(10, 1));
    const auto a = fx.add_config(fx.source.string(), {}, "A");
    const auto inactive = fx.add_config(fx.source.string(), {}, "Off", false);
    const auto busy = fx.add_config(fx.source.string(), {}, "Busy");
    const auto b = fx.add_config(fx.source.string(), {}, "B");
    // Marks one configuration as having a resumable job, which the cycle takes as a backup in
    // progress: it sends the skip event and no starting event.
    fx.service.with_state([&](quillmere_testing::FakeServiceState& s) {
        s.resumable_configs.push_back(busy);
        return 0;
    });

    EXPECT_THAT(
        cycle(),
        ElementsAre(SchedulerEvent(sc::BackupStarting{a, "A"}), SchedulerEvent(sc::BackupCompleted{a}),
                    SchedulerEvent(sc::BackupSkipped{busy, "Backup already in progress"}),
                    SchedulerEvent(sc::BackupStarting{b, "B"}), SchedulerEvent(sc::BackupCompleted{b})));
    // Both runs backed the file up under their own configuration; the inactive one was never asked about.
    const auto s = fx.service.snapshot();
    EXPECT_EQ(s.jobs.size(), 2u);
    // One question each for A, Busy and B. The inactive configuration is filtered out before the
    // loop that asks.
    EXPECT_EQ(s.call_counts.at("backup_job.get_resumable_job"), 3u);
    (void)inactive;
}

TEST_F(SchedulerCycleTest, AFailedRunIsReportedWithTheFixedTextAndTheCycleGoesOn) {
    // The source folder does not exist, so this run fails. It is added first to show that the next
    // configuration is still run.
    const auto broken = fx.add_config((fx.tmp / "missing").string(), {}, "Broken");
    const auto fine = fx.add_config(fx.source.string(), {}, "Fine");  // nothing to back up: still completed
    EXPECT_THAT(cycle(), ElementsAre(SchedulerEvent(sc::BackupStarting{broken, "Broken"}),
                                     SchedulerEvent(sc::BackupFailed{broken, "Backup failed"}),
                                     SchedulerEvent(sc::BackupStarting{fine, "Fine"}),
                                     SchedulerEvent(sc::BackupCompleted{fine})));
}

TEST_F(SchedulerCycleTest, ARunThatThrowsIsReportedAsFailed) {
    fx.write("x", noise_bytes(10, 1));
    const auto a = fx.add_config(fx.source.string(), {}, "A");
    // Throws on the first attempt to complete the job, after the run has started. The cycle must
    // still send a failed event and not let the exception out.
    fx.service.throw_on_call("backup_job.complete_job", 1, "thrown by the test");
    std::vector<api_types::backup::BackupResult> seen;
    auto [sender, receiver] = foundation::make_channel<SchedulerEvent>(32);
    // Calls the cycle directly, since the helper passes no observer.
    run_backup_cycle(fx.env, fx.data_key, fx.keys, fx.device_id, "machine-1", sender,
                     [&](const api_types::backup::BackupResult& r) { seen.push_back(r); });
    { auto drop = std::move(sender); }
    EXPECT_THAT(quillmere_testing::drain(receiver),
                ElementsAre(SchedulerEvent(sc::BackupStarting{a, "A"}),
                            SchedulerEvent(sc::BackupFailed{a, "Backup failed"})));
    ASSERT_FALSE(seen.empty());
    // The last result seen is a failure, whether the run reported it itself or the cycle added it
    // because the channel closed without an outcome.
    EXPECT_TRUE(std::holds_alternative<api_types::backup::Failed>(seen.back()));
}

TEST_F(SchedulerCycleTest, AFailedResumableCheckStillRunsTheBackup) {
    const auto a = fx.add_config(fx.source.string(), {}, "A");
    // An error from the check is only logged and does not count as a backup in progress, so the
    // run goes ahead.
    fx.service.fail_always("backup_job.get_resumable_job", quillmere_testing::transport_failure());
    EXPECT_THAT(cycle(), ElementsAre(SchedulerEvent(sc::BackupStarting{a, "A"}),
                                     SchedulerEvent(sc::BackupCompleted{a})));
}

TEST_F(SchedulerCycleTest, NoActiveConfigurationOrAFailedListingSendsNothing) {
    // Installed before the cycle so that its log lines are captured.
    auto capture = foundation::log::install_capture();
    fx.add_config(fx.source.string(), {}, "Off", false);
    EXPECT_THAT(cycle(), IsEmpty());
    EXPECT_EQ(capture->with_message("Scheduler: no active backup configs found, skipping cycle").size(), 1u);
    // With nothing active the cycle returns before its loop, so the closing line is not logged
    // either.
    EXPECT_THAT(capture->with_message("Scheduler: backup cycle finished"), IsEmpty());

    // The listing itself now fails; the cycle logs that and returns without events or jobs.
    fx.service.fail_always("backup_config.list_with_remote_storage", quillmere_testing::transport_failure());
    EXPECT_THAT(cycle(), IsEmpty());
    EXPECT_THAT(fx.service.snapshot().jobs, IsEmpty());
}

TEST_F(SchedulerCycleTest, BackupsRunEvenWhenNobodyListensForEvents) {
    fx.write("x", noise_bytes(10, 1));
    fx.add_config(fx.source.string(), {}, "A");
    fx.add_config(fx.source.string(), {}, "B");
    auto [sender, receiver] = foundation::make_channel<SchedulerEvent>(32);
    // With the receiver closed the events have no reader. The cycle ignores what each send
    // returns, so both backups must still complete.
    receiver.close();
    run_backup_cycle(fx.env, fx.data_key, fx.keys, fx.device_id, "machine-1", sender);
    const auto s = fx.service.snapshot();
    ASSERT_EQ(s.jobs.size(), 2u);
    for (const auto& job : s.jobs) EXPECT_EQ(s.job_completions.at(job).status, "completed");
}

}  // namespace
}  // namespace quillmere_core::applications::backup
