#include "core/adapters/storage/local_fs/local_fs_storage_adaptor.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/log.hpp"
#include "foundation/random/random.hpp"
#include "testing/fixtures.hpp"
#include "testing/storage_port_contract.hpp"
#include "testing/sync_faults.hpp"

namespace quillmere_core::adapters::storage {
namespace {

namespace fs = std::filesystem;
using quillmere_testing::read_file;
using quillmere_testing::TempDir;
using quillmere_testing::write_file;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Bytes = std::vector<std::uint8_t>;

QM_INSTANTIATE_STORAGE_PORT_CONTRACT(
    LocalFs,
    quillmere_testing::StoragePortContractParam{
        "local_fs", [] {
            static TempDir shared;
            auto adaptor = LocalFsStorageAdaptor::create(shared.path().string());
            return ports::BoxedStoragePort(std::make_unique<LocalFsStorageAdaptor>(std::move(*adaptor)));
        }});

// The same contract while durability waits for a flush: the adaptor answers for its unflushed objects.
QM_INSTANTIATE_STORAGE_PORT_CONTRACT(
    LocalFsDeferred,
    quillmere_testing::StoragePortContractParam{
        "local_fs_deferred", [] {
            static TempDir shared;
            auto adaptor = LocalFsStorageAdaptor::create(shared.path().string());
            adaptor->defer_durability();
            return ports::BoxedStoragePort(std::make_unique<LocalFsStorageAdaptor>(std::move(*adaptor)));
        }});

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

template <typename T>
AppError::Kind kind_of(const Result<T>& result) {
    return result ? AppError::Kind::Internal : result.error().kind();  // success shows as a wrong kind
}

// The fixed text of a failure followed by the system's reason, as users see it.
std::string with_reason(const std::string& text, const char* reason) {
    return text + ": " + reason;
}

std::vector<std::string> texts(const std::vector<ObjectKey>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys) out.push_back(k.as_str());
    return out;
}

// Every entry below `dir`, relative to it, links not followed.
std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        out.push_back(fs::relative(entry.path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

class LocalFs : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(root_path());
        auto created = LocalFsStorageAdaptor::create(root_path().string());
        ASSERT_TRUE(created.has_value()) << created.error();
        adaptor_.emplace(std::move(*created));
    }

    fs::path root_path() const { return dir_ / "root"; }
    LocalFsStorageAdaptor& port() { return *adaptor_; }
    std::vector<std::string> listed(const std::string& prefix) {
        auto keys = port().list(ObjectKey(prefix));
        EXPECT_TRUE(keys.has_value()) << keys.error();
        return keys ? texts(*keys) : std::vector<std::string>{};
    }

    TempDir dir_;
    std::optional<LocalFsStorageAdaptor> adaptor_;
};

TEST(LocalFsCreate, ChecksOnceThatTheRootIsAFolder) {
    TempDir dir;
    write_file(dir / "file", bytes_of("x"));
    fs::create_directory(dir / "folder");
    fs::create_directory_symlink(dir / "folder", dir / "link");
    fs::create_symlink(dir / "gone", dir / "broken");

    const std::string missing = (dir / "missing").string();
    const std::string file = (dir / "file").string();
    const std::string broken = (dir / "broken").string();
    const struct {
        std::string root;
        AppError expected;
    } refused[] = {
        {"", AppError::not_found("storage directory does not exist: ")},
        {missing, AppError::not_found("storage directory does not exist: " + missing)},
        {broken, AppError::not_found("storage directory does not exist: " + broken)},
        {file, AppError::internal("storage path is not a directory: " + file)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.root);
        auto created = LocalFsStorageAdaptor::create(c.root);
        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error(), c.expected);  // also: no source
    }

    // Kept exactly as given, not resolved or normalised.
    const std::string through_link = (dir / "link").string() + "//";
    auto created = LocalFsStorageAdaptor::create(through_link);
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(created->root(), through_link);
    ASSERT_TRUE(created->put(ObjectKey("u1/ab12"), bytes_of("via link")).has_value());
    EXPECT_EQ(read_file(dir / "folder" / "u1" / "ab12"), bytes_of("via link"));
}

TEST_F(LocalFs, PutWritesOnePlainFilePerKeyAndReplacesIt) {
    ASSERT_TRUE(port().put(ObjectKey("u1/ab12"), bytes_of("first content")).has_value());
    EXPECT_THAT(tree(root_path()), ElementsAre("u1", "u1/ab12"));
    EXPECT_EQ(read_file(root_path() / "u1" / "ab12"), bytes_of("first content"));

    ASSERT_TRUE(port().put(ObjectKey("u1/ab12"), bytes_of("2nd")).has_value());
    EXPECT_EQ(read_file(root_path() / "u1" / "ab12"), bytes_of("2nd"));
    EXPECT_THAT(tree(root_path()), ElementsAre("u1", "u1/ab12")) << "no temporary file may stay behind";
}

