// Backups under faults: a run that fails a file (a full disk, a refused call, a file that changes or
// is swapped for something that is not a file) leaves it unmarked and never cleaned up, and the next
// run backs it up, whether the service refuses or accepts a repeated version number. Every version the
// service then holds complete restores byte for byte.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "core/adapters/fixed_size_chunker.hpp"
#include "core/adapters/sqlite_local_index.hpp"
#include "core/applications/backup/backup_job.hpp"
#include "testing/backup_fixture.hpp"
#include "testing/fixtures.hpp"

namespace quillmere_core::applications::backup {
namespace {

namespace br = api_types::backup;
namespace stdfs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using quillmere_testing::BackupFixture;
using quillmere_testing::FakeServiceState;
using quillmere_testing::StorageOp;
using ::testing::HasSubstr;

constexpr std::size_t kMiB = 1024 * 1024;

std::vector<std::string> failed_paths(const std::vector<br::BackupResult>& results,
                                      std::vector<std::string>* reasons = nullptr) {
    std::vector<std::string> paths;
    for (const auto& r : results) {
        if (const auto* failed = std::get_if<br::FileFailed>(&r)) {
            paths.push_back(failed->file_path);
            if (reasons) reasons->push_back(failed->reason);
        }
    }
    return paths;
}

std::vector<std::string> completed_paths(const std::vector<br::BackupResult>& results) {
    std::vector<std::string> paths;
    for (const auto& r : results)
        if (const auto* done = std::get_if<br::FileCompleted>(&r)) paths.push_back(done->file_path);
    return paths;
}

// The versions of the file with this blind index: (number, newest status) in creation order.
std::vector<std::pair<std::uint32_t, std::string>> versions(const BackupFixture& fx,
                                                            const Bytes& blind_index) {
    return fx.service.with_state([&](const FakeServiceState& s) {
        std::vector<std::pair<std::uint32_t, std::string>> out;
        for (const auto& id : s.version_order) {
            const auto& v = s.versions.at(id);
            if (v.request.backup_config_id == fx.config_id && v.request.name_blind_index == blind_index)
                out.emplace_back(v.request.version, v.statuses.back());
        }
        return out;
    });
}

void replace_with(const stdfs::path& path, const std::function<void(const stdfs::path&)>& make) {
    stdfs::remove(path);
    make(path);
}

struct FaultCase {
    const char* name;
    // Arms the fault for the first run; the fixture's file is "f" (and "g" beside it).
    std::function<void(BackupFixture&, const stdfs::path& f, const stdfs::path& g)> arm;
    const char* reason;  // part of the failed file's reason
    // Whether "g" (not "f") is the file that fails; "g" is then no file any more after the first run.
    bool second_file_fails = false;
    // "f" as a sparse file larger than the chunker may read ahead, so that a change lands while it
    // reads; otherwise two chunks of noise.
    bool large = false;
};

const std::vector<FaultCase>& fault_cases() {
    static const std::vector<FaultCase> cases = {
        {"a full disk fails a chunk's write",
         [](BackupFixture& fx, const stdfs::path&, const stdfs::path&) {
             fx.storage.fail_call(StorageOp::Put, 2,
                                  AppError::from_io(std::error_code(ENOSPC, std::system_category())));
         },
         "No space left on device"},
        {"a chunk registration is refused",
         [](BackupFixture& fx, const stdfs::path&, const stdfs::path&) {
             fx.service.fail_call("chunk.create", 1, quillmere_testing::transport_failure("reset"));
         },
         "reset"},
        {"the version's completion is refused",
         [](BackupFixture& fx, const stdfs::path&, const stdfs::path&) {
             // The second status update of the file's version: "VerifiedOnRemoteStorage".
             fx.service.fail_call("remote_file_version.update_status", 2,
                                  quillmere_testing::transport_failure("status refused"));
         },
         "status refused"},
        {"the file grows while it is read",
         [](BackupFixture& fx, const stdfs::path& f, const stdfs::path&) {
             fx.storage.on_call(StorageOp::Exists, [f](std::size_t nth) {
                 if (nth != 1) return;
                 const int fd = ::open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                 ASSERT_GE(fd, 0);
                 ASSERT_EQ(::write(fd, "more", 4), 4);
                 ::close(fd);
             });
         },
         "file changed while it was being backed up", false, true},
        {"the file is swapped for a FIFO after the scan",
         [](BackupFixture& fx, const stdfs::path&, const stdfs::path& g) {
             fx.storage.on_call(StorageOp::Exists, [g](std::size_t nth) {
                 if (nth == 1)
                     replace_with(g, [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); });
             });
         },
         "Not a regular file", true},
        {"the file is swapped for a link to /dev/zero after the scan",
         [](BackupFixture& fx, const stdfs::path&, const stdfs::path& g) {
             fx.storage.on_call(StorageOp::Exists, [g](std::size_t nth) {
                 if (nth == 1)
                     replace_with(g, [](const stdfs::path& p) { stdfs::create_symlink("/dev/zero", p); });
             });
         },
         "Not a regular file", true},
    };
    return cases;
}

class BackupFaults : public ::testing::TestWithParam<bool> {
  protected:
    bool refusing() const { return GetParam(); }
};

// One fault per case, then a clean run: the failed file is retried and ends up backed up, marked and
// restorable, and the clean-up (which would delete every backed-up file at once) never takes a file
// whose backup failed.
TEST_P(BackupFaults, AFailedFileIsKeptAndBackedUpByTheNextRun) {
    for (const auto& c : fault_cases()) {
        SCOPED_TRACE(c.name);
        BackupFixture fx;
        fx.env.backup_parallelism = 1;  // the faults are armed by call count
        fx.service.with_state([&](FakeServiceState& s) { return s.refuse_repeated_versions = refusing(); });
        fx.config_id = fx.add_config(fx.source.string(),
                                     api_types::backup_config::CleanupType::days_after_last_backup(0));
        const stdfs::path f = fx.source / "f";
        if (c.large) {
            const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
            ASSERT_EQ(::ftruncate(fd, 40 * kMiB), 0);
            ::close(fd);
        } else {
            fx.write("f", quillmere_testing::noise_bytes(2 * kMiB + 100, 4));
        }
        const stdfs::path g = fx.write("g", quillmere_testing::noise_bytes(3000, 9));
        const stdfs::path failing = c.second_file_fails ? g : f;

        c.arm(fx, f, g);
        const auto first = fx.run();
        std::vector<std::string> reasons;
        ASSERT_EQ(failed_paths(first, &reasons), std::vector<std::string>{failing.string()});
        EXPECT_THAT(reasons[0], HasSubstr(c.reason));
        ASSERT_EQ(quillmere_testing::result_name(first.back()), "CleanupCompleted");
        auto entry = fx.index->get_by_path(fx.config_id, failing.string()).value();
        ASSERT_TRUE(entry);
        EXPECT_FALSE(entry->last_backed_up_version);  // not marked
        EXPECT_FALSE(entry->synced_at);
        // The clean-up took only what was backed up.
        EXPECT_EQ(stdfs::exists(c.second_file_fails ? f : g), false);
        EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(failing)));

