// Restores whose service calls fail, and a restore whose listener went away: what the job records, what
// the interface is told and what is logged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/applications/restore/restore_run.hpp"
#include "foundation/log/log.hpp"
#include "testing/backup_fixture.hpp"
#include "testing/fixtures.hpp"

namespace quillmere_core::applications::restore {
namespace {

namespace rr = api_types::restore;
namespace rj = api_types::restore_job;
using quillmere_testing::BackupFixture;
using quillmere_testing::FakeServiceState;
using quillmere_testing::transport_failure;
using Bytes = std::vector<std::uint8_t>;

// Turns a result into JSON text, so that a failed assertion prints which result arrived and what
// it carried.
std::string name_of(const rr::RestoreResult& r) {
    return foundation::json::to_json_text(r);
}

// GoogleTest builds a new fixture object for each test, so the one-file backup, the target
// directory and any faults set up with fail_call start afresh every time.
class RestoreServiceFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        // Installed before the backup runs, so the capture spans the backup as well as the
        // restore. The tests therefore count particular messages, not the total.
        capture_ = foundation::log::install_capture();
        fx_.write("a.txt", Bytes{'a', 'b', 'c'});
        fx_.run();
        selections_ = fx_.latest_versions();
        // One file backed up once must give one selection. The later checks for exactly one job
        // and one restored file rest on this, and a fatal failure here keeps the test body from
        // running.
        ASSERT_EQ(selections_.size(), 1u);
    }

    // Returns the run's results in the order they came. Tests rely on that order when they index
    // from the front or take back() as the final outcome.
    std::vector<rr::RestoreResult> restore() {
        return fx_.restore(selections_, rj::CustomPath{into_.path().string()},
                           rj::OverwriteBehavior::Overwrite);
    }

    // Copies the jobs out inside with_state, so callers can inspect them after the callback has
    // ended. Each call takes a new snapshot, which is what lets a polling loop see a completion
    // appear.
    std::vector<FakeServiceState::RestoreJob> jobs() const {
        return fx_.service.with_state([](const FakeServiceState& s) {
            std::vector<FakeServiceState::RestoreJob> out;
            for (const auto& [id, job] : s.restore_jobs) out.push_back(job);
            return out;
        });
    }

    // Gives a count instead of a yes or no, so a test can also catch a message logged twice.
    std::size_t logged(std::string_view message) const { return capture_->with_message(message).size(); }

    BackupFixture fx_;
    quillmere_testing::TempDir into_;
    std::vector<RestoreFileSelection> selections_;
    std::shared_ptr<foundation::log::CaptureSink> capture_;
};

TEST_F(RestoreServiceFaults, AJobThatCannotBeCreatedEndsTheRunBeforeAnythingIsWritten) {
    fx_.service.fail_call("restore_job.create_job", 1, transport_failure("connection reset"));
    const auto results = restore();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<rr::ConfigLoaded>(results[0]));
    const auto* failed = std::get_if<rr::Failed>(&results[1]);
    ASSERT_NE(failed, nullptr);
    EXPECT_THAT(failed->reason, ::testing::StartsWith("Network error: "));
    // The failure belongs to the whole run, so no file is named.
    EXPECT_FALSE(failed->file_path);
    EXPECT_TRUE(jobs().empty());
    EXPECT_TRUE(quillmere_testing::read_tree(into_.path()).empty());
    EXPECT_EQ(logged("Restore failed"), 1u);
}