// A read writes nothing back: with the access time older than the last change, as a fresh object's
// often is, a file system mounted relatime would otherwise stamp it on the first read.
TEST_F(LocalFs, GetLeavesTheAccessTimeAsItWas) {
    ASSERT_TRUE(port().put(ObjectKey("u/a"), bytes_of("abc")));
    const fs::path file = root_path() / "u" / "a";
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const timespec times[2] = {{before.st_mtim.tv_sec - 60, 0}, {UTIME_OMIT, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    ASSERT_EQ(port().get(ObjectKey("u/a")), bytes_of("abc"));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_atim.tv_sec, before.st_mtim.tv_sec - 60);
}

TEST_F(LocalFs, PutLogsTheStoredSizeInsideItsSpan) {
    auto sink = foundation::log::install_capture();
    ASSERT_TRUE(port().put(ObjectKey("u1/empty"), Bytes{}).has_value());
    ASSERT_TRUE(port().put(ObjectKey("u1/three"), Bytes{1, 2, 3}).has_value());

    EXPECT_EQ(fs::file_size(root_path() / "u1" / "empty"), 0u);
    const auto zero = sink->with_message("stored 0 bytes");
    ASSERT_EQ(zero.size(), 1u);
    EXPECT_EQ(zero[0].target, kLocalFsTarget);
    EXPECT_EQ(zero[0].level, foundation::log::Level::Debug);
    ASSERT_EQ(zero[0].spans.size(), 1u);
    EXPECT_EQ(zero[0].spans[0]->name, "put");
    EXPECT_EQ(zero[0].spans[0]->fields,
              (foundation::log::Fields{{"key", std::string("u1/empty")}, {"size", std::uint64_t{0}}}));
    const auto three = sink->with_message("stored 3 bytes");
    ASSERT_EQ(three.size(), 1u);
    EXPECT_EQ(three[0].field_in_scope("size"), "3");
}

// Sets the budget of unnamed waiting objects for one test, and has it chosen again afterwards.
class HeldFilesBudget {
  public:
    explicit HeldFilesBudget(std::size_t most) { set_local_fs_held_files_budget(most); }
    HeldFilesBudget(const HeldFilesBudget&) = delete;
    HeldFilesBudget& operator=(const HeldFilesBudget&) = delete;
    ~HeldFilesBudget() { set_local_fs_held_files_budget(std::numeric_limits<std::size_t>::max()); }
};

// The deferred puts' rules hold alike whether objects wait in unnamed files (within the budget) or in
// named temporary files (beyond it, or where the system offers no unnamed files).
enum class Waiting { Unnamed, Named };

class LocalFsWaiting : public LocalFs, public ::testing::WithParamInterface<Waiting> {
  protected:
    bool named() const { return GetParam() == Waiting::Named; }
    // What the object folder `dir` holds while `count` objects wait there.
    ::testing::Matcher<std::vector<std::string>> waiting_files(std::size_t count) const {
        if (!named() || count == 0) return ::testing::IsEmpty();
        const std::string folder = std::string(kLocalFsTempFolder);
        std::vector<::testing::Matcher<std::string>> entries{::testing::Eq(folder)};
        for (std::size_t i = 0; i < count; ++i) entries.push_back(::testing::StartsWith(folder + "/"));
        return ::testing::ElementsAreArray(entries);
    }

    HeldFilesBudget budget_{named() ? 0 : std::numeric_limits<std::size_t>::max()};
};

INSTANTIATE_TEST_SUITE_P(Waiting, LocalFsWaiting, ::testing::Values(Waiting::Unnamed, Waiting::Named),
                         [](const auto& info) { return info.param == Waiting::Named ? "Named" : "Unnamed"; });

TEST_P(LocalFsWaiting, DeferredPutsReachTheirKeysOnlyAtTheFlush) {
    const std::size_t held_before = local_fs_held_files();
    port().defer_durability();
    ASSERT_TRUE(port().put(ObjectKey("u1/aa"), bytes_of("one")).has_value());
    ASSERT_TRUE(port().put(ObjectKey("u1/aa"), bytes_of("two")).has_value());  // replaces the unflushed one
    ASSERT_TRUE(port().put(ObjectKey("u1/bb"), bytes_of("three")).has_value());
    ASSERT_TRUE(port().put(ObjectKey("u1/cc"), bytes_of("gone")).has_value());
    ASSERT_TRUE(port().delete_(ObjectKey("u1/cc")).has_value());

    // Nothing stands at a key yet; another adaptor of this process over the folder (through another
    // name of it) answers for them as this one does.
    EXPECT_FALSE(fs::exists(root_path() / "u1" / "aa"));
    EXPECT_THAT(tree(root_path() / "u1"), waiting_files(2));
    EXPECT_EQ(local_fs_held_files(), held_before + (named() ? 0 : 2));
    auto other = LocalFsStorageAdaptor::create((root_path() / "u1" / "..").string());
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->exists(ObjectKey("u1/aa")), Result<bool>(true));
    EXPECT_EQ(other->get(ObjectKey("u1/aa")), Result<Bytes>(bytes_of("two")));
    // This adaptor answers for them.
    EXPECT_EQ(port().get(ObjectKey("u1/aa")), Result<Bytes>(bytes_of("two")));
    EXPECT_EQ(port().exists(ObjectKey("u1/bb")), Result<bool>(true));
    EXPECT_EQ(port().exists(ObjectKey("u1/cc")), Result<bool>(false));
    EXPECT_THAT(listed("u1/"), UnorderedElementsAre("u1/aa", "u1/bb"));

    ASSERT_TRUE(port().flush().has_value());
    EXPECT_EQ(tree(root_path()), (std::vector<std::string>{"u1", "u1/aa", "u1/bb"}));
    EXPECT_EQ(local_fs_held_files(), held_before);
    EXPECT_EQ(read_file(root_path() / "u1" / "aa"), bytes_of("two"));
    EXPECT_EQ(other->get(ObjectKey("u1/bb")), Result<Bytes>(bytes_of("three")));
    EXPECT_THAT(listed("u1/"), UnorderedElementsAre("u1/aa", "u1/bb"));
    EXPECT_TRUE(port().flush().has_value());  // nothing left to do

    // Dropping the adaptor flushes what is left.
    ASSERT_TRUE(port().put(ObjectKey("u2/dd"), bytes_of("last")).has_value());
    adaptor_.reset();
    EXPECT_EQ(read_file(root_path() / "u2" / "dd"), bytes_of("last"));
}