        fx.storage.on_call(StorageOp::Exists, {});
        if (c.second_file_fails) {
            // What replaced it is no file: the next scan drops it and nothing is left to retry.
            const auto second = fx.run();
            EXPECT_TRUE(failed_paths(second).empty());
            EXPECT_FALSE(fx.index->get_by_path(fx.config_id, g.string()).value());
            continue;
        }
        const Bytes content = quillmere_testing::read_file(f);
        const auto second = fx.run();
        EXPECT_TRUE(failed_paths(second).empty());
        EXPECT_EQ(completed_paths(second), std::vector<std::string>{f.string()});

        // The version that holds the file now. A completion the service refused left a version it
        // holds as "UploadCompleted" with this very content: a refusing service's number for it is
        // taken as this backup, without a second upload.
        entry = fx.index->get_by_path(fx.config_id, f.string()).value();
        const auto held = versions(fx, entry->blind_index);
        const bool recorded_in_place =
            refusing() && std::string(c.name) == "the version's completion is refused";
        const std::uint32_t expected_version = refusing() && !recorded_in_place ? 2 : 1;
        ASSERT_EQ(held.size(), recorded_in_place ? 1u : 2u);  // the first attempt, and a second one
        ASSERT_TRUE(entry && entry->last_backed_up_version);
        EXPECT_EQ(*entry->last_backed_up_version, static_cast<std::int32_t>(expected_version));
        EXPECT_EQ(held.back().first, expected_version);
        EXPECT_THAT(held.back().second, ::testing::AnyOf("VerifiedOnRemoteStorage", "UploadCompleted"));

