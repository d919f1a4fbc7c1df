/*
 * Runs the SFTP storage adaptor against a real server described by environment variables, and
 * skips when they are not set. Server and tests see the same file system, so a test stores through
 * the adaptor and then inspects or alters the files directly under the same paths. The fixture
 * supplies a fresh remote root that does not exist yet, which lets tests prove that a refused
 * operation wrote nothing. Later suites cover the connection test, and the shared storage contract
 * runs through a factory at the end.
 */
#include "core/adapters/storage/sftp/sftp_storage_adaptor.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/log/log.hpp"
#include "testing/peers/sftp_peer.hpp"
#include "testing/storage_port_contract.hpp"

namespace quillmere_core::adapters::storage {
namespace {

namespace fs = std::filesystem;
using quillmere_testing::SftpPeer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

ports::ObjectKey K(std::string text) {
    return ports::ObjectKey(std::move(text));
}

// A failed listing also comes out as an empty vector, so a test that expects no keys has to assert
// the result itself first.
std::vector<std::string> texts(const Result<std::vector<ports::ObjectKey>>& keys) {
    std::vector<std::string> out;
    if (keys) {
        for (const auto& key : *keys) out.push_back(key.as_str());
    }
    return out;
}

// A missing file reads as an empty string, the same as an empty one; tests of empty objects
// therefore check existence and size as well.
std::string read_local(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_local(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Every regular file below `dir`, relative, sorted.
std::vector<std::string> local_files(const fs::path& dir) {
    std::vector<std::string> out;
    // Throws when the folder is missing, so it must exist before the call. Directories are not
    // reported, which is why an empty result can still mean that folders were created.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) out.push_back(fs::relative(entry.path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Each test gets its own remote root, so the tests do not see each other's objects.
class SftpAdaptorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto found = quillmere_testing::sftp_peer_from_env();
        // A skip in SetUp keeps the test body from running, so the bodies can use peer and root
        // without checking them.
        if (!found) GTEST_SKIP() << "QM_SFTP_* not set: run through scripts/test";
        peer = *found;
        root = quillmere_testing::fresh_remote_dir(peer, "root", "adaptor");
    }

    // Uses EXPECT and not ASSERT because a fatal assertion returns without a value, which does not
    // compile in a function that returns one.
    SftpStorageAdaptor adaptor(const std::string& remote_root) {
        auto made = SftpStorageAdaptor::create(peer.key_settings(remote_root));
        EXPECT_TRUE(made) << made.error();
        return std::move(*made);
    }

    SftpPeer peer;
    std::string root;
};

// Starts two levels short, with neither root nor "deeper" present, so a single put has to create
// the root, the folder below it and "user-1".
TEST_F(SftpAdaptorTest, PutCreatesTheMissingLevelsAndLeavesNoTemporaryFile) {
    auto store = adaptor(root + "/deeper");
    const std::string key = "user-1/0123456789abcdef";
    ASSERT_TRUE(store.put(K(key), bytes("sealed chunk"))) << "put";
    EXPECT_EQ(read_local(root + "/deeper/" + key), "sealed chunk");
    // An exact match on the whole tree, so a temporary file left beside the object would fail
    // here.
    EXPECT_THAT(local_files(root), ElementsAre("deeper/" + key));

    auto got = store.get(K(key));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, bytes("sealed chunk"));
    EXPECT_EQ(store.exists(K(key)), true);
    EXPECT_EQ(store.exists(K("user-1")), true);  // a directory counts as present

    ASSERT_TRUE(store.delete_(K(key)));
    EXPECT_EQ(store.exists(K(key)), false);
    EXPECT_TRUE(fs::is_directory(root + "/deeper/user-1"));  // emptied directories stay
}

TEST_F(SftpAdaptorTest, PutReplacesAnExistingObjectThroughTheConflictPath) {
    // Installed before the first put, because the checks at the end expect that put's message to
    // be the first record captured.
    auto capture = foundation::log::install_capture();
    auto store = adaptor(root);
    ASSERT_TRUE(store.put(K("u/k"), bytes("first")));
    EXPECT_EQ(capture->with_message("stored 5 bytes").size(), 1u);
    // OpenSSH's version 3 rename refuses an existing target, so the second put must remove and retry.
    ASSERT_TRUE(store.put(K("u/k"), bytes("second, longer")));
    EXPECT_EQ(read_local(root + "/u/k"), "second, longer");
    EXPECT_EQ(capture->with_message("replaced existing SFTP object after upload rename conflict").size(), 1u);
    // A replacement logs its own message in place of the byte count, so the 14 bytes of "second,
    // longer" must not appear as stored.
    EXPECT_EQ(capture->with_message("stored 14 bytes").size(), 0u);
    EXPECT_THAT(local_files(root), ElementsAre("u/k"));

    // The first record belongs to the 5-byte put, and the last span in its list is the innermost
    // one, the span put opens. Its key and size reach the record through that scope, not through
    // the message.
    const auto spans = capture->records().front().spans;
    ASSERT_FALSE(spans.empty());
    EXPECT_EQ(spans.back()->name, "put");
    EXPECT_EQ(spans.back()->target, "quillmere_core::adapters::sftp_storage_adaptor");
    EXPECT_EQ(capture->records().front().field_in_scope("key"), "u/k");
    EXPECT_EQ(capture->records().front().field_in_scope("size"), "5");
}

// The upload's temporary file disappears before its rename (as when something else on the server
// removes it): the rename fails with nothing in the object's way, and the put fails as a lost upload,
// not as a replacement, leaving no object and no temporary file.
TEST_F(SftpAdaptorTest, ARenameThatFailsWithNoObjectInTheWayFailsTheUpload) {
    const fs::path folder = root + "/u";
    // The folder has to exist before it can be watched; the put then finds it already there.
    fs::create_directories(folder);
    // Non-blocking, so a read cannot hang the thread; the wait happens in poll, whose 10 ms limit
    // lets the loop notice the stop flag.
    const int watcher = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watcher, 0);
    ASSERT_GE(::inotify_add_watch(watcher, folder.c_str(), IN_CREATE), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> removed{0};
    std::thread remover([&] {
        // The buffer is read as event structures below, so it needs their alignment and not that
        // of char.
        alignas(inotify_event) char buffer[4096];
        while (!stop) {
            pollfd fd{watcher, POLLIN, 0};
            if (::poll(&fd, 1, 10) <= 0) continue;
            const ssize_t n = ::read(watcher, buffer, sizeof buffer);
            // One read may return several events of different sizes. Each is a fixed header
            // followed by len bytes of name with its padding, so the step must add both.
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 &&
                    std::string_view(event->name).find(".quillmere-uploading-") != std::string_view::npos) {
                    // Unlinking takes away the name while the server keeps its open file, so the
                    // remaining writes still succeed and the rename is the first step to fail.
                    if (::unlink((folder / event->name).c_str()) == 0) removed.fetch_add(1);
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    });
    // Large enough that its writes take many round trips, so the removal lands before the rename.
    auto store = adaptor(root);
    const auto put = store.put(K("u/k"), Bytes(1 << 20, 7));
    // The flag must be set before the join, or the thread never ends, and the descriptor is closed
    // only after the join because the thread still polls it.
    stop = true;
    remover.join();
    ::close(watcher);

    // Proves that the removal really happened, exactly once; without it the failed put below could
    // have another cause. The retries reuse the same temporary file and create no second one.
    ASSERT_EQ(removed.load(), 1);
    ASSERT_FALSE(put);
    EXPECT_THAT(put.error().message(), StartsWith("failed to finalize SFTP object upload: "));
    EXPECT_FALSE(fs::exists(folder / "k"));
    EXPECT_THAT(local_files(root), ElementsAre());
    EXPECT_EQ(store.exists(K("u/k")), false);
}

TEST_F(SftpAdaptorTest, EmptyObjectsAndLargerObjects) {
    auto store = adaptor(root);
    ASSERT_TRUE(store.put(K("u/empty"), {}));
    EXPECT_TRUE(fs::exists(root + "/u/empty"));
    EXPECT_EQ(fs::file_size(root + "/u/empty"), 0u);
    EXPECT_EQ(store.get(K("u/empty")), Bytes{});

    // 307,217 bytes, an odd length, so a transfer in even-sized blocks ends with a short one.
    Bytes big(300 * 1024 + 17);
    // The values run 7, 38, 69 and so on and wrap at 256, so neighbouring bytes differ and data
    // out of place by a few bytes does not compare equal.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + 7);
    ASSERT_TRUE(store.put(K("u/big"), big));
    EXPECT_EQ(store.get(K("u/big")), big);
    EXPECT_EQ(fs::file_size(root + "/u/big"), big.size());
}

TEST_F(SftpAdaptorTest, MissingObjects) {
    auto store = adaptor(root);
    // Creates the folder "u", so "u/absent" lacks just the file while "nowhere/at/all" lacks its
    // parent folders too. Both must behave as plain absence.
    ASSERT_TRUE(store.put(K("u/present"), bytes("x")));
    auto got = store.get(K("u/absent"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), AppError::Kind::NotFound);
    EXPECT_EQ(got.error().message(), "SFTP object not found: No such file: No such file");
    EXPECT_TRUE(store.delete_(K("u/absent")));
    EXPECT_TRUE(store.delete_(K("nowhere/at/all")));
    EXPECT_EQ(store.exists(K("u/absent")), false);
    EXPECT_EQ(store.exists(K("nowhere/at/all")), false);
}

TEST_F(SftpAdaptorTest, KeysAreCheckedAfterConnectingAndListPrefixesBefore) {
    auto store = adaptor(root);
    // Covers an empty key, a leading slash, a backslash at the start and in the middle, and ".."
    // at the start, middle and end.
    for (const std::string key : {"", "/abs", "\\a", "a\\b", "../x", "a/../b", "x/.."}) {
        auto put = store.put(K(key), bytes("x"));
        ASSERT_FALSE(put) << key;
        EXPECT_EQ(put.error().kind(), AppError::Kind::Validation) << key;
        EXPECT_EQ(store.get(K(key)).error().kind(), AppError::Kind::Validation);
        EXPECT_EQ(store.exists(K(key)).error().kind(), AppError::Kind::Validation);
        EXPECT_EQ(store.delete_(K(key)).error().kind(), AppError::Kind::Validation);
    }
    EXPECT_FALSE(fs::exists(root));  // nothing was written for a refused key
    // The explicit length of 12 keeps the bytes after the NUL, which a plain literal would drop.
    // The key also holds "..", so the expected message shows that NUL is tested for before
    // traversal.
    EXPECT_EQ(store.put(K(std::string("u/a\0/../../x", 12)), bytes("x")).error().message(),
              "SFTP object key must not contain NUL");

    // An unreachable server: object operations report the connection, list its refused prefix.
    SftpSettings settings = peer.key_settings(root);
    // Relies on nothing listening on this port, so the connection fails and the order of the two
    // checks becomes visible in the message.
    settings.port = 1;
    auto unreachable = SftpStorageAdaptor::create(settings);
    ASSERT_TRUE(unreachable);
    EXPECT_THAT(unreachable->get(K("../x")).error().message(), StartsWith("SFTP server not reachable: "));
    EXPECT_EQ(unreachable->list(K("")).error().message(), "SFTP object key is required");
    EXPECT_EQ(unreachable->list(K("../x")).error().message(),
              "SFTP object key must not contain path traversal");
}

// Verify mode needs a confirmed fingerprint whatever the stored policy says, so operations fail
// while connecting and the root is never created.
TEST_F(SftpAdaptorTest, OperationsRefuseSettingsWithoutAConfirmedKey) {
    SftpSettings settings = peer.key_settings(root);
    settings.known_host_key.reset();
    settings.host_key_policy = SftpHostKeyPolicy::TrustOnFirstUse;  // the record's policy changes nothing
    auto store = SftpStorageAdaptor::create(settings);
    ASSERT_TRUE(store);
    auto put = store->put(K("u/k"), bytes("x"));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message(), "SFTP server not reachable: Unknown server key");
    EXPECT_EQ(store->exists(K("u/k")).error().message(), "SFTP server not reachable: Unknown server key");
    EXPECT_EQ(store->list(K("u")).error().message(), "SFTP server not reachable: Unknown server key");
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(SftpAdaptorTest, ListMatchesPrefixesAsPlainText) {
    auto store = adaptor(root);
    // "u10/ab04" and "u1x" extend the text "u1" without lying in that folder, which separates
    // matching by text from matching by folder.
    for (const char* key : {"u1/ab01", "u1/ab02", "u1/cd03", "u1/abx/deep", "u10/ab04", "u1x", "u2/zz"}) {
        ASSERT_TRUE(store.put(K(key), bytes("x"))) << key;
    }
    struct Case {
        std::string prefix;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // A prefix naming a directory still matches by text: its siblings that extend it count too.
        {"u1", {"u1/ab01", "u1/ab02", "u1/abx/deep", "u1/cd03", "u10/ab04", "u1x"}},
        {"u1/", {"u1/ab01", "u1/ab02", "u1/abx/deep", "u1/cd03"}},
        {"u1/ab", {"u1/ab01", "u1/ab02", "u1/abx/deep"}},
        {"u1/ab01", {"u1/ab01"}},  // a file and nothing that merely shares its folder
        {"u", {"u1/ab01", "u1/ab02", "u1/abx/deep", "u1/cd03", "u10/ab04", "u1x", "u2/zz"}},
        {"nothere/ab", {}},  // inside a folder that does not exist: empty, no failure
        {"u1/nothere/x", {}},
    };
    for (const Case& c : cases) {
        auto listed = store.list(K(c.prefix));
        ASSERT_TRUE(listed) << c.prefix << ": " << listed.error();
        std::vector<std::string> got = texts(listed);
        // The server decides the order of entries, so results are sorted before comparing. The
        // expected lists follow byte order, where "/" comes before "0" and "0" before "x", putting
        // "u1/..." ahead of "u10/..." and "u1x" last.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.expected) << c.prefix;
    }

    // Leftovers of interrupted uploads are no objects: never listed. One untouched for two days is
    // removed by the walk; a recent one may belong to an upload still running and stays.
    const std::string recent = root + "/u2/zz.quillmere-uploading-AAAABBBBCCCCDDDD";
    const std::string stale = root + "/u2/zz.quillmere-uploading-EEEEFFFFGGGGHHHH";
    write_local(recent, "partial");
    write_local(stale, "partial");
    const auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
    // Set after the write, which would otherwise reset the time to now. 48 hours is well past the
    // 24-hour limit, while the other file keeps its fresh time.
    fs::last_write_time(stale, two_days_ago);
    EXPECT_THAT(texts(store.list(K("u2/"))), UnorderedElementsAre("u2/zz"));
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_FALSE(fs::exists(stale));
}

// The walk starts in root/u, goes down into "a" and meets "loop", which resolves to root/u again.
// That branch ends there, so the file is listed once and not again under u/a/loop/a.
TEST_F(SftpAdaptorTest, ListSurvivesALinkBackIntoItsOwnTree) {
    auto store = adaptor(root);
    ASSERT_TRUE(store.put(K("u/a/file"), bytes("x")));
    fs::create_directory_symlink(root + "/u", root + "/u/a/loop");
    auto keys = store.list(K("u/"));
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_THAT(texts(keys), ElementsAre("u/a/file"));
}

TEST_F(SftpAdaptorTest, RootSlashGivesKeysWithoutLeadingSlash) {
    auto store = adaptor("/");
    // The root without its leading slash serves as a key prefix. The walk starts at the prefix's
    // folder part, so it covers the test's own folder and not the entire disk, even though the
    // adaptor's root is "/".
    const std::string relative = root.substr(1);
    ASSERT_TRUE(store.put(K(relative + "/u/k"), bytes("x")));
    EXPECT_THAT(texts(store.list(K(relative + "/u"))), ElementsAre(relative + "/u/k"));
}

TEST_F(SftpAdaptorTest, PermissionRefusals) {
    // The unprivileged account may not write in a folder owned by root, nor look inside a closed one.
    const std::string locked = peer.data_dir + "/locked";
    // The folder already exists, so creating the parent passes and the refusal comes from opening
    // the temporary file. The nested key below fails one step earlier, when its folder is created.
    auto as_user = SftpStorageAdaptor::create(peer.password_settings(locked));
    ASSERT_TRUE(as_user);
    auto put = as_user->put(K("k"), bytes("x"));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind(), AppError::Kind::PermissionDenied);
    EXPECT_THAT(put.error().message(),
                StartsWith("failed to open SFTP file for writing: Permission denied: "));

    auto nested = as_user->put(K("u/k"), bytes("x"));
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().kind(), AppError::Kind::PermissionDenied);
    EXPECT_THAT(nested.error().message(), StartsWith("failed to create SFTP directory: Permission denied: "));