// A barrier makes durable the objects it is asked for and no others. A failed sync cannot say whose
// bytes it lost, so every object that waited then is lost, for every adaptor over the folder alive at
// the time, and stays lost for them: `exists` denies it, `put` refuses it, a later barrier reports it.
// An adaptor made afterwards (the next run) stores it again; until it or another has, its barrier asked
// for the object (a chunk that leaned on it without looking in storage) reports it lost too.
TEST_P(LocalFsWaiting, ABarrierAnswersForItsObjectsAndAFailedSyncLosesWhatWaited) {
    auto other = LocalFsStorageAdaptor::create(root_path().string());  // a second run over the folder
    ASSERT_TRUE(other.has_value());
    port().defer_durability();
    other->defer_durability();
    const ObjectKey mine("u1/mine"), later("u1/later"), theirs("u1/theirs"), failing("u1/failing");
    ASSERT_TRUE(port().put(mine, bytes_of("1")).has_value());
    ASSERT_TRUE(port().put(later, bytes_of("2")).has_value());
    ASSERT_TRUE(other->put(theirs, bytes_of("3")).has_value());

    // A key that was never put counts as durable already.
    auto settled = port().flush_objects(std::vector{mine, ObjectKey("u1/old")});
    EXPECT_TRUE(settled.lost.empty());
    EXPECT_FALSE(settled.error.has_value());
    EXPECT_EQ(read_file(root_path() / "u1" / "mine"), bytes_of("1"));
    EXPECT_FALSE(fs::exists(root_path() / "u1" / "later"));  // another batch's
    EXPECT_FALSE(fs::exists(root_path() / "u1" / "theirs"));

    quillmere_testing::fail_next_syncs(1, EIO);
    ASSERT_TRUE(port().put(failing, bytes_of("4")).has_value());
    auto failed = port().flush_objects(std::vector{failing});
    EXPECT_THAT(texts(failed.lost), ElementsAre("u1/failing"));
    ASSERT_TRUE(failed.error.has_value());
    EXPECT_EQ(failed.error->to_string(), "Internal error: failed to sync storage folder " +
                                             root_path().string() + ": Input/output error");
    for (auto* adaptor : {&port(), &*other}) {
        for (const auto& key : {failing, later, theirs}) {
            SCOPED_TRACE(key.as_str());
            EXPECT_EQ(adaptor->exists(key), Result<bool>(false));
        }
        EXPECT_EQ(adaptor->exists(mine), Result<bool>(true));
    }
    auto after = other->flush_objects(std::vector{theirs, mine});
    EXPECT_THAT(texts(after.lost), ElementsAre("u1/theirs"));
    ASSERT_TRUE(after.error.has_value());
    EXPECT_THAT(after.error->to_string(),
                ::testing::StartsWith("Internal error: object lost to an earlier failed sync of the storage "
                                      "folder " +
                                      root_path().string() + ": failed to sync storage folder"));
    auto refused = port().put(later, bytes_of("2"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), after.error->message());
    EXPECT_FALSE(other->flush().has_value());  // what it put is not all durable
    EXPECT_EQ(tree(root_path()), (std::vector<std::string>{"u1", "u1/mine"}));

    auto next = LocalFsStorageAdaptor::create(root_path().string());
    ASSERT_TRUE(next.has_value());
    next->defer_durability();
    auto leaned = next->flush_objects(std::vector{later, mine});
    EXPECT_THAT(texts(leaned.lost), ElementsAre("u1/later"));
    ASSERT_TRUE(leaned.error.has_value());
    EXPECT_THAT(leaned.error->to_string(),
                ::testing::StartsWith("Internal error: object lost to an earlier failed sync of the storage "
                                      "folder " +
                                      root_path().string() + ": failed to sync storage folder"));
    ASSERT_TRUE(next->put(later, bytes_of("2")).has_value());
    EXPECT_TRUE(next->flush_objects(std::vector{later}).lost.empty());
    EXPECT_EQ(read_file(root_path() / "u1" / "later"), bytes_of("2"));
    // Stored again by one adaptor, it is durable for the others made since.
    auto last = LocalFsStorageAdaptor::create(root_path().string());
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(last->flush_objects(std::vector{later}).lost.empty());
    EXPECT_THAT(texts(last->flush_objects(std::vector{theirs}).lost), ElementsAre("u1/theirs"));
}

// While a barrier syncs and renames the objects it took, they stay stored for every adaptor over the
// folder (a later file of the same content must not seal and write them again), and another adaptor's
// barrier asked for one of them answers with that barrier's outcome rather than at once. When the sync
// after the renames fails, the renamed objects are lost for the adaptors alive and gone for those made
// later, which would otherwise lean on names that may never have reached the disk.
TEST_P(LocalFsWaiting, ObjectsABarrierHasTakenStayStoredUntilItsOutcome) {
    auto other = LocalFsStorageAdaptor::create(root_path().string());
    ASSERT_TRUE(other.has_value());
    port().defer_durability();
    other->defer_durability();
    const ObjectKey taken("u1/taken"), own("u1/own");
    ASSERT_TRUE(port().put(taken, bytes_of("1")).has_value());
    ASSERT_TRUE(other->put(own, bytes_of("2")).has_value());

    quillmere_testing::hold_next_sync();
    ports::BarrierOutcome first;
    std::thread barrier([&] { first = port().flush_objects(std::vector{taken}); });
    quillmere_testing::wait_for_held_sync();
    EXPECT_EQ(other->exists(taken), Result<bool>(true));
    EXPECT_EQ(other->get(taken), Result<Bytes>(bytes_of("1")));
    auto keys = other->list(ObjectKey("u1/"));
    ASSERT_TRUE(keys.has_value());
    EXPECT_THAT(texts(*keys), UnorderedElementsAre("u1/taken", "u1/own"));

    // The other barrier makes its own object durable (two syncs) and then has to answer for the taken one.
    const std::size_t before = quillmere_testing::syncs_returned();
    ports::BarrierOutcome second;
    std::thread waiting([&] { second = other->flush_objects(std::vector{taken, own}); });
    while (quillmere_testing::syncs_returned() < before + 2) std::this_thread::yield();
    quillmere_testing::fail_next_syncs(1, EIO);  // the first barrier's sync after its renames
    quillmere_testing::release_held_sync();
    barrier.join();
    waiting.join();

    EXPECT_THAT(texts(first.lost), ElementsAre("u1/taken"));
    EXPECT_THAT(texts(second.lost), ElementsAre("u1/taken"));
    EXPECT_TRUE(second.error.has_value());
    EXPECT_EQ(other->exists(taken), Result<bool>(false));
    auto later = LocalFsStorageAdaptor::create(root_path().string());
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->exists(taken), Result<bool>(false));
    EXPECT_EQ(later->exists(own), Result<bool>(true));
}