        // The clean-up of the second run deleted it, now that it is backed up; the stored version comes
        // back byte for byte.
        EXPECT_FALSE(stdfs::exists(f));
        auto selections = fx.latest_versions();
        ASSERT_EQ(selections.size(), 2u);
        quillmere_testing::TempDir into;
        const auto restored = fx.restore(selections, api_types::restore_job::CustomPath{into.path().string()},
                                         api_types::restore_job::OverwriteBehavior::Overwrite);
        ASSERT_TRUE(std::holds_alternative<api_types::restore::Completed>(restored.back()));
        EXPECT_TRUE(quillmere_testing::read_file(into / "f") == content);
    }
}

// A version that the service holds complete but the local index never learnt of (the index was lost,
// or the process died between the two): a refusing service makes the run look the version up; its
// content is the file's, so it is recorded under its number and nothing is uploaded again.
TEST_P(BackupFaults, AVersionCompleteAtTheServiceButUnknownLocallyIsRecordedNotUploadedAgain) {
    BackupFixture fx;
    fx.service.with_state([&](FakeServiceState& s) { return s.refuse_repeated_versions = refusing(); });
    const auto f = fx.write("f", quillmere_testing::noise_bytes(2 * kMiB + 5, 1));
    ASSERT_TRUE(failed_paths(fx.run()).empty());
    const std::size_t puts = fx.storage.calls(StorageOp::Put);
    const std::size_t registrations = fx.service.snapshot().call_counts["chunk.create"];

    fx.index = std::make_shared<adapters::SqliteLocalIndex>(
        adapters::SqliteLocalIndex::open(fx.tmp / "state/fresh_index.db").value());
    fx.env.local_index = fx.index;
    const auto again = fx.run();
    EXPECT_TRUE(failed_paths(again).empty());
    EXPECT_EQ(completed_paths(again), std::vector<std::string>{f.string()});
    auto entry = fx.index->get_by_path(fx.config_id, f.string()).value();
    ASSERT_TRUE(entry && entry->last_backed_up_version);
    EXPECT_EQ(*entry->last_backed_up_version, 1);
    EXPECT_EQ(fx.storage.calls(StorageOp::Put), puts);  // nothing written anew either way
    const auto held = versions(fx, entry->blind_index);
    if (refusing()) {
        EXPECT_EQ(held.size(), 1u);
        EXPECT_EQ(fx.service.snapshot().call_counts["chunk.create"], registrations);
    } else {
        EXPECT_EQ(held.size(), 2u);  // a service that takes the number twice simply gets it twice
    }

    // Content that differs from the complete version gets the next number from a refusing service.
    fx.index = std::make_shared<adapters::SqliteLocalIndex>(
        adapters::SqliteLocalIndex::open(fx.tmp / "state/third_index.db").value());
    fx.env.local_index = fx.index;
    quillmere_testing::write_file(f, quillmere_testing::noise_bytes(2 * kMiB + 5, 2));
    EXPECT_TRUE(failed_paths(fx.run()).empty());
    entry = fx.index->get_by_path(fx.config_id, f.string()).value();
    ASSERT_TRUE(entry && entry->last_backed_up_version);
    EXPECT_EQ(*entry->last_backed_up_version, refusing() ? 2 : 1);
}

