#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/applications/backup/backup_job.hpp"
#include "testing/backup_fixture.hpp"

// The service calls of different files of one run in flight at once, within the run's bound, while the
// results keep their candidate order and a stop leaves nothing pending.
namespace quillmere_core::applications::backup {
namespace {

namespace br = api_types::backup;
using quillmere_testing::all_of;
using quillmere_testing::BackupFixture;
using quillmere_testing::FakeServiceState;
using quillmere_testing::noise_bytes;

constexpr std::size_t kBound = 8;

// Small files named so that their candidate order is their name order.
std::vector<std::string> write_small_files(BackupFixture& fx, int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d", i);
        paths.push_back(fx.write(name, noise_bytes(1000, static_cast<std::uint32_t>(i) + 1)).string());
    }
    return paths;
}

template <class R>
std::vector<std::string> paths_of(const std::vector<br::BackupResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : all_of<R>(results)) out.push_back(r.file_path);
    return out;
}

// Against a far service, the job-file records asked for ahead and the versions started on the file
// threads each meet `kBound` of their kind in flight at once; the versions and job files completed when
// a batch is settled stay within the bound too (how many files a batch holds is the run's own affair,
// so they are counted, not met). Those that meet go on in no set order, yet every file's results come
// in candidate order and each file ends complete at the service.
TEST(BackupCallsInFlight, CallsOfDifferentFilesOverlapUpToTheBoundAndResultsKeepCandidateOrder) {
    BackupFixture fx;
    fx.env.service_calls_in_flight = kBound;
    // Far, whatever the machine: a run sizes its calls by how long they take.
    fx.service.set_call_latency(std::chrono::microseconds(2 * kSlowServiceCall));
    const auto paths = write_small_files(fx, 40);
    const std::vector<std::string> met = {"backup_job.create_job_file", "remote_file_version.create"};
    const std::vector<std::string> counted = {"remote_file_version.update_status",
                                              "backup_job.complete_job_file"};
    for (const auto& op : met) fx.service.meet_calls(op, kBound);
    for (const auto& op : counted) fx.service.meet_calls(op, 1);

    const auto results = fx.run();
    ASSERT_TRUE(std::holds_alternative<br::CleanupCompleted>(results.back()));
    EXPECT_EQ(std::get<br::Completed>(results[results.size() - 2]).total_files, paths.size());
    for (const auto& op : met) {
        SCOPED_TRACE(op);
        EXPECT_GE(fx.service.most_calls_at_once(op), kBound);
    }
    for (const auto& op : counted) {
        SCOPED_TRACE(op);
        EXPECT_LE(fx.service.most_calls_at_once(op), kBound);
    }
    EXPECT_EQ(fx.service.most_calls_at_once("backup_job.create_job_file"), kBound);  // never more ahead
    EXPECT_EQ(paths_of<br::FileStarted>(results), paths);
    EXPECT_EQ(paths_of<br::FileCompleted>(results), paths);
    // Each file's results sit together: started, its chunk, completed.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        const std::size_t at = 3 + 3 * i;
        EXPECT_EQ(std::get<br::FileStarted>(results.at(at)).file_path, paths[i]);
        EXPECT_EQ(std::get<br::ChunkUploaded>(results.at(at + 1)).file_path, paths[i]);
        EXPECT_EQ(std::get<br::FileCompleted>(results.at(at + 2)).file_path, paths[i]);
    }
    const FakeServiceState s = fx.service.snapshot();
    ASSERT_EQ(s.versions.size(), paths.size());
    for (const auto& [id, version] : s.versions)
        EXPECT_THAT(version.statuses,
                    ::testing::ElementsAre("Uploading", "UploadCompleted", "VerifiedOnRemoteStorage"));
    ASSERT_EQ(s.job_files.size(), paths.size());
    for (const auto& [id, file] : s.job_files) {
        ASSERT_TRUE(file.completion);
        EXPECT_EQ(file.completion->status, "completed");
    }
}

// A record refused midway: the files before it are backed up and settled, none after it is begun, and
// the records already made for later files are completed as failed with the stop's reason.
TEST(BackupCallsInFlight, ARecordRefusedMidwayStopsTheRunWithNoRecordLeftPending) {
    BackupFixture fx;
    fx.env.service_calls_in_flight = kBound;
    const auto paths = write_small_files(fx, 24);
    // The fifth file's record, known by its size: the records of a first round arrive in any order, so
    // a count could pick the round's last file, with no later record made. The files after it in the
    // round are asked for before any answer, so their records are made.
    fx.write("f004", noise_bytes(1001, 5));
    fx.service.fail_job_file_of_size(1001, quillmere_testing::transport_failure("refused"));

    const auto results = fx.run();
    ASSERT_TRUE(std::holds_alternative<br::Failed>(results.back()));
    const std::string reason = std::get<br::Failed>(results.back()).reason;
    EXPECT_THAT(reason, ::testing::HasSubstr("refused"));
    const auto started = paths_of<br::FileStarted>(results);
    const auto completed = paths_of<br::FileCompleted>(results);
    ASSERT_FALSE(started.empty());
    ASSERT_EQ(completed.size() + 1, started.size());
    // The stopping file is the last begun; every file before it completed, in candidate order.
    EXPECT_EQ(started, std::vector<std::string>(paths.begin(), paths.begin() + 5));
    EXPECT_EQ(completed, std::vector<std::string>(started.begin(), started.end() - 1));
    EXPECT_TRUE(std::holds_alternative<br::FileStarted>(results[results.size() - 2]));

    const FakeServiceState s = fx.service.snapshot();
    EXPECT_EQ(s.versions.size(), completed.size());  // no file after the stop was begun
    std::size_t made_later = 0;
    for (const auto& [id, file] : s.job_files) {
        ASSERT_TRUE(file.completion) << "a record left pending";
        if (file.completion->status == "completed") continue;
        EXPECT_EQ(file.completion->status, "failed");
        EXPECT_EQ(file.completion->error_message, reason);
        ++made_later;
    }
    EXPECT_EQ(s.job_files.size(), completed.size() + made_later);
    EXPECT_GE(made_later, 1u);
    EXPECT_EQ(s.job_completions.at(s.jobs[0]).status, "failed");
}

}  // namespace
}  // namespace quillmere_core::applications::backup