// Objects wait unnamed while the budget lasts and in named temporary files beyond it; a barrier frees
// their places, and a failed sync loses both kinds alike, leaving no file behind.
TEST_F(LocalFs, UnnamedObjectsStayWithinTheBudgetAndNamedOnesTakeTheRest) {
    const std::size_t held_before = local_fs_held_files();
    HeldFilesBudget budget(held_before + 1);
    port().defer_durability();
    ASSERT_TRUE(port().put(ObjectKey("u1/a"), bytes_of("unnamed")).has_value());
    ASSERT_TRUE(port().put(ObjectKey("u1/b"), bytes_of("named")).has_value());
    EXPECT_EQ(local_fs_held_files(), held_before + 1);
    const std::string folder = std::string(kLocalFsTempFolder);
    EXPECT_THAT(tree(root_path() / "u1"), ElementsAre(folder, ::testing::StartsWith(folder + "/")));
    auto other = LocalFsStorageAdaptor::create(root_path().string());
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->get(ObjectKey("u1/a")), Result<Bytes>(bytes_of("unnamed")));
    EXPECT_EQ(other->get(ObjectKey("u1/b")), Result<Bytes>(bytes_of("named")));
    // A waiting object replaced while the budget is spent waits named, and the replaced one's place frees.
    ASSERT_TRUE(port().put(ObjectKey("u1/a"), bytes_of("again")).has_value());
    EXPECT_EQ(local_fs_held_files(), held_before);
    EXPECT_EQ(other->get(ObjectKey("u1/a")), Result<Bytes>(bytes_of("again")));

    ASSERT_TRUE(port().flush().has_value());
    EXPECT_EQ(local_fs_held_files(), held_before);
    EXPECT_EQ(tree(root_path()), (std::vector<std::string>{"u1", "u1/a", "u1/b"}));
    EXPECT_EQ(read_file(root_path() / "u1" / "a"), bytes_of("again"));

    // The freed place is taken again; a failed sync loses both kinds and leaves no file of either.
    ASSERT_TRUE(port().put(ObjectKey("u1/c"), bytes_of("unnamed")).has_value());
    ASSERT_TRUE(port().put(ObjectKey("u1/d"), bytes_of("named")).has_value());
    EXPECT_EQ(local_fs_held_files(), held_before + 1);
    quillmere_testing::fail_next_syncs(1, EIO);
    auto failed = port().flush_objects(std::vector{ObjectKey("u1/c"), ObjectKey("u1/d")});
    EXPECT_THAT(texts(failed.lost), UnorderedElementsAre("u1/c", "u1/d"));
    EXPECT_EQ(local_fs_held_files(), held_before);
    EXPECT_EQ(tree(root_path()), (std::vector<std::string>{"u1", "u1/a", "u1/b"}));
    EXPECT_EQ(other->exists(ObjectKey("u1/c")), Result<bool>(false));
}

// A process that dies before its barrier leaves nothing of an unnamed waiting object: no file at its
// key, none under a temporary name, so the next run stores it again.
TEST_F(LocalFs, AnUnnamedObjectDiesWithAProcessThatStopsBeforeItsBarrier) {
    fs::create_directory(root_path() / "u1");
    EXPECT_EXIT(
        {
            auto adaptor = LocalFsStorageAdaptor::create(root_path().string());
            adaptor->defer_durability();
            const bool put = adaptor->put(ObjectKey("u1/k"), bytes_of("never synced")).has_value();
            std::_Exit(put && local_fs_held_files() > 0 ? 0 : 1);  // no destructor: no flush
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(tree(root_path()), (std::vector<std::string>{"u1"}));
    auto next = LocalFsStorageAdaptor::create(root_path().string());
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->exists(ObjectKey("u1/k")), Result<bool>(false));
}

// What stands at a key when the barrier places an unnamed object is replaced as a rename would replace
// it; a folder there cannot be, and the object is lost with no temporary name left behind.
TEST_F(LocalFs, TheBarrierPlacesAnUnnamedObjectOverWhatAppearedAtItsKey) {
    port().defer_durability();
    ASSERT_TRUE(port().put(ObjectKey("u1/file"), bytes_of("ours")).has_value());
    ASSERT_TRUE(port().put(ObjectKey("u1/dir"), bytes_of("ours")).has_value());
    ASSERT_GT(local_fs_held_files(), 0u);
    // Another process's writer got there first.
    write_file(root_path() / "u1" / "file", bytes_of("theirs"));
    fs::create_directories(root_path() / "u1" / "dir" / "inner");

    auto outcome = port().flush_objects(std::vector{ObjectKey("u1/file"), ObjectKey("u1/dir")});
    EXPECT_THAT(texts(outcome.lost), ElementsAre("u1/dir"));
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(
        outcome.error->message(),
        with_reason("failed to write chunk to " + (root_path() / "u1" / "dir").string(), "Is a directory"));
    EXPECT_EQ(read_file(root_path() / "u1" / "file"), bytes_of("ours"));
    EXPECT_EQ(tree(root_path()), (std::vector<std::string>{"u1", "u1/dir", "u1/dir/inner", "u1/file"}));
}

TEST_F(LocalFs, PutRecreatesARemovedRootWithItsAncestors) {
    fs::remove_all(root_path());
    ASSERT_TRUE(port().put(ObjectKey("u1/ab12"), bytes_of("back")).has_value());
    EXPECT_EQ(read_file(root_path() / "u1" / "ab12"), bytes_of("back"));
}

TEST_F(LocalFs, PutFailuresNameTheObjectPathAndLeaveNoTemporaryFile) {
    write_file(root_path() / "file", bytes_of("in the way"));
    auto blocked = port().put(ObjectKey("file/x"), bytes_of("data"));
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().kind(), AppError::Kind::Internal);
    EXPECT_EQ(blocked.error().message(),
              with_reason("failed to create parent directories for " + (root_path() / "file" / "x").string(),
                          "Not a directory"));
    ASSERT_TRUE(blocked.error().source().has_value());
    EXPECT_TRUE(blocked.error().source()->code);

    // The rename cannot replace a folder that holds something; the temporary file goes again.
    fs::create_directories(root_path() / "dir" / "inner");
    auto over_folder = port().put(ObjectKey("dir"), bytes_of("data"));
    ASSERT_FALSE(over_folder.has_value());
    EXPECT_EQ(over_folder.error().kind(), AppError::Kind::Internal);
    EXPECT_EQ(over_folder.error().message(),
              with_reason("failed to write chunk to " + (root_path() / "dir").string(), "Is a directory"));
    EXPECT_THAT(tree(root_path()), ElementsAre("dir", "dir/inner", "file"));
}