TEST_F(RestoreServiceFaults, AJobFileThatCannotBeCompletedStillLeavesTheFileRestored) {
    fx_.service.fail_call("restore_job.complete_job_file", 1, transport_failure("connection reset"));
    const auto results = restore();
    // Calling back() on an empty vector is undefined, so this check has to be fatal.
    ASSERT_FALSE(results.empty());
    EXPECT_TRUE(std::holds_alternative<rr::Completed>(results.back())) << name_of(results.back());
    EXPECT_EQ(quillmere_testing::read_tree(into_.path()).size(), 1u);
    EXPECT_EQ(logged("Failed to mark restore job file as completed"), 1u);
    ASSERT_EQ(jobs().size(), 1u);
    // The fault hits only the job file's completion: the job itself is still completed, and the
    // missed call shows up only in the log.
    ASSERT_TRUE(jobs()[0].completion);
    EXPECT_EQ(jobs()[0].completion->status, "completed");
}

TEST_F(RestoreServiceFaults, WhenMarkingTheJobFailedFailsTheInterfaceStillGetsTheRunsError) {
    // Two faults in sequence: the first makes the run fail, the second hits the attempt to record
    // that failure. Their texts differ so the assertions can tell which one reached the interface.
    fx_.service.fail_call("restore_job.create_job_file", 1, transport_failure("job file refused"));
    fx_.service.fail_call("restore_job.complete_job", 1, transport_failure("marking refused"));
    const auto results = restore();
    ASSERT_FALSE(results.empty());
    const auto* failed = std::get_if<rr::Failed>(&results.back());
    ASSERT_NE(failed, nullptr) << name_of(results.back());
    EXPECT_THAT(failed->reason, ::testing::HasSubstr("job file refused"));
    EXPECT_THAT(failed->reason, ::testing::Not(::testing::HasSubstr("marking refused")));
    EXPECT_EQ(logged("Failed to mark restore job as failed"), 1u);
    ASSERT_EQ(jobs().size(), 1u);
    EXPECT_FALSE(jobs()[0].completion);  // stays as the service has it
}

TEST_F(RestoreServiceFaults, ARestoreWhoseListenerWentAwayRunsToItsEnd) {
    RestoreRunOptions options;
    // The lambda keeps its own copy of the fixture's storage handle and ignores its arguments, so
    // the restore reads from the storage the backup wrote to.
    options.make_storage = [store = fx_.storage](const auto&, const auto&, bool) {
        return Result<ports::BoxedStoragePort>(store.boxed());
    };
    {
        auto receiver =
            start_restore(fx_.restore_env.clone_env(), fx_.data_key.bytes(), fx_.config_id, selections_,
                          rj::CustomPath{into_.path().string()}, rj::OverwriteBehavior::Overwrite, options);
    }  // the interface is gone before the first result
    // Wait for the job's completion, which the run makes last.
    for (int i = 0; i < 2000 && (jobs().empty() || !jobs()[0].completion); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(jobs().size(), 1u);
    ASSERT_TRUE(jobs()[0].completion);
    EXPECT_EQ(jobs()[0].completion->status, "completed");
    EXPECT_EQ(quillmere_testing::read_tree(into_.path()).size(), 1u);

    // A run that fails with nobody listening says so in the log.
    fx_.service.fail_call("restore_job.create_job", 2, transport_failure("connection reset"));
    const std::string message =
        "Restore result channel closed \u2014 UI may not receive failure notification";
    // The service is held until the interface is gone, so that the run fails after it: a failure sent
    // before would be queued (and dropped with the receiver), not refused.
    fx_.service.with_state([&](const FakeServiceState&) {
        // The receiver is local to the callback, so it is destroyed before with_state returns and
        // lets the service go.
        auto receiver =
            start_restore(fx_.restore_env.clone_env(), fx_.data_key.bytes(), fx_.config_id, selections_,
                          rj::CustomPath{into_.path().string()}, rj::OverwriteBehavior::Overwrite, options);
    });
    // This run creates no job and has no listener, so the log entry is the only sign of its end to
    // poll for.
    for (int i = 0; i < 2000 && logged(message) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(logged(message), 1u);
    // Still the single job of the first run: the refused create_job added none.
    EXPECT_EQ(jobs().size(), 1u);
}

}  // namespace
}  // namespace quillmere_core::applications::restore