    const std::string closed = root + "/closed";
    // Made by the test process and closed to other accounts, so the password user cannot even look
    // up "inner". exists must report that as an error, because "false" would claim the object is
    // absent.
    fs::create_directories(closed + "/inner");
    ::chmod(closed.c_str(), 0700);
    auto user_in_closed = SftpStorageAdaptor::create(peer.password_settings(closed));
    ASSERT_TRUE(user_in_closed);
    auto present = user_in_closed->exists(K("inner"));
    ASSERT_FALSE(present);
    EXPECT_EQ(present.error().kind(), AppError::Kind::PermissionDenied);
    EXPECT_THAT(present.error().message(), StartsWith("failed to check SFTP object: Permission denied: "));
    auto got = user_in_closed->get(K("inner"));
    // The message starts with the wording for a missing object, but the kind tells the two cases
    // apart.
    EXPECT_EQ(got.error().kind(), AppError::Kind::PermissionDenied);
    EXPECT_THAT(got.error().message(), StartsWith("SFTP object not found: Permission denied: "));
}

// The threads share one adaptor, which works because a put opens its own connection. They collide
// on the final name and must settle it through the rename rounds.
TEST_F(SftpAdaptorTest, ConcurrentPutsOfOneKeyBothSucceed) {
    auto store = adaptor(root);
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::vector<std::string> failures;
    for (const char* text : {"from thread one", "from thread two", "from thread three"}) {
        threads.emplace_back([&, text] {
            if (auto put = store.put(K("u/same"), bytes(text)); !put) {
                // Protects the shared list; failures are gathered here and checked once the
                // threads have been joined.
                std::lock_guard lock(mutex);
                failures.push_back(put.error().to_string());
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_THAT(failures, ::testing::IsEmpty());
    // Any of the three may rename last, so the test accepts whichever text won, with no temporary
    // file left beside it.
    EXPECT_THAT(read_local(root + "/u/same"), StartsWith("from thread "));
    EXPECT_THAT(local_files(root), ElementsAre("u/same"));
}

// Same fixture under another suite name, so the connection-test cases can be selected on their
// own.
class SftpConnectionTestTest : public SftpAdaptorTest {};

TEST_F(SftpConnectionTestTest, WithoutAConfirmedKeyOnlyCapturesTheFingerprint) {
    SftpSettings settings = peer.password_settings(root);
    // The process id makes the name unlikely to occur in log lines of earlier runs, so finding it
    // would mean that this test sent it.
    settings.username = "qm-never-authenticated-" + std::to_string(::getpid());
    settings.known_host_key.reset();
    auto result = SftpStorageAdaptor::test_connection(settings);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (TestSftpConnectionResponse{peer.fingerprint, false, false}));
    // Seven characters for "SHA256:" plus 43 of Base64.
    EXPECT_EQ(result->host_key_fingerprint.size(), 50u);
    EXPECT_FALSE(fs::exists(root));
    // Gives the server time to write its log; checked at once, the name could be absent merely
    // because the line had not been written yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_THAT(quillmere_testing::read_text_file(peer.sshd_log), Not(HasSubstr(settings.username)));
}

TEST_F(SftpConnectionTestTest, CreatesAMissingFolderAndLeavesNothingElse) {
    // The surrounding spaces and the trailing slash must be normalised away, or the folder would
    // not be found under the plain path checked below.
    SftpSettings settings = peer.key_settings(" " + root + "/made/here/ ");
    auto first = SftpStorageAdaptor::test_connection(settings);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (TestSftpConnectionResponse{peer.fingerprint, false, true, true}));
    EXPECT_TRUE(fs::is_directory(root + "/made/here"));
    EXPECT_TRUE(local_files(root).empty());

    auto second = SftpStorageAdaptor::test_connection(settings);
    ASSERT_TRUE(second) << second.error();
    // The second run finds the folder made by the first, so root_exists turns true while the other
    // values stay the same.
    EXPECT_EQ(*second, (TestSftpConnectionResponse{peer.fingerprint, true, true, true}));
    EXPECT_TRUE(local_files(root).empty());
}

TEST_F(SftpConnectionTestTest, Failures) {
    // Settings come first, before any traffic.
    SftpSettings bad = peer.key_settings("relative");
    bad.host = "";
    EXPECT_EQ(SftpStorageAdaptor::test_connection(bad).error().message(),
              "SFTP remote folder must start with /");

    SftpSettings other_key = peer.key_settings(root);
    // A single trailing space is enough for a mismatch: the fingerprints are compared exactly,
    // without trimming.
    other_key.known_host_key = peer.fingerprint + " ";
    auto mismatch = SftpStorageAdaptor::test_connection(other_key);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message(), "SFTP server not reachable: Unknown server key");
    EXPECT_FALSE(fs::exists(root));

    // This folder exists and fails on the probe file; "locked/sub" below does not exist and fails
    // while being created, so the two cases reach different steps.
    auto locked = SftpStorageAdaptor::test_connection(peer.password_settings(peer.data_dir + "/locked"));
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind(), AppError::Kind::PermissionDenied);
    EXPECT_THAT(locked.error().message(),
                StartsWith("failed to open SFTP file for writing: Permission denied"));

    auto cannot_create =
        SftpStorageAdaptor::test_connection(peer.password_settings(peer.data_dir + "/locked/sub"));
    ASSERT_FALSE(cannot_create);
    EXPECT_THAT(cannot_create.error().message(),
                StartsWith("failed to create SFTP directory: Permission denied"));

    SftpSettings wrong_password = peer.password_settings(root);
    wrong_password.auth = SftpPasswordAuth{"definitely-wrong-Kx93"};
    auto denied = SftpStorageAdaptor::test_connection(wrong_password);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), "SFTP authentication failed");
    // The debug text carries more detail than the message, so it is checked separately for the
    // attempted password.
    EXPECT_THAT(denied.error().debug(), Not(HasSubstr("Kx93")));
}

}  // namespace