TEST_F(LocalFs, PutNeverWritesThroughWhatSitsAtATemporaryName) {
    // The first name drawn is taken by a planted link to a file outside the root.
    TempDir outside;
    write_file(outside / "victim", bytes_of("untouched"));
    fs::create_directory(root_path() / "u1");
    const std::string taken = std::string(kLocalFsTempPrefix) + std::string(16, 'A');
    fs::create_symlink(outside / "victim", root_path() / "u1" / taken);

    int draws = 0;
    foundation::random::ScopedSource pinned(
        [&](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
            std::fill(out.begin(), out.end(),
                      static_cast<std::uint8_t>(draws++ == 0 ? 0 : 1));  // 'A'..., then 'B'...
            return {};
        });
    ASSERT_TRUE(port().put(ObjectKey("u1/k"), bytes_of("object")).has_value());
    EXPECT_EQ(read_file(outside / "victim"), bytes_of("untouched"));
    EXPECT_EQ(read_file(root_path() / "u1" / "k"), bytes_of("object"));
    EXPECT_TRUE(fs::is_symlink(root_path() / "u1" / taken));

    // When every name drawn is taken, put fails and writes nothing.
    foundation::random::ScopedSource stuck(
        [](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
            std::fill(out.begin(), out.end(), std::uint8_t{0});
            return {};
        });
    auto failed = port().put(ObjectKey("u1/k2"), bytes_of("object"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(),
              with_reason("failed to write chunk to " + (root_path() / "u1" / "k2").string(), "File exists"));
    EXPECT_EQ(read_file(outside / "victim"), bytes_of("untouched"));
    EXPECT_FALSE(fs::exists(root_path() / "u1" / "k2"));
}

TEST_F(LocalFs, ConcurrentReadersSeeOnlyWholeObjects) {
    const Bytes long_a(200'000, 'a');
    const Bytes short_b(70'000, 'b');
    const ObjectKey key("u1/hot");
    ASSERT_TRUE(port().put(key, long_a).has_value());

    std::atomic<bool> done = false;
    std::atomic<int> torn = 0;
    std::vector<std::jthread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                auto got = port().get(key);
                if (!got || (*got != long_a && *got != short_b)) ++torn;
            }
        });
    }
    for (int i = 0; i < 150; ++i) {
        ASSERT_TRUE(port().put(key, i % 2 == 0 ? short_b : long_a).has_value());
    }
    done = true;
    readers.clear();
    EXPECT_EQ(torn, 0) << "a reader saw a partly written or missing object";
}

TEST_F(LocalFs, MissingObjectsAndFolders) {
    fs::create_directories(root_path() / "u1" / "sub");
    const std::string absent = (root_path() / "u1" / "absent").string();
    const std::string folder = (root_path() / "u1" / "sub").string();

    auto got = port().get(ObjectKey("u1/absent"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), AppError::Kind::NotFound);
    EXPECT_EQ(got.error().message(), "chunk not found: " + absent);
    EXPECT_EQ(got.error().source()->code, std::errc::no_such_file_or_directory);

    for (int attempt = 0; attempt < 2; ++attempt) {
        auto deleted = port().delete_(ObjectKey("u1/absent"));
        ASSERT_FALSE(deleted.has_value());
        EXPECT_EQ(deleted.error().kind(), AppError::Kind::NotFound);
        EXPECT_EQ(deleted.error().message(), "chunk not found for deletion: " + absent);
    }
    EXPECT_EQ(port().exists(ObjectKey("u1/absent")), Result<bool>(false));

    // A folder at the key's path: not readable, not removable, but something exists there.
    auto folder_read = port().get(ObjectKey("u1/sub"));
    ASSERT_FALSE(folder_read.has_value());
    EXPECT_EQ(folder_read.error().kind(), AppError::Kind::Internal);
    EXPECT_EQ(folder_read.error().message(),
              with_reason("failed to read chunk from " + folder, "not a regular file"));
    auto folder_delete = port().delete_(ObjectKey("u1/sub"));
    ASSERT_FALSE(folder_delete.has_value());
    EXPECT_EQ(folder_delete.error().kind(), AppError::Kind::Internal);
    EXPECT_EQ(folder_delete.error().message(),
              with_reason("failed to delete chunk at " + folder, "Is a directory"));
    EXPECT_EQ(port().exists(ObjectKey("u1/sub")), Result<bool>(true));
    EXPECT_TRUE(fs::is_directory(folder));

    // Deleting the last object leaves its folder.
    ASSERT_TRUE(port().put(ObjectKey("u2/only"), Bytes{1}).has_value());
    ASSERT_TRUE(port().delete_(ObjectKey("u2/only")).has_value());
    EXPECT_TRUE(fs::is_directory(root_path() / "u2"));

    fs::remove_all(root_path());
    EXPECT_EQ(port().exists(ObjectKey("u1/sub")), Result<bool>(false));
    EXPECT_EQ(listed(""), std::vector<std::string>{});
}

