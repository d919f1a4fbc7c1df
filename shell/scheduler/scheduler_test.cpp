/*
 * Exercises starting, stopping and running automatic backups, first through the application state,
 * then in the bare loop and the next-run calculation. The platform callbacks record what the
 * scheduler emits and how long it asks to wait in one shared, mutex-guarded record, on which the
 * tests block until a condition holds. Time is shortened by answering each requested interval with
 * a different real wait, so a one-minute schedule passes in milliseconds or stays parked for an
 * hour. Log records, captured per test, show the order of events inside the threads. A test must
 * stop its loop before it ends, since the threads keep using the shared state until then.
 */
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/log/log.hpp"
#include "shell/scheduler/scheduler_control.hpp"
#include "testing/backup_fixture.hpp"

namespace shell::scheduler {
namespace {

namespace log = foundation::log;
namespace sc = api_types::scheduler;
using api_types::scheduler::SchedulerEvent;
using quillmere_testing::BackupFixture;
using quillmere_testing::FakeBackupEnv;
using State = state::BasicAppState<FakeBackupEnv>;
using namespace std::chrono_literals;

// Every event the application emitted, shared with the forwarders, which may outlive a test's scope by a
// moment.
struct Emitted {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<SchedulerEvent> events;
    std::vector<nlohmann::ordered_json> progress;  // the "backup-progress" payloads of the cycles' runs
    std::vector<std::chrono::seconds> waits;       // the intervals the loop asked to wait
    // What the wait callback returns in place of the interval asked for. At 20ms a 60s schedule
    // runs a cycle almost at once; tests that need the loop parked raise it to 3600s before
    // starting.
    std::chrono::nanoseconds real_wait = 20ms;
    // Makes emit return an error before it records anything, so neither `events` nor `progress`
    // grows and waiting on them would run into the 30s bound.
    bool fail = false;

    // Waits (without a time limit on speed; the bound only ends a broken test) until `pred(events)`.
    template <class P>
    bool wait_for(P pred) {
        std::unique_lock lock(mutex);
        // The predicate runs with the mutex held. It may therefore read the other members, such as
        // `progress`, directly, but would deadlock if it locked the mutex or called `snapshot`.
        // The result is false if the condition still fails after 30s.
        return cv.wait_for(lock, 30s, [&] { return pred(events); });
    }
    // Waits until the loop has asked for `count` waits: it asks after it has announced the next run.
    bool wait_for_waits(std::size_t count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 30s, [&] { return waits.size() >= count; });
    }
    std::vector<SchedulerEvent> snapshot() {
        // Copies under the lock, so that a test can inspect the events while the loop goes on
        // adding to them.
        std::lock_guard lock(mutex);
        return events;
    }
};

// Builds the callbacks the scheduler is given. Both `emit` and `wait_span` capture the shared
// pointer by value, which keeps the record alive for late threads and lets the fixture tell from
// the use count whether platform copies are still around.
SchedulerPlatform platform_for(const std::shared_ptr<Emitted>& emitted) {
    SchedulerPlatform p;
    p.emit = [emitted](std::string_view name,
                       const nlohmann::ordered_json& payload) -> std::expected<void, std::string> {
        std::lock_guard lock(emitted->mutex);
        if (emitted->fail) return std::unexpected("no window");
        if (name == "backup-progress") {
            emitted->progress.push_back(payload);
            emitted->cv.notify_all();
            return {};
        }
        // Expectations rather than assertions: a fatal assertion returns without a value, which a
        // lambda returning std::expected does not allow. A payload that cannot be read is reported
        // and then left out of `events`.
        EXPECT_EQ(name, "scheduler-event");
        auto event = foundation::json::from_json_value<SchedulerEvent>(payload);
        EXPECT_TRUE(event) << payload.dump();
        if (event) emitted->events.push_back(*event);
        emitted->cv.notify_all();
        return {};
    };
    p.machine_id = [] { return std::expected<std::string, std::string>("machine-1"); };
    // Records the interval before the wait begins, so a recorded entry means that the loop has
    // reached its wait, not that the wait is over. It ignores `fail`, which keeps the waits
    // countable when every emit fails.
    p.timing.wait_span = [emitted](std::chrono::seconds interval) {
        std::lock_guard lock(emitted->mutex);
        emitted->waits.push_back(interval);
        emitted->cv.notify_all();
        return emitted->real_wait;
    };
    return p;
}

std::size_t count_type(const std::vector<SchedulerEvent>& events, std::string_view type) {
    return std::count_if(events.begin(), events.end(),
                         [&](const SchedulerEvent& e) { return e.type_name() == type; });
}

std::vector<std::string> types_of(const std::vector<SchedulerEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(e.type_name());
    return out;
}

// Filters by target because the loop and the stop routine both log "Auto-backup scheduler
// stopped"; only the target tells them apart. The order of the records is kept.
std::vector<std::string> messages(const log::CaptureSink& sink, std::string_view target) {
    std::vector<std::string> out;
    for (const auto& r : sink.records())
        if (r.target == target) out.push_back(r.message);
    return out;
}

// Provides an unlocked application: both key slots and the device id are filled, so a start
// succeeds unless a test takes one of them away.
class SchedulerControlTest : public ::testing::Test {
  protected:
    SchedulerControlTest() : app(fx.env) {
        capture = log::install_capture();
        app.data_key->set(fx.data_key);
        app.derived_keys->set(fx.keys);
        app.local_device_id->set(fx.device_id);
    }
    ~SchedulerControlTest() override {
        // The stop has to come first. A running loop keeps its platform copy, so waiting before
        // stopping it would last the full 30s and then fail.
        stop_scheduler_internal(app);
        wait_for_tasks();
    }