// A run that retries many failed files whose numbers the service refuses reads the configuration's
// listing and its bin once, not once a file, and still gives each file the next free number.
TEST(BackupRetries, FilesWhoseNumbersAreRefusedAreAnsweredFromOneListing) {
    BackupFixture fx;
    fx.service.with_state([](FakeServiceState& s) { return s.refuse_repeated_versions = true; });
    std::vector<stdfs::path> files;
    for (int i = 0; i < 8; ++i)
        files.push_back(fx.write("f" + std::to_string(i), quillmere_testing::noise_bytes(1000 + i, i + 1)));
    fx.env.backup_parallelism = 1;  // the faults are armed by call count
    for (std::size_t nth : {1, 3, 4, 7})
        fx.service.fail_call("chunk.create", nth, quillmere_testing::transport_failure("reset"));
    ASSERT_EQ(failed_paths(fx.run()).size(), 4u);

    fx.env.backup_parallelism = 4;  // the retried files look their versions up at once
    const auto before = fx.service.snapshot().call_counts;
    const auto again = fx.run();
    EXPECT_TRUE(failed_paths(again).empty());
    EXPECT_EQ(completed_paths(again).size(), 4u);
    auto after = fx.service.snapshot().call_counts;
    for (const char* op :
         {"remote_file_version.list_backed_up_files", "remote_file_version.list_bin_versions"}) {
        SCOPED_TRACE(op);
        const auto was = before.contains(op) ? before.at(op) : 0;
        EXPECT_EQ(after[op] - was, 1u);
    }
    for (const auto& f : files) {
        SCOPED_TRACE(f.string());
        const auto entry = fx.index->get_by_path(fx.config_id, f.string()).value();
        ASSERT_TRUE(entry && entry->last_backed_up_version);
        const auto held = versions(fx, entry->blind_index);
        // A retried file's first attempt kept number 1; its backup took the next.
        EXPECT_EQ(static_cast<std::uint32_t>(*entry->last_backed_up_version), held.size());
        EXPECT_EQ(held.back().second, "VerifiedOnRemoteStorage");
    }
}

// A reading of the listing answers refused files only while it serves: a version that went to the bin
// after the reading is not taken for the file's backup once the reading has aged.
TEST(BackupRetries, ARefusedFileIsAnsweredFromAReadingOnlyWhileItServes) {
    BackupFixture fx;
    const auto f = fx.write("f", quillmere_testing::noise_bytes(1000, 1));
    ASSERT_TRUE(failed_paths(fx.run()).empty());
    const auto entry = fx.index->get_by_path(fx.config_id, f.string()).value();
    ASSERT_TRUE(entry);
    const Bytes blind = entry->blind_index;
    RefusedVersionLookup serving;
    RefusedVersionLookup aged(std::chrono::steady_clock::duration::zero());
    for (auto* lookup : {&serving, &aged})
        ASSERT_TRUE(lookup->find(fx.env, fx.config_id, blind).value().newest_live);

    fx.service.with_state([&](FakeServiceState& s) {
        for (auto& [id, version] : s.versions)
            if (version.request.name_blind_index == blind) version.statuses.emplace_back("MovedToBin");
        return 0;
    });
    EXPECT_TRUE(serving.find(fx.env, fx.config_id, blind).value().newest_live);
    const auto known = aged.find(fx.env, fx.config_id, blind).value();
    EXPECT_FALSE(known.newest_live);
    EXPECT_EQ(known.highest, 1u);
}

INSTANTIATE_TEST_SUITE_P(Service, BackupFaults, ::testing::Values(true, false), [](const auto& info) {
    return info.param ? "RefusingRepeatedNumbers" : "Accepting";
});

}  // namespace
}  // namespace quillmere_core::applications::backup