TEST_F(LocalFs, KeyTable) {
    // Accepted keys and the file each one is.
    const struct {
        std::string key;
        std::string file;
    } accepted[] = {
        {"a//b", "a/b"},
        {"a/./b", "a/b"},
        {"...", "..."},
        {"u1/.quillmere-tmp-short", "u1/.quillmere-tmp-short"},  // not the temporary shape
        {"quillmere-restored/u1/docs/report final.pdf", "quillmere-restored/u1/docs/report final.pdf"},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.key);
        ASSERT_TRUE(port().put(ObjectKey(c.key), bytes_of(c.key)).has_value());
        EXPECT_EQ(read_file(root_path() / c.file), bytes_of(c.key));
        EXPECT_EQ(port().exists(ObjectKey(c.key)), Result<bool>(true));
    }

    // Refused by every operation before the file system is touched.
    fs::create_directory(dir_ / "beside");
    const std::string temp_name = std::string(kLocalFsTempPrefix) + "0123456789abcdef";
    const std::string refused[] = {
        "",
        "/etc/hosts",
        "\\x",
        "a\\b",
        "../beside/x",
        "u1/../../beside/x",
        "..",
        std::string("u1/a\0b", 6),
        "u1/" + temp_name,
        temp_name + "/x",
    };
    fs::remove_all(root_path());
    fs::create_directory(root_path());
    for (const auto& text : refused) {
        SCOPED_TRACE(::testing::PrintToString(text));
        const ObjectKey key(text);
        EXPECT_EQ(kind_of(port().put(key, Bytes{1})), AppError::Kind::Validation);
        EXPECT_EQ(kind_of(port().get(key)), AppError::Kind::Validation);
        EXPECT_EQ(kind_of(port().delete_(key)), AppError::Kind::Validation);
        EXPECT_EQ(kind_of(port().exists(key)), AppError::Kind::Validation);
    }
    EXPECT_EQ(tree(root_path()), std::vector<std::string>{});
    EXPECT_EQ(tree(dir_ / "beside"), std::vector<std::string>{});
    auto listed_up = port().list(ObjectKey("../beside/"));
    ASSERT_FALSE(listed_up.has_value());
    EXPECT_EQ(listed_up.error().kind(), AppError::Kind::Validation);
}

TEST_F(LocalFs, ALeftoverTemporaryFileIsNotAnObject) {
    // What a crash between create and rename leaves behind.
    const std::string temp_name = std::string(kLocalFsTempPrefix) + "Zz09Zz09Zz09Zz09";
    ASSERT_TRUE(is_local_fs_temp_name(temp_name));
    fs::create_directory(root_path() / "u1");
    write_file(root_path() / "u1" / temp_name, bytes_of("trunc"));
    ASSERT_TRUE(port().put(ObjectKey("u1/real"), bytes_of("whole")).has_value());

    EXPECT_THAT(listed(""), ElementsAre("u1/real"));
    EXPECT_THAT(listed("u1/.quillmere"), ElementsAre());
    const ObjectKey leftover("u1/" + temp_name);
    EXPECT_EQ(kind_of(port().exists(leftover)), AppError::Kind::Validation);
    EXPECT_EQ(kind_of(port().get(leftover)), AppError::Kind::Validation);
    EXPECT_EQ(kind_of(port().delete_(leftover)), AppError::Kind::Validation);
    EXPECT_TRUE(fs::exists(root_path() / "u1" / temp_name));

    EXPECT_FALSE(is_local_fs_temp_name(std::string(kLocalFsTempPrefix) + "0123456789abcde"));
    EXPECT_FALSE(is_local_fs_temp_name(std::string(kLocalFsTempPrefix) + "0123456789abcdef0"));
    EXPECT_FALSE(is_local_fs_temp_name(std::string(kLocalFsTempPrefix) + "0123456789abcde-"));
}

