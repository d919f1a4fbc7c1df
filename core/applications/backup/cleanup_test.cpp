/*
 * Runs the local clean-up against real files, a local index and a service whose calls are
 * recorded. Most tests write files with matching index entries, call clean, and then check the
 * returned counts, what is left on disk and what the service was told. A file must exist before
 * its entry is made, because the entry takes its size and modification time from the disk;
 * changing the file afterwards is how a test makes the two disagree. Two tests go without the
 * fixture class: one calls delete_backed_up_file directly, the other lets a whole backup job reach
 * its clean-up.
 */
#include "core/applications/backup/cleanup.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/domain/metadata_crypto.hpp"
#include "testing/backup_fixture.hpp"

namespace quillmere_core::applications::backup {
namespace {

namespace bc = api_types::backup_config;
namespace stdfs = std::filesystem;
using quillmere_testing::BackupFixture;
using quillmere_testing::noise_bytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Counts = std::pair<std::uint64_t, std::uint64_t>;
using Days = std::chrono::duration<std::int64_t, std::ratio<86400>>;

// Keeps the nanoseconds, because the clean-up compares times for equality and a value cut to whole
// seconds would make an untouched file look changed. lstat does not follow a link, so a link would
// give its own time rather than its target's.
foundation::time::Timestamp mtime_of(const stdfs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return foundation::time::Timestamp(std::chrono::seconds(st.st_mtim.tv_sec) +
                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

class CleanupTest : public ::testing::Test {
  protected:
    // A file on disk and its index entry as a backup left it, `age` ago.
    stdfs::path backed_up(const std::string& name, std::optional<foundation::time::Timestamp::duration> age,
                          std::size_t size = 100) {
        const auto path = fx.write(name, noise_bytes(size, static_cast<std::uint32_t>(name.size())));
        entry_for(path, age);
        return path;
    }
    // Needs the file on disk already. Without an age, synced_at is left as the entry starts out,
    // which stands for a file that was not backed up yet. A failed ASSERT leaves only this helper,
    // so the calling test would go on without the entry.
    void entry_for(const stdfs::path& path, std::optional<foundation::time::Timestamp::duration> age) {
        model::LocalIndexEntry entry;
        entry.backup_config_id = fx.config_id;
        entry.path = path.string();
        entry.size = static_cast<std::int64_t>(stdfs::file_size(path));
        entry.mtime = mtime_of(path);
        entry.last_backed_up_version = 1;
        if (age) entry.synced_at = foundation::time::now() - *age;
        ASSERT_TRUE(fx.index->upsert_file(entry));
    }
    // The clean-up takes its own current time a little after the entries took theirs, so ages are
    // chosen well clear of the threshold.
    std::pair<std::uint64_t, std::uint64_t> clean(bc::CleanupType type) {
        return run_local_cleanup(fx.env, fx.keys, fx.config_id, job_id, type, fx.source.string());
    }

    BackupFixture fx;
    foundation::Uuid job_id = foundation::Uuid::new_v4();
};

// Without a number of days run_local_cleanup returns before it reaches the index or the service,
// so even an entry 400 days old stays.
TEST_F(CleanupTest, NoCleanupTouchesNothing) {
    const auto path = backed_up("old", Days(400));
    EXPECT_EQ(clean(bc::NoCleanup{}), (Counts{0, 0}));
    EXPECT_TRUE(stdfs::exists(path));
    EXPECT_THAT(fx.service.calls(), IsEmpty());
}

// With a threshold of 30 days, 31 is past it and 29 is not, and the file without a sync time has
// no age to compare. Only the old file has 300 bytes, so the freed total also tells which one
// went.
TEST_F(CleanupTest, DeletesFilesPastTheThresholdAndRecordsTheirSealedPaths) {
    const auto old_file = backed_up("old", Days(31), 300);
    const auto recent = backed_up("recent", Days(29));
    const auto never = backed_up("never", std::nullopt);

    EXPECT_EQ(clean(bc::CleanupType::days_after_last_backup(30)), (Counts{1, 300}));
    EXPECT_FALSE(stdfs::exists(old_file));
    EXPECT_TRUE(stdfs::exists(recent));
    EXPECT_TRUE(stdfs::exists(never));

    const auto logs = fx.service.snapshot().cleanup_logs;
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].job_id, job_id);
    ASSERT_EQ(logs[0].files.size(), 1u);
    const auto& record = logs[0].files[0];
    EXPECT_EQ(record.size, 300);
    // Sealing is randomised by a nonce, so the record is checked by opening it. The sealed text is
    // the absolute path, as the index entry holds it, not the path below the source folder.
    auto opened = domain::metadata_crypto::decrypt_file_path({record.encrypted_name, record.name_nonce, {}},
                                                             fx.keys.metadata_key.bytes());
    EXPECT_EQ(opened.value(), old_file.string());
    // The blind index uses a different key from the sealed name and covers the raw bytes of the
    // same absolute path. The span points into old_file itself; the temporary string only supplies
    // the length.
    const auto blind = domain::metadata_crypto::compute_blind_index(
        std::span(reinterpret_cast<const std::uint8_t*>(old_file.c_str()), old_file.string().size()),
        fx.keys.index_key.bytes());
    EXPECT_EQ(record.blind_index, std::vector<std::uint8_t>(blind.begin(), blind.end()));
    // The index keeps the entries; the next scan drops them.
    EXPECT_TRUE(fx.index->get_by_path(fx.config_id, old_file.string()).value());
}

// With zero days the cut-off is the present moment, so one second of age is enough. Two files of
// the default 100 bytes make 200.
TEST_F(CleanupTest, ZeroDaysDeletesEveryBackedUpFile) {
    const auto a = backed_up("a", std::chrono::seconds(1));
    const auto b = backed_up("sub/b", Days(3));
    EXPECT_EQ(clean(bc::CleanupType::days_after_last_backup(0)), (Counts{2, 200}));
    EXPECT_FALSE(stdfs::exists(a));
    EXPECT_FALSE(stdfs::exists(b));
}

// The 70 bytes can only come from the index entry, since the file is gone. The file count is the
// number of records, here zero, and without records no call is made to the service.
TEST_F(CleanupTest, AlreadyAbsentFilesCountAsFreedWithoutARecord) {
    const auto gone = backed_up("gone", Days(5), 70);
    stdfs::remove(gone);
    EXPECT_EQ(clean(bc::CleanupType::days_after_last_backup(1)), (Counts{0, 70}));
    EXPECT_THAT(fx.service.calls(), IsEmpty());
}

// Only the file that was backed up is deleted: not a file changed since, not anything reached through a
// link, not anything outside the source folder.
TEST_F(CleanupTest, KeepsFilesThatAreNotTheBackedUpFileOrNotSafelyInsideTheSource) {
    // The entry says 100 bytes and the file now has 101.
    const auto grown = backed_up("grown", Days(5));
    quillmere_testing::write_file(grown, noise_bytes(101, 1));
    // The size still agrees here, so the modification time, three seconds later, is the only
    // difference that can save the file.
    const auto touched = backed_up("touched", Days(5));
    stdfs::last_write_time(touched, stdfs::last_write_time(touched) + std::chrono::seconds(3));

    const auto outside_dir = fx.tmp / "outside";
    stdfs::create_directories(outside_dir);
    const auto target = outside_dir / "precious";
    quillmere_testing::write_file(target, noise_bytes(100, 2));
    // A link where a backed-up file was: the entry matches the target's size and time.
    const auto link = fx.source / "link";
    // Following this link would find a regular file of 100 bytes with the expected time, so the
    // link itself has to be what stops the deletion.
    stdfs::create_symlink(target, link);
    model::LocalIndexEntry entry;
    entry.backup_config_id = fx.config_id;
    entry.path = link.string();
    entry.size = 100;
    entry.mtime = mtime_of(target);
    entry.last_backed_up_version = 1;
    entry.synced_at = foundation::time::now() - Days(5);
    ASSERT_TRUE(fx.index->upsert_file(entry));
    // A folder inside the source that is a link to the outside folder.
    stdfs::create_directory_symlink(outside_dir, fx.source / "linked_dir");
    // The same entry object is reused with a new path, so size, time and age go on matching the
    // outside file. Here the last component is a regular file and only the folder above it is a
    // link.
    entry.path = (fx.source / "linked_dir" / "precious").string();
    ASSERT_TRUE(fx.index->upsert_file(entry));
    // Entries naming paths outside the source folder, directly or by "..".
    entry.path = target.string();
    ASSERT_TRUE(fx.index->upsert_file(entry));
    // This path begins with the source folder's text, so a plain prefix comparison would accept
    // it.
    entry.path = (fx.source / ".." / "outside" / "precious").string();
    ASSERT_TRUE(fx.index->upsert_file(entry));

    // Kept files add nothing to either number, unlike absent ones, whose bytes still count as
    // freed.
    EXPECT_EQ(clean(bc::CleanupType::days_after_last_backup(1)), (Counts{0, 0}));
    EXPECT_TRUE(stdfs::exists(grown));
    EXPECT_TRUE(stdfs::exists(touched));
    EXPECT_TRUE(stdfs::is_symlink(link));
    EXPECT_TRUE(stdfs::exists(target));
    EXPECT_THAT(fx.service.calls(), IsEmpty());
}

// The folder's entry carries its real modification time, but a folder is not a regular file and
// has to stay. Its name sorts between a and z, so in either name order a deletable file comes
// after it.
TEST_F(CleanupTest, AFileThatCannotBeDeletedIsSkippedAndTheOthersStillGo) {
    const auto a = backed_up("a", Days(5));
    stdfs::create_directories(fx.source / "dir");
    model::LocalIndexEntry entry;
    entry.backup_config_id = fx.config_id;
    entry.path = (fx.source / "dir").string();
    entry.mtime = mtime_of(fx.source / "dir");
    entry.synced_at = foundation::time::now() - Days(5);
    ASSERT_TRUE(fx.index->upsert_file(entry));
    const auto z = backed_up("z", Days(5));

    EXPECT_EQ(clean(bc::CleanupType::days_after_last_backup(1)), (Counts{2, 200}));
    EXPECT_TRUE(stdfs::is_directory(fx.source / "dir"));
    EXPECT_FALSE(stdfs::exists(a));
    EXPECT_FALSE(stdfs::exists(z));
}

// The counts are taken before the records are moved into the request, and a failed call is only
// logged, so the result still says one file and 100 bytes.
TEST_F(CleanupTest, AFailedServiceRecordLeavesTheDeletionsAndTheCounts) {
    const auto a = backed_up("a", Days(5));
    fx.service.fail_always("backup_job.log_cleanup_files", quillmere_testing::transport_failure());
    EXPECT_EQ(clean(bc::CleanupType::days_after_last_backup(1)), (Counts{1, 100}));
    EXPECT_FALSE(stdfs::exists(a));
}

// "/data/a2/f" shares the source's text but not its folder, two paths name the source itself, two
// are spelled with "." or an empty component, and one is relative. Each must give Kept even when
// nothing exists there, because Absent would count the entry's bytes as freed.
TEST(DeleteBackedUpFile, OutsideOrOddPathsAreKept) {
    model::LocalIndexEntry entry;
    for (const std::string path :
         {"/data/a2/f", "/data/a", "/data/a/", "/data/a/./f", "/data/a//f", "relative/f"}) {
        SCOPED_TRACE(path);
        entry.path = path;
        EXPECT_EQ(delete_backed_up_file("/data/a", entry).outcome, LocalDeletion::Outcome::Kept);
    }
}

// At the end of a job: a file backed up in this very run goes with zero days.
TEST(CleanupInRun, ZeroDaysRemovesFilesBackedUpByTheSameJob) {
    BackupFixture fx;
    const auto id = fx.add_config(fx.source.string(), bc::CleanupType::days_after_last_backup(0));
    const auto path = fx.write("f", noise_bytes(42, 1));
    const auto results = fx.run(id);
    // The clean-up result must be the last one of the run; std::get throws, and so fails the test,
    // if another kind comes last.
    EXPECT_EQ(std::get<api_types::backup::CleanupCompleted>(results.back()),
              (api_types::backup::CleanupCompleted{1, 42}));
    EXPECT_FALSE(stdfs::exists(path));
}

}  // namespace
}  // namespace quillmere_core::applications::backup