// The shared StoragePort contract, against the same server.
namespace {

// A function of its own because GTEST_SKIP returns without a value, which the factory below cannot
// do.
void skip_without_peer() {
    GTEST_SKIP() << "QM_SFTP_* not set: run through scripts/test";
}

// The contract suite calls this to obtain a port. Peer and root are static, so they are set up
// once and ports made later in the same process work in the same remote folder.
ports::BoxedStoragePort make_contract_port() {
    static const auto peer = quillmere_testing::sftp_peer_from_env();
    if (!peer) {
        // Recorded in the suite's SetUp, so its test body does not run; the port is never used.
        skip_without_peer();
        // These values must pass the checks in create, since its result is used without a test.
        // Building the port opens no connection, so the host need not exist.
        SftpSettings unused{"unset", 22, "unset", SftpPasswordAuth{"unset"}, "/", SftpHostKeyPolicy::Strict,
                            {},      {}};
        return std::make_unique<SftpStorageAdaptor>(std::move(*SftpStorageAdaptor::create(unused)));
    }
    static const std::string root = quillmere_testing::fresh_remote_dir(*peer, "root", "contract");
    auto adaptor = SftpStorageAdaptor::create(peer->key_settings(root));
    if (!adaptor) return nullptr;
    return std::make_unique<SftpStorageAdaptor>(std::move(*adaptor));
}

}  // namespace

// Passes the factory and not a finished port, so nothing touches the server while tests are being
// registered.
QM_INSTANTIATE_STORAGE_PORT_CONTRACT(Sftp,
                                     quillmere_testing::StoragePortContractParam{"sftp", make_contract_port});

}  // namespace quillmere_core::adapters::storage