TEST_F(LocalFs, StaleTemporaryFilesAreSweptByTheWalkAndNothingElse) {
    const auto temp = [](char fill) { return std::string(kLocalFsTempPrefix) + std::string(16, fill); };
    const auto age = [](const fs::path& path, std::chrono::hours by) {
        const timespec then{::time(nullptr) - std::chrono::duration_cast<std::chrono::seconds>(by).count(),
                            0};
        const timespec times[2] = {then, then};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    TempDir outside;
    write_file(outside / "victim", bytes_of("untouched"));
    const fs::path u1 = root_path() / "u1";
    fs::create_directories(u1 / "deep");
    ASSERT_TRUE(port().put(ObjectKey("u1/real"), bytes_of("whole")).has_value());

    write_file(u1 / temp('A'), bytes_of("cut off"));           // stale: swept
    write_file(u1 / "deep" / temp('B'), bytes_of("cut off"));  // stale, one level down: swept
    write_file(u1 / temp('C'), bytes_of("running"));           // recent: may be a put in progress
    fs::create_symlink(outside / "victim", u1 / temp('D'));    // a stale link of that name: not ours
    fs::create_directory(u1 / temp('E'));                      // a stale folder of that name: not ours
    const std::string near_miss = std::string(kLocalFsTempPrefix) + std::string(15, 'F');
    write_file(u1 / near_miss, bytes_of("an object"));  // not our exact shape: an ordinary object
    // What a crash leaves of deferred puts in their temporary folder: swept alike.
    const fs::path waiting = u1 / kLocalFsTempFolder;
    fs::create_directory(waiting);
    write_file(waiting / temp('H'), bytes_of("cut off"));  // stale: swept
    write_file(waiting / temp('I'), bytes_of("running"));  // recent: a put in progress
    for (const auto& stale : {u1 / temp('A'), u1 / "deep" / temp('B'), u1 / temp('D'), u1 / temp('E'),
                              u1 / near_miss, waiting / temp('H'), waiting})
        age(stale, std::chrono::hours(25));
    age(u1 / temp('C'), std::chrono::hours(23));

    EXPECT_THAT(listed("u1/"), UnorderedElementsAre("u1/real", "u1/" + near_miss));
    EXPECT_FALSE(fs::exists(u1 / temp('A')));
    EXPECT_FALSE(fs::exists(u1 / "deep" / temp('B')));
    EXPECT_TRUE(fs::exists(u1 / temp('C')));
    EXPECT_TRUE(fs::is_symlink(u1 / temp('D')));
    EXPECT_TRUE(fs::is_directory(u1 / temp('E')));
    EXPECT_FALSE(fs::exists(waiting / temp('H')));
    EXPECT_TRUE(fs::exists(waiting / temp('I')));
    EXPECT_EQ(read_file(outside / "victim"), bytes_of("untouched"));
    EXPECT_EQ(read_file(u1 / "real"), bytes_of("whole"));

    // A walk that starts further down sweeps only what it walks.
    write_file(u1 / temp('G'), bytes_of("cut off"));
    age(u1 / temp('G'), std::chrono::hours(48));
    EXPECT_THAT(listed("u1/deep/"), ElementsAre());
    EXPECT_TRUE(fs::exists(u1 / temp('G')));
}

// A write refused by the system names the system's reason after the fixed text, so that a user sees
// why the chunk could not be stored (here the file-size limit; a full disk reads "No space left on
// device" the same way).
TEST_F(LocalFs, AWriteTheSystemRefusesNamesItsReason) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto direct = port().put(ObjectKey("u1/big"), Bytes(4096, 1));
    auto deferred_port = LocalFsStorageAdaptor::create(root_path().string());
    deferred_port->defer_durability();
    auto deferred = deferred_port->put(ObjectKey("u1/later"), Bytes(4096, 2));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    for (const auto& [got, key] : {std::pair{&direct, "big"}, std::pair{&deferred, "later"}}) {
        SCOPED_TRACE(key);
        ASSERT_FALSE(got->has_value());
        EXPECT_EQ(got->error().kind(), AppError::Kind::Internal);
        EXPECT_EQ(got->error().to_string(),
                  "Internal error: " +
                      with_reason("failed to write chunk to " + (root_path() / "u1" / key).string(),
                                  "File too large"));
        EXPECT_EQ(got->error().source()->code, std::errc::file_too_large);
    }
    EXPECT_TRUE(deferred_port->flush().has_value());
    EXPECT_THAT(tree(root_path()), ElementsAre("u1"));
}

TEST_F(LocalFs, ListWalksFromThePrefixFolderAndMatchesText) {
    for (const char* key : {"u1/ab12", "u1/ab34", "u1/cd56", "u1/deep/er/x", "u1/deep/a", "u1/deep/er/y",
                            "u10/x", "u2/ab99", "top"}) {
        ASSERT_TRUE(port().put(ObjectKey(key), Bytes{7}).has_value());
    }
    const struct {
        std::string prefix;
        std::vector<std::string> expected;
    } cases[] = {
        {"",
         {"top", "u1/ab12", "u1/ab34", "u1/cd56", "u1/deep/a", "u1/deep/er/x", "u1/deep/er/y", "u10/x",
          "u2/ab99"}},
        {"u1/", {"u1/ab12", "u1/ab34", "u1/cd56", "u1/deep/a", "u1/deep/er/x", "u1/deep/er/y"}},
        {"u1", {"u1/ab12", "u1/ab34", "u1/cd56", "u1/deep/a", "u1/deep/er/x", "u1/deep/er/y", "u10/x"}},
        {"u1/ab", {"u1/ab12", "u1/ab34"}},
        {"u1//ab", {}},  // text, and no key holds "//"
        {"u1/deep/", {"u1/deep/a", "u1/deep/er/x", "u1/deep/er/y"}},
        {"u3/", {}},
        {"u3/deeper/still", {}},
        {"top/", {}},  // a file where the prefix names a folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        auto keys = listed(c.prefix);
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(keys, c.expected);
    }
    // Depth first: each subtree's keys come as one run, whatever order the file system gives.
    const auto walk = listed("");
    auto run_of = [&](const std::string& folder) {
        std::vector<bool> inside;
        for (const auto& k : walk) {
            const bool in = k.starts_with(folder);
            if (inside.empty() || inside.back() != in) inside.push_back(in);
        }
        return std::count(inside.begin(), inside.end(), true);
    };
    EXPECT_EQ(run_of("u1/"), 1);
    EXPECT_EQ(run_of("u1/deep/"), 1);
    EXPECT_EQ(run_of("u1/deep/er/"), 1);
}

TEST_F(LocalFs, ListShowsInvalidUtf8NamesWithReplacementCharacters) {
    fs::create_directory(root_path() / "u1");
    write_file(root_path() / "u1" / "bad\xff\xfe-name", Bytes{1});
    write_file(root_path() / "u1" / "cut\xe2\x82-x", Bytes{1});
    auto keys = listed("u1/");
    std::sort(keys.begin(), keys.end());
    EXPECT_THAT(keys, ElementsAre("u1/bad\xEF\xBF\xBD\xEF\xBF\xBD-name", "u1/cut\xEF\xBF\xBD-x"));
}