    // The loops and forwarders hold copies of the platform, and with them `emitted`; once every copy is
    // released no task of this test is left to log into the next one.
    void wait_for_tasks() const {
        const auto until = std::chrono::steady_clock::now() + 30s;
        // Polls because the release of a shared pointer wakes nobody. The deadline turns a leaked
        // copy into the failed expectation below instead of a hang.
        while (emitted.use_count() > baseline && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(emitted.use_count(), baseline);
    }

    error::CommandResult<void> start(std::uint64_t minutes) {
        // Hands over `platform` as it is at the time of the call, so a test can exchange a
        // callback between two starts.
        return start_scheduler_internal(app, platform, fx.data_key, minutes);
    }

    BackupFixture fx;
    State app;
    std::shared_ptr<Emitted> emitted = std::make_shared<Emitted>();
    SchedulerPlatform platform = platform_for(emitted);
    std::shared_ptr<log::CaptureSink> capture;
    // Must stay declared after `platform`, whose callbacks hold copies of `emitted`. Members are
    // initialized in declaration order, and a count taken earlier would be too low for
    // `wait_for_tasks` ever to reach.
    long baseline = emitted.use_count();
};

TEST_F(SchedulerControlTest, StopWithoutASchedulerDoesNothing) {
    stop_scheduler_internal(app);
    EXPECT_FALSE(app.scheduler->has_value());
    EXPECT_THAT(capture->records(), ::testing::IsEmpty());
}

TEST_F(SchedulerControlTest, AnnouncesOneIntervalAheadThenRunsTheCycleAndAnnouncesAgain) {
    // The loop reads the clock somewhere between `before` and `after`, so the announced time must
    // lie between these two plus 60s. With readings of 12:00:00.000 and 12:00:00.030, anything
    // from 12:01:00.000 to 12:01:00.030 passes.
    const auto before = foundation::time::now();
    ASSERT_TRUE(start(1));
    EXPECT_TRUE(app.scheduler->has_value());
    ASSERT_TRUE(emitted->wait_for([](const auto& e) { return !e.empty(); }));
    const auto after = foundation::time::now();  // the loop announces once it runs
    // The second announcement follows the first cycle, so once it is here the four events compared
    // below are complete.
    ASSERT_TRUE(emitted->wait_for([](const auto& e) { return count_type(e, "NextBackupAt") >= 2; }));
    stop_scheduler_internal(app);
    EXPECT_FALSE(app.scheduler->has_value());

    const auto events = emitted->snapshot();
    // Not an exact count: with 20ms waits the loop may get into further cycles before the stop
    // takes effect. Only the first four events are compared.
    ASSERT_GE(events.size(), 4u);
    const auto types = types_of(events);
    EXPECT_THAT(std::vector<std::string>(types.begin(), types.begin() + 4),
                ::testing::ElementsAre("NextBackupAt", "BackupStarting", "BackupCompleted", "NextBackupAt"));
    const auto& first = std::get<sc::NextBackupAt>(events[0]).timestamp;
    EXPECT_TRUE(first.ends_with("+00:00")) << first;
    const auto announced = foundation::time::parse_rfc3339(first);
    ASSERT_TRUE(announced) << first;
    EXPECT_GE(*announced, before + 60s);
    EXPECT_LE(*announced, after + 60s);
    EXPECT_EQ(std::get<sc::BackupStarting>(events[1]).config_id, fx.config_id);
    // The next run counts from the end of the cycle.
    EXPECT_GE(*foundation::time::parse_rfc3339(std::get<sc::NextBackupAt>(events[3]).timestamp), *announced);
    {
        std::lock_guard lock(emitted->mutex);
        // One minute must reach the loop as 60 seconds on every pass, however many passes there
        // were.
        EXPECT_THAT(emitted->waits, ::testing::Each(60s));
    }
    EXPECT_EQ(capture->with_message("Auto-backup scheduler started (interval: 1 min)").size(), 1u);
}

TEST_F(SchedulerControlTest, SixtyMinutesWaitAnHourAndAStartStopsTheRunningSchedulerFirst) {
    emitted->real_wait = 3600s;  // the real wait: only a cancellation ends it
    ASSERT_TRUE(start(60));
    ASSERT_TRUE(emitted->wait_for([](const auto& e) { return count_type(e, "NextBackupAt") >= 1; }));
    // The announcement alone is not enough: the interval is recorded after it, and the second
    // start has to find the loop in its wait for the "cancelled during sleep" record to appear.
    ASSERT_TRUE(emitted->wait_for_waits(1));
    {
        std::lock_guard lock(emitted->mutex);
        EXPECT_THAT(emitted->waits, ::testing::ElementsAre(3600s));
    }
    // Drops the records of the first start, so that the order checked below is that of the second
    // start alone.
    capture->clear();
    ASSERT_TRUE(start(60));
    ASSERT_TRUE(emitted->wait_for([](const auto& e) { return count_type(e, "NextBackupAt") >= 2; }));

    // Wait for the new loop's own first record, which comes after the start has returned.
    EXPECT_THAT(messages(*capture, "shell::commands"),
                ::testing::ElementsAre("Auto-backup scheduler stopped",
                                       "Auto-backup scheduler started (interval: 60 min)"));
    const auto core = messages(*capture, "quillmere_core::applications::backup::scheduler");
    // At least two, because the new loop may already have added its own records under the same
    // target. The first two belong to the old loop, which ends before the new one begins.
    ASSERT_GE(core.size(), 2u);
    EXPECT_EQ(core[0], "Scheduler cancelled during sleep");
    EXPECT_EQ(core[1], "Auto-backup scheduler stopped");
    // The stop was complete before the new scheduler began.
    const auto all = capture->records();
    // Gives the index of the first matching record, or `all.size()` if there is none. A missing
    // "stopped" record would thus fail the comparison below, since no index is larger.
    const auto at = [&](std::string_view message, std::string_view target) {
        return std::find_if(
                   all.begin(), all.end(),
                   [&](const log::Record& r) { return r.message == message && r.target == target; }) -
               all.begin();
    };
    EXPECT_LT(at("Auto-backup scheduler stopped", "shell::commands"),
              at("Auto-backup scheduler started (interval: 60 min)", "shell::commands"));
    EXPECT_EQ(count_type(emitted->snapshot(), "BackupStarting"), 0u);  // no cycle within the hour
}

TEST_F(SchedulerControlTest, MissingKeysOrDeviceFailTheStartAndLeaveNoScheduler) {
    // A scheduler is running before the first failure, which shows that a start stops the old one
    // before it finds the keys missing. A refused interval, by contrast, leaves the old one
    // running.
    ASSERT_TRUE(start(15));
    app.derived_keys->clear();
    auto no_keys = start(15);
    ASSERT_FALSE(no_keys);
    EXPECT_EQ(no_keys.error(), error::CommandError::of(error::CommandError::Kind::Internal,
                                                       "Derived keys not available for scheduler."));
    EXPECT_FALSE(app.scheduler->has_value());  // the one that ran was stopped
    EXPECT_EQ(capture->with_message("Auto-backup scheduler stopped").size(),
              2u);  // the loop's and the stop's
    const auto skipped = capture->with_message("Command skipped (expected state)");
    ASSERT_EQ(skipped.size(), 1u);
    // A start without keys is an expected state and is logged at debug level, although the caller
    // still receives an error.
    EXPECT_EQ(skipped[0].level, log::Level::Debug);

    // Puts the keys back, so that the missing device id is the only reason left for the next start
    // to fail. The machine id is tested the same way after it.
    app.derived_keys->set(fx.keys);
    app.local_device_id->clear();
    auto no_device = start(15);
    ASSERT_FALSE(no_device);
    EXPECT_EQ(no_device.error().message(), "Device not registered for scheduler.");
    EXPECT_FALSE(app.scheduler->has_value());

    app.local_device_id->set(fx.device_id);
    // Replaces only the callback that does not hold `emitted`, so the use count still returns to
    // `baseline` at teardown.
    platform.machine_id = [] {
        return std::expected<std::string, std::string>(std::unexpected("cannot read /etc/machine-id"));
    };
    auto no_machine = start(15);
    ASSERT_FALSE(no_machine);
    EXPECT_EQ(no_machine.error().message(), "cannot read /etc/machine-id");
    EXPECT_FALSE(app.scheduler->has_value());
}

TEST_F(SchedulerControlTest, IntervalsOutsideTheBoundsAreRefusedAndLeaveTheRunningOne) {
    ASSERT_TRUE(start(15));
    // One below the lower bound, one above the upper bound, and the largest value, which would
    // wrap around if it were turned into seconds before the check.
    for (std::uint64_t minutes :
         {std::uint64_t{0}, std::uint64_t{525'601}, std::numeric_limits<std::uint64_t>::max()}) {
        auto refused = start(minutes);
        ASSERT_FALSE(refused) << minutes;
        EXPECT_EQ(refused.error().message(), "Auto-backup interval must be between 1 and 525600 minutes.");
    }
    EXPECT_TRUE(app.scheduler->has_value());
    // The upper bound itself is accepted: 525600 minutes are 365 days of 1440 minutes.
    EXPECT_TRUE(start(525'600));
}

TEST_F(SchedulerControlTest, OverlappingStartsLeaveOneScheduler) {
    emitted->real_wait = 3600s;
    std::vector<std::jthread> starters;
    // Holds each thread until all four have arrived, so that the starts really compete instead of
    // following one another.
    std::latch go(4);
    for (int i = 0; i < 4; ++i)
        starters.emplace_back([&] {
            go.arrive_and_wait();
            EXPECT_TRUE(start(30));
        });
    // Destroying the jthreads joins them, so all four starts have returned before the state is
    // examined.
    starters.clear();
    EXPECT_TRUE(app.scheduler->has_value());
    stop_scheduler_internal(app);
    // Every loop that was started has ended.
    EXPECT_EQ(capture->with_message("Auto-backup scheduler started").size(), 4u);
    // Leaves out the stop routine's own records of the same text. Four loops must have ended:
    // three stopped by a later start and the last by the explicit stop. Counting without a wait
    // relies on the stop returning only after the loop has ended.
    const auto core_stopped = [&] {
        std::size_t n = 0;
        for (const auto& r : capture->with_message("Auto-backup scheduler stopped"))
            if (r.target != "shell::commands") ++n;
        return n;
    };
    EXPECT_EQ(core_stopped(), 4u);
}

TEST_F(SchedulerControlTest, AFailedEmitIsLoggedAndTheLoopCarriesOn) {
    emitted->fail = true;
    ASSERT_TRUE(start(1));
    // The loop keeps announcing and running cycles although nobody receives them.
    while (true) {
        {
            std::lock_guard lock(emitted->mutex);
            // The first wait comes before the first cycle, so a third request means that two
            // cycles have finished. The waits are counted because failed emits leave no events to
            // wait for.
            if (emitted->waits.size() >= 3) break;
        }
        std::this_thread::sleep_for(1ms);
    }
    stop_scheduler_internal(app);
    // Forwarders may still be logging failed emits after the stop; the records are read once they
    // have let go of their platform copies.
    wait_for_tasks();
    const auto failed = capture->with_message("Failed to emit scheduler event: no window");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed[0].level, log::Level::Error);
    EXPECT_EQ(failed[0].target, "shell::commands");
    EXPECT_GE(capture->with_message("Scheduler: backup cycle finished").size(), 2u);
}

TEST_F(SchedulerControlTest, BackupNowNeedsKeysAndDeviceAndForwardsTheCycle) {
    // Each pass leaves out exactly one of the three values: 0 the data key, 1 the derived keys, 2
    // the device id. All three end in the same log message and start no cycle.
    for (int missing = 0; missing < 3; ++missing) {
        State partial(fx.env);
        if (missing != 0) partial.data_key->set(fx.data_key);
        if (missing != 1) partial.derived_keys->set(fx.keys);
        if (missing != 2) partial.local_device_id->set(fx.device_id);
        tray_backup_now(partial, platform);
    }
    EXPECT_EQ(capture->with_message("Tray: backup-now skipped — encryption not unlocked").size(), 3u);
    EXPECT_TRUE(capture->with_message("Scheduler: starting backup cycle").empty());

    tray_backup_now(app, platform);
    // Forwarding may lag behind the cycle, hence the wait. A tray run yields exactly these two
    // events, with no announcement of a next run.
    ASSERT_TRUE(emitted->wait_for([](const auto& e) { return e.size() >= 2; }));
    EXPECT_EQ(emitted->snapshot(), (std::vector<SchedulerEvent>{sc::BackupStarting{fx.config_id, "Documents"},
                                                                sc::BackupCompleted{fx.config_id}}));

    // Its failed emits are not logged.
    {
        std::lock_guard lock(emitted->mutex);
        emitted->progress.clear();
    }
    emitted->fail = true;
    capture->clear();
    tray_backup_now(app, platform);
    EXPECT_TRUE(capture->with_message("Failed to emit scheduler event: no window").empty());
    // Counted right after the call without waiting, which works because the tray routine returns
    // only when its cycle is over.
    EXPECT_EQ(capture->with_message("Scheduler: backup cycle finished").size(), 1u);
}

// A run started by the tray or the scheduler reaches the page as a run started there does: every result, in
// order, as "backup-progress", its first naming the configuration.
TEST_F(SchedulerControlTest, CycleRunsReportTheirProgressAsBackupProgress) {
    // Each payload is an object whose first key names the kind of result, for example
    // {"ConfigLoaded": {...}}.
    const auto variants = [](const std::vector<nlohmann::ordered_json>& payloads) {
        std::vector<std::string> out;
        for (const auto& p : payloads) out.push_back(p.begin().key());
        return out;
    };
    // Finds the first "CleanupCompleted", the last result of a run, or the end of the list while
    // the run is still going.
    const auto run_end = [](const std::vector<nlohmann::ordered_json>& p) {
        return std::ranges::find_if(p, [](const auto& r) { return r.contains("CleanupCompleted"); });
    };
    // Both ways of starting a cycle: the tray's "Backup Now", then the scheduler's loop; each has a new
    // file to back up.
    for (const bool scheduled : {false, true}) {
        SCOPED_TRACE(scheduled ? "scheduler" : "tray");
        const std::string text = scheduled ? "scheduled bytes" : "tray bytes";
        fx.write(scheduled ? "scheduled.txt" : "tray.txt",
                 std::vector<std::uint8_t>(text.begin(), text.end()));
        {
            // Results of the previous pass would satisfy the wait below at once, before the new
            // run had reported anything.
            std::lock_guard lock(emitted->mutex);
            emitted->progress.clear();
        }
        if (scheduled) {
            ASSERT_TRUE(start(1));
        } else {
            tray_backup_now(app, platform);
        }
        // Ignores the events passed in and looks at `progress` instead, which the mutex held
        // during the predicate permits.
        ASSERT_TRUE(emitted->wait_for(
            [&](const auto&) { return run_end(emitted->progress) != emitted->progress.end(); }));
        // Ends the loop in the scheduled pass; in the tray pass there is none and the call does
        // nothing.
        stop_scheduler_internal(app);
        // The first run only: the scheduler may have started its next cycle meanwhile.
        std::vector<nlohmann::ordered_json> progress;
        {
            std::lock_guard lock(emitted->mutex);
            const auto& all = emitted->progress;
            // The end of the range is exclusive, so one is added to keep "CleanupCompleted"
            // itself: found at index 7, it gives eight payloads. The wait above guarantees that it
            // is there.
            progress.assign(all.begin(), run_end(all) + 1);
        }
        const auto names = variants(progress);
        const std::string shown = nlohmann::ordered_json(progress).dump(1);
        // Six is the least a run with one new file reports: the four kinds named below and the two
        // closing ones. It also keeps `names.end() - 2` within the list.
        ASSERT_GE(names.size(), 6u) << shown;
        EXPECT_EQ(names.front(), "ConfigLoaded") << shown;
        EXPECT_EQ(progress.front()["ConfigLoaded"]["config_id"], fx.config_id.to_string());
        EXPECT_THAT(names, ::testing::IsSupersetOf({"FileStarted", "ChunkUploaded", "FileCompleted"}))
            << shown;
        EXPECT_THAT(std::vector<std::string>(names.end() - 2, names.end()),
                    ::testing::ElementsAre("Completed", "CleanupCompleted"));
        const auto started = std::ranges::find_if(progress, [&](const nlohmann::ordered_json& p) {
            return p.contains("FileStarted") && p["FileStarted"]["file_path"].get<std::string>().ends_with(
                                                    scheduled ? "scheduled.txt" : "tray.txt");
        });
        EXPECT_NE(started, progress.end()) << shown;
    }
}

// The loop on its own, with a cycle the test controls.
class SchedulerLoopTest : public ::testing::Test {
  protected:
    // The test's ends of a running loop. The loop watches the token of `cancel`, not the jthread's
    // own, so a test has to request the stop there before the thread is joined, by hand or by its
    // destructor.
    struct Loop {
        foundation::WatchSender<SchedulerConfig> config;
        std::stop_source cancel;
        std::jthread thread;
    };

    Loop run(SchedulerConfig initial, std::function<void()> cycle) {
        auto [tx, rx] = foundation::make_watch(initial);
        auto [events_tx, events_rx] = foundation::make_channel<SchedulerEvent>(32);
        // Kept in the fixture so that it outlives the thread: events still queued can be read
        // after the join, followed by an empty result once the loop has dropped its sender.
        receiver = std::make_unique<foundation::Receiver<SchedulerEvent>>(std::move(events_rx));
        std::stop_source cancel;
        LoopTiming timing;
        // Reads the member anew at each wait, so a test can change the length of the next wait
        // while the loop runs.
        timing.wait_span = [this](std::chrono::seconds) { return real_wait; };
        // Takes keys, environment and channel ends by value or by move, so the thread depends on
        // no local of this function. `mutable` is needed to move `rx` and `events` out of the
        // closure again.
        std::jthread thread([env = fx.env, keys = fx.keys, key = fx.data_key, device = fx.device_id,
                             rx = std::move(rx), events = std::move(events_tx), token = cancel.get_token(),
                             timing, cycle = std::move(cycle)]() mutable {
            run_scheduler_loop(env, key, keys, device, "machine-1", std::move(rx), std::move(events), token,
                               timing, [&](auto&&...) { cycle(); });
        });
        return {std::move(tx), std::move(cancel), std::move(thread)};
    }

    BackupFixture fx;
    // An hour by default, so the loop sits in its wait until it is cancelled; a test that wants
    // cycles lowers it before calling `run`.
    std::chrono::nanoseconds real_wait = 3600s;
    std::unique_ptr<foundation::Receiver<SchedulerEvent>> receiver;
    std::shared_ptr<log::CaptureSink> capture = log::install_capture();
};

TEST_F(SchedulerLoopTest, AStopDuringACycleTakesEffectAfterItAndOneMoreAnnouncement) {
    real_wait = 1ms;
    std::latch entered(1);
    std::mutex gate;
    // The gate is held before the loop starts, so the first cycle blocks at it. `once` lets later
    // cycles through and is touched by the loop's thread alone.
    std::unique_lock closed(gate);
    bool once = false;
    auto loop = run({60s, true}, [&] {
        if (!once) {
            once = true;
            entered.count_down();
            std::lock_guard wait_for_gate(gate);
        }
    });
    entered.wait();
    // Written while the loop is blocked in its cycle and before the gate opens; the handover of
    // the mutex makes the new value visible to the loop. Its next wait is therefore a long one
    // that only the cancellation ends.
    real_wait = 3600s;
    loop.cancel.request_stop();
    closed.unlock();  // the cycle ends only now
    loop.thread.join();

    EXPECT_EQ(receiver->recv()->type_name(), "NextBackupAt");
    EXPECT_EQ(receiver->recv()->type_name(), "NextBackupAt");  // announced after the cycle, then cancelled
    EXPECT_FALSE(receiver->recv());                            // the loop's end closed the channel
    EXPECT_EQ(capture->with_message("Scheduler cancelled during sleep").size(), 1u);
    EXPECT_EQ(capture->with_message("Auto-backup scheduler stopped").size(), 1u);
}

TEST_F(SchedulerLoopTest, DisabledWaitsForANewerConfigurationOrTheCancellation) {
    // A plain int is enough: the loop's thread would write it, and the test reads it only after
    // the join.
    int cycles = 0;
    auto loop = run({60s, false}, [&] { ++cycles; });
    // A newer configuration begins a pass: it is announced, and nothing runs before its interval.
    loop.config.send({120s, true});
    EXPECT_EQ(receiver->recv()->type_name(), "NextBackupAt");
    loop.config.send({60s, false});
    loop.cancel.request_stop();
    loop.thread.join();
    EXPECT_EQ(cycles, 0);
    // Two endings are possible. The loop may notice the cancellation while still in its wait, or
    // take the disabled configuration first and be cancelled there. Exactly one of the two is
    // logged.
    EXPECT_EQ(capture->with_message("Scheduler cancelled while disabled").size() +
                  capture->with_message("Scheduler cancelled during sleep").size(),
              1u);
    EXPECT_EQ(capture->with_message("Auto-backup scheduler started").size(), 1u);
}

TEST_F(SchedulerLoopTest, ARunDisabledAtTheEndOfTheWaitIsSkipped) {
    real_wait = 1ms;
    // Atomic, unlike the counter of the previous test, because it is polled while the loop is
    // still running.
    std::atomic<int> cycles = 0;
    auto loop = run({60s, true}, [&] { ++cycles; });
    while (cycles == 0) std::this_thread::yield();
    // With 1ms waits this may reach the loop during a wait or during a cycle; the expectation
    // below holds in both cases.
    loop.config.send({60s, false});
    loop.cancel.request_stop();
    loop.thread.join();
    EXPECT_EQ(capture->with_message("Auto-backup scheduler stopped").size(), 1u);
}

TEST_F(SchedulerLoopTest, WithoutTheConfigurationSenderItStillWaitsEachInterval) {
    auto loop = run({60s, true}, [] {});
    { auto gone = std::move(loop.config); }
    EXPECT_EQ(receiver->recv()->type_name(), "NextBackupAt");
    // It does not spin through passes: it sits in its one-hour wait until cancelled.
    std::this_thread::sleep_for(100ms);
    loop.cancel.request_stop();
    loop.thread.join();
    // Nothing follows the single announcement. Had the loop gone through passes during the 100ms,
    // further announcements would be queued here.
    EXPECT_FALSE(receiver->recv());
    EXPECT_EQ(capture->with_message("Scheduler cancelled during sleep").size(), 1u);
}

TEST(SchedulerNextRun, IntervalsPastADateAnnounceAnHour) {
    // The quarter second shows that the calculation keeps fractions of a second.
    const auto now = *foundation::time::parse_rfc3339("2025-03-01T14:30:00.250Z");
    EXPECT_EQ(
        foundation::time::format_rfc3339(next_run_time(now, 3600s), foundation::time::UtcSuffix::PlusZero),
        "2025-03-01T15:30:00.250+00:00");
    EXPECT_EQ(next_run_time(now, std::chrono::seconds(std::numeric_limits<std::int64_t>::max())), now + 1h);
    // About 12.6 billion seconds, which fit in 64 bits as seconds but not as nanoseconds (1.26e19
    // against a limit of 9.22e18). The LL keeps the product itself from overflowing a 32-bit int.
    EXPECT_EQ(next_run_time(now, std::chrono::seconds(400LL * 365 * 24 * 3600)), now + 1h);
}

}  // namespace
}  // namespace shell::scheduler