TEST(LocalFsText, LossyUtf8ReplacesEachMaximalBadSubsequence) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},  // a cut sequence is one replacement
        {"\xE2\x82"
         "A",
         "\xEF\xBF\xBD"
         "A"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: no valid lead
        {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
        {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        EXPECT_EQ(lossy_utf8(c.in), c.out);
    }
}

// What a hostile or broken store can hold at a chunk key. Each is refused at once: no hang on a FIFO,
// no endless read of /dev/zero, no 64 GiB allocation for a sparse file.
TEST_F(LocalFs, GetReadsOnlyARegularFileOfAtMostAChunkObject) {
    fs::create_directories(root_path() / "u1");
    const fs::path dir = root_path() / "u1";
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero");
    write_file(dir / "plain", Bytes{7});
    fs::create_symlink("plain", dir / "alias");
    const auto sized = [&](const char* name, std::uintmax_t size) {
        write_file(dir / name, Bytes{});
        fs::resize_file(dir / name, size);
    };
    sized("sparse", std::uintmax_t{64} << 30);
    sized("over", ports::kMaxObjectBytes + 1);
    sized("largest", ports::kMaxObjectBytes);

    struct Case {
        const char* name;
        const char* reason;
    };
    const Case refused[] = {
        {"fifo", "not a regular file"},
        {"zero", "Too many levels of symbolic links"},  // a link: ELOOP from the kernel
        {"alias", "Too many levels of symbolic links"},
        {"sparse", "larger than 2117632 bytes"},
        {"over", "larger than 2117632 bytes"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const auto got = port().get(ObjectKey(std::string("u1/") + c.name));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), AppError::Kind::Internal);
        EXPECT_EQ(got.error().message(),
                  with_reason("failed to read chunk from " + (dir / c.name).string(), c.reason));
        ASSERT_TRUE(got.error().source().has_value());
        EXPECT_EQ(got.error().source()->text, c.reason);
    }
    EXPECT_EQ(port().get(ObjectKey("u1/plain")), Result<Bytes>(Bytes{7}));
    const auto largest = port().get(ObjectKey("u1/largest"));
    ASSERT_TRUE(largest.has_value()) << largest.error();
    EXPECT_EQ(largest->size(), ports::kMaxObjectBytes);
}

TEST_F(LocalFs, ListEndsOnLinkCyclesAndStaysInsideTheRoot) {
    TempDir outside;
    write_file(outside / "secret", Bytes{1});
    ASSERT_TRUE(port().put(ObjectKey("u1/f"), Bytes{1}).has_value());
    fs::create_directory_symlink(root_path() / "u1", root_path() / "u1" / "self");  // loop onto itself
    fs::create_directory_symlink(root_path(), root_path() / "u1" / "up");           // loop onto the root
    fs::create_directory_symlink("u1", root_path() / "u2");                         // a second way in
    fs::create_directory_symlink(outside.path(), root_path() / "u1" / "out");       // out of the root
    fs::create_directory_symlink(outside.path(), root_path() / "away");
    fs::create_symlink("f", root_path() / "u1" / "alias");  // a link to a file

    EXPECT_THAT(listed(""), UnorderedElementsAre("u1/f", "u1/alias", "u2/f", "u2/alias"));
    EXPECT_THAT(listed("u1/"), UnorderedElementsAre("u1/f", "u1/alias"));
    EXPECT_THAT(listed("u2/"), UnorderedElementsAre("u2/f", "u2/alias"));
    EXPECT_THAT(listed("away/"), ElementsAre());
    EXPECT_THAT(listed("u1/out/"), ElementsAre());
}

// Folders that cannot be read or written. Root reads everything, so as root the checks run in a
// child process that has given up its rights.
std::vector<std::string> permission_failures(const fs::path& root) {
    std::vector<std::string> problems;
    auto expect = [&](bool ok, const std::string& what) {
        if (!ok) problems.push_back(what);
    };
    auto created = LocalFsStorageAdaptor::create(root.string());
    if (!created) return {"create: " + created.error().to_string()};
    auto& port = *created;

    auto listed = port.list(ObjectKey(""));
    expect(
        !listed && listed.error().kind() == AppError::Kind::Internal &&
            listed.error().message() ==
                with_reason("failed to read directory " + (root / "locked").string(), "Permission denied") &&
            listed.error().source()->code == std::errc::permission_denied,
        "list of a tree holding an unreadable folder fails naming that folder");

    auto got = port.get(ObjectKey("locked/obj"));
    expect(!got && got.error().kind() == AppError::Kind::Internal &&
               got.error().message() ==
                   with_reason("failed to read chunk from " + (root / "locked" / "obj").string(),
                               "Permission denied"),
           "get below an unreadable folder is Internal, not NotFound");
    expect(port.exists(ObjectKey("locked/obj")) == Result<bool>(false), "exists gives false, no error");

    auto put = port.put(ObjectKey("readonly/obj"), Bytes{1});
    expect(!put && put.error().message() ==
                       with_reason("failed to write chunk to " + (root / "readonly" / "obj").string(),
                                   "Permission denied"),
           "put into a read-only folder fails");
    auto nested = port.put(ObjectKey("readonly/sub/obj"), Bytes{1});
    expect(
        !nested && nested.error().message() == with_reason("failed to create parent directories for " +
                                                               (root / "readonly" / "sub" / "obj").string(),
                                                           "Permission denied"),
        "put that needs a new folder in a read-only folder fails");
    auto deleted = port.delete_(ObjectKey("readonly/kept"));
    expect(!deleted && deleted.error().kind() == AppError::Kind::Internal &&
               deleted.error().message() ==
                   with_reason("failed to delete chunk at " + (root / "readonly" / "kept").string(),
                               "Permission denied"),
           "delete in a read-only folder is Internal");
    return problems;
}

TEST(LocalFsPermissions, UnreadableAndReadOnlyFolders) {
    TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root / "locked");
    fs::create_directories(root / "readonly");
    write_file(root / "locked" / "obj", Bytes{1});
    write_file(root / "readonly" / "kept", Bytes{1});
    fs::permissions(root / "locked", fs::perms::none);
    fs::permissions(root / "readonly", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read |
                                           fs::perms::others_exec);

    if (::geteuid() != 0) {
        EXPECT_THAT(permission_failures(root), ElementsAre());
    } else {
        constexpr uid_t kNobody = 65534;
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
        for (const auto& p : {root, root / "locked", root / "readonly"})
            ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
        EXPECT_EXIT(
            {
                if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                    std::_Exit(2);
                const auto problems = permission_failures(root);
                for (const auto& p : problems) std::fprintf(stderr, "FAILED: %s\n", p.c_str());
                std::_Exit(problems.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
    fs::permissions(root / "locked", fs::perms::owner_all);
    fs::permissions(root / "readonly", fs::perms::owner_all);
}

}  // namespace
}  // namespace quillmere_core::adapters::storage
