// Two computers of one account over one storage, against the service stand-in over HTTP: computer A's
// garbage collection runs in a process of its own (this test binary again, with QM_GC_CHILD set) while
// computer B, with its own device, configuration and local index, backs up the same content between
// the collection's answer and its deletions. Every version the service holds complete must restore,
// whatever B did meanwhile, and a later collection frees everything once nothing uses it.
//
// The child tells the parent on a pipe when it is about to make its first deletion, and can be held
// there (or before a later deletion) until the parent writes to it, so the interleaving is driven, not
// timed; with slowed deletions the two computers run freely side by side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/adapters/sqlite_local_index.hpp"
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

extern char** environ;

namespace quillmere_core::applications::gc {
namespace {

namespace stdfs = std::filesystem;
namespace rs = api_types::remote_storage;
namespace br = api_types::backup;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kEmail = "two@example.com";
constexpr const char* kPassword = "correct horse battery";
// QM_GC_PROBE_FILES sets another count, for the probe that measures how many versions a race loses.
const int kFiles = [] {
    const char* probe = std::getenv("QM_GC_PROBE_FILES");
    return probe != nullptr ? std::max(2, std::atoi(probe)) : 12;
}();
constexpr int kChildToParent = 3;  // the child's descriptors of the two pipes
constexpr int kParentToChild = 4;

const char* env_or_null(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// Forwards to the adaptor the factory built; every deletion first runs `before_delete` with its number.
class WatchedDeletes final : public ports::StoragePort {
  public:
    WatchedDeletes(ports::BoxedStoragePort inner, std::function<void(std::size_t)> before_delete)
        : inner_(std::move(inner)), before_delete_(std::move(before_delete)) {}
    Result<void> put(const ports::ObjectKey& key, std::vector<std::uint8_t> data) override {
        return inner_->put(key, std::move(data));
    }
    Result<std::vector<std::uint8_t>> get(const ports::ObjectKey& key) override { return inner_->get(key); }
    Result<void> delete_(const ports::ObjectKey& key) override {
        before_delete_(++deletes_);
        return inner_->delete_(key);
    }
    Result<std::vector<ports::ObjectKey>> list(const ports::ObjectKey& prefix) override {
        return inner_->list(prefix);
    }
    Result<bool> exists(const ports::ObjectKey& key) override { return inner_->exists(key); }

  private:
    ports::BoxedStoragePort inner_;
    std::function<void(std::size_t)> before_delete_;
    std::size_t deletes_ = 0;
};

// One computer's client: its own local index, the storage factory pointed at the test's S3 server.
struct ComputerEnv : app_env::AppEnv {
    using AppEnv::AppEnv;
    adapters::storage::StorageFactoryOptions factory;
    std::function<void(std::size_t)> before_delete;  // the collecting child's watch on its deletions
    ComputerEnv clone_env() const { return *this; }
    Result<ports::BoxedStoragePort> storage_factory(const rs::RemoteStorageConfig& config,
                                                    const foundation::Uuid& id) const {
        auto port = adapters::storage::create_storage_port(config, id, false, factory);
        if (!port || !before_delete) return port;
        return std::make_unique<WatchedDeletes>(std::move(*port), before_delete);
    }
};

ComputerEnv computer(const std::string& url, const stdfs::path& index, const std::optional<std::string>& s3) {
    stdfs::create_directories(index.parent_path());
    ComputerEnv env(*foundation::url::Url::parse(url), std::make_shared<adapters::SqliteLocalIndex>(
                                                           adapters::SqliteLocalIndex::open(index).value()));
    if (s3) env.factory.s3_endpoint = *s3;
    return env;
}

void write_line(int fd, const std::string& line) {
    const std::string text = line + "\n";
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// A line without its end; empty at the end of the stream.
std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

// Computer A's collection: signs in, runs one collection and reports its outcome. Before its first
// deletion it says "deleting"; when QM_GC_HOLD_BEFORE is n it says "held" before deletion n and waits
// for a line from the parent; QM_GC_DELETE_MS slows every deletion as a far storage's round trip would.
TEST(GcAcrossComputersChild, Run) {
    const char* url = env_or_null("QM_GC_CHILD");
    if (url == nullptr) GTEST_SKIP() << "runs only as the child of the GcAcrossComputers tests";
    const auto dek_bytes = foundation::encoding::hex_decode(std::getenv("QM_GC_DEK")).value();
    const domain::Dek dek(std::span<const std::uint8_t, 32>(dek_bytes.data(), 32));
    const char* s3 = env_or_null("QM_GC_S3_ENDPOINT");
    auto env = computer(url, std::getenv("QM_GC_INDEX"), s3 ? std::optional<std::string>(s3) : std::nullopt);
    ASSERT_TRUE(env.user_api.login({kEmail, kPassword}));
    const std::size_t hold_before = std::strtoul(std::getenv("QM_GC_HOLD_BEFORE"), nullptr, 10);
    const long delete_ms = std::strtol(std::getenv("QM_GC_DELETE_MS"), nullptr, 10);
    env.before_delete = [&](std::size_t nth) {
        if (nth == 1) write_line(kChildToParent, "deleting");
        if (nth == hold_before) {
            write_line(kChildToParent, "held");
            (void)read_line(kParentToChild);
        }
        if (delete_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delete_ms));
    };
    auto result = run_gc(env, foundation::SecretArray<32>(dek.bytes()));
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

class GcAcrossComputers : public ::testing::TestWithParam<std::tuple<std::string, Scenario>> {
  protected:
    void SetUp() override {
        if (std::get<0>(GetParam()) == "s3") {
            auto peer = quillmere_testing::s3_peer_with_fresh_bucket("qm-gc-two-");
            if (!peer) GTEST_SKIP() << "the S3 peer is not running (scripts/test starts it)";
            settings_ = peer->credentials;
            s3_ = peer->endpoint;
        } else {
            stdfs::create_directories(tmp_ / "storage");
            settings_ = rs::LocalFilesystemConfig{(tmp_ / "storage").string()};
        }
        a_.emplace(computer(standin_.url(), tmp_ / "a" / "local_index.db", s3_));
        b_.emplace(computer(standin_.url(), tmp_ / "b" / "local_index.db", s3_));
        ASSERT_TRUE(a_->user_api.create_user({"Two", kEmail, kPassword}));
        standin_.confirm_address(kEmail);
        for (auto* env : {&*a_, &*b_}) ASSERT_TRUE(env->user_api.login({kEmail, kPassword}));
        auto storage = config::tasks::add_storage(*a_, key(), "Shared", settings_);
        ASSERT_TRUE(storage) << storage.error();
        storage_id_ = storage->id;
        ASSERT_TRUE(a_->gc_api.update_retention_settings({0}));

        // The same files on both computers; the first of two chunks.
        files_["f0"] = quillmere_testing::noise_bytes(2 * 1024 * 1024 + 17, 1);
        for (int i = 1; i < kFiles; ++i)
            files_["f" + std::to_string(i)] = quillmere_testing::noise_bytes(1000 + 37 * i, 100 + i);
        for (auto [env, name, config] :
             {std::tuple{&*a_, "a", &a_config_}, std::tuple{&*b_, "b", &b_config_}}) {
            auto device = config::tasks::get_or_create_device(*env, name, "machine-" + std::string(name));
            ASSERT_TRUE(device) << device.error();
            const stdfs::path source = tmp_ / name / "Data";
            stdfs::create_directories(source);
            for (const auto& [file, bytes] : files_) quillmere_testing::write_file(source / file, bytes);
            auto created = config::tasks::create_backup_config(
                *env, keys_, {storage_id_, name, device->id, source.string(), {}, {}});
            ASSERT_TRUE(created) << created.error();
            config->id = created->id;
            config->device = device->id;
        }
    }

    foundation::SecretArray<32> key() const { return foundation::SecretArray<32>(dek_.bytes()); }

    struct Config {
        foundation::Uuid id;
        foundation::Uuid device;
    };

    std::vector<br::BackupResult> back_up(const ComputerEnv& env, const Config& config) {
        auto receiver = backup::start_backup(env.clone_env(), key(), keys_, config.device, config.id);
        auto results = quillmere_testing::drain(receiver);
        EXPECT_FALSE(results.empty());
        // "Completed" alone when there was nothing to back up.
        if (!results.empty()) {
            EXPECT_TRUE(std::holds_alternative<br::CleanupCompleted>(results.back()) ||
                        std::holds_alternative<br::Completed>(results.back()))
                << foundation::json::to_json_text(results.back());
        }
        return results;
    }

    // Every version of the configuration, complete ones only when asked.
    std::vector<restore::RestoreFileSelection> versions(const ComputerEnv& env, const Config& config,
                                                        bool complete_only) {
        std::vector<restore::RestoreFileSelection> out;
        for (const auto& file : quillmere_testing::every_backed_up_file(env, keys_, config.id, 100))
            for (const auto& v : file.versions)
                if (!complete_only || backup::detail::is_complete(v.status))
                    out.push_back({v.version_id, file.path, v.size, static_cast<std::int32_t>(v.version)});
        return out;
    }

    // How many of the configuration's complete versions restore byte for byte; each one that does not
    // fails the test.
    int restorable(const ComputerEnv& env, const Config& config) {
        int good = 0;
        for (const auto& selection : versions(env, config, true)) {
            const auto into = tmp_ / "restored" / std::to_string(restores_++);
            restore::RestoreRunOptions options;
            options.make_storage = [factory = env.factory](const auto& settings, const auto& id,
                                                           bool restored) {
                return adapters::storage::create_storage_port(settings, id, restored, factory);
            };
            auto receiver = restore::start_restore(env.clone_env(), dek_.bytes(), config.id, {selection},
                                                   api_types::restore_job::CustomPath{into.string()},
                                                   api_types::restore_job::OverwriteBehavior::Overwrite,
                                                   std::move(options));
            const auto outcome = quillmere_testing::drain(receiver);
            const std::string name = stdfs::path(selection.file_path).filename().string();
            const bool restored =
                !outcome.empty() && std::holds_alternative<api_types::restore::Completed>(outcome.back()) &&
                quillmere_testing::read_tree(into) == std::map<std::string, Bytes>{{name, files_.at(name)}};
            EXPECT_TRUE(restored) << selection.file_path
                                  << " is complete at the service but does not restore: "
                                  << (outcome.empty() ? "" : foundation::json::to_json_text(outcome.back()));
            good += restored ? 1 : 0;
        }
        return good;
    }

    // The objects under the account's prefix in the shared storage.
    std::size_t stored_objects() {
        auto port = adapters::storage::create_storage_port(settings_, storage_id_, false, a_->factory);
        EXPECT_TRUE(port) << port.error();
        const auto user = a_->remote_storage_api.get_by_id({storage_id_}).value().storage.user_id;
        auto listed = (*port)->list(ports::ObjectKey(user.to_string() + "/"));
        EXPECT_TRUE(listed) << listed.error();
        return listed ? listed->size() : 0;
    }

    // Starts computer A's collection in a process of its own.
    void start_collection(std::size_t hold_before, int delete_ms) {
        int up[2], down[2];
        ASSERT_EQ(::pipe2(up, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(down, O_CLOEXEC), 0);
        std::vector<std::string> vars = {"QM_GC_CHILD=" + standin_.url(),
                                         "QM_GC_DEK=" + foundation::encoding::hex_encode(dek_.bytes()),
                                         "QM_GC_INDEX=" + (tmp_ / "a" / "local_index.db").string(),
                                         "QM_GC_S3_ENDPOINT=" + s3_.value_or(""),
                                         "QM_GC_HOLD_BEFORE=" + std::to_string(hold_before),
                                         "QM_GC_DELETE_MS=" + std::to_string(delete_ms)};
        for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string self = stdfs::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=GcAcrossComputersChild.Run";
        char* argv[] = {self.data(), filter.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, up[1], kChildToParent);
        posix_spawn_file_actions_adddup2(&actions, down[0], kParentToChild);
        const int spawned = ::posix_spawn(&child_, self.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(up[1]);
        ::close(down[0]);
        from_child_ = up[0];
        to_child_ = down[1];
        ASSERT_EQ(spawned, 0);
    }

    // The child's last word once it has ended ("done N", "failed ..."), or empty when it was killed.
    std::string end_collection(bool kill) {
        if (kill) ::kill(child_, SIGKILL);
        std::string last;
        for (std::string line; !(line = read_line(from_child_)).empty();) last = line;
        int status = 0;
        ::waitpid(child_, &status, 0);
        child_ = -1;
        ::close(from_child_);
        ::close(to_child_);
        return kill ? std::string() : last;
    }

    void TearDown() override {
        if (child_ > 0) end_collection(true);
    }

    quillmere_testing::ServiceStandin standin_;
    quillmere_testing::TempDir tmp_;
    rs::RemoteStorageConfig settings_;
    std::optional<std::string> s3_;
    std::optional<ComputerEnv> a_, b_;
    domain::Dek dek_ = domain::Dek::generate().value();
    domain::DerivedKeys keys_ = domain::DerivedKeys::derive(dek_).value();
    foundation::Uuid storage_id_;
    Config a_config_, b_config_;
    std::map<std::string, Bytes> files_;
    pid_t child_ = -1;
    int from_child_ = -1, to_child_ = -1;
    int restores_ = 0;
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
    ASSERT_EQ(read_line(from_child_), "deleting");
    if (scenario == Scenario::Stopped) {
        ASSERT_EQ(read_line(from_child_), "held");
        end_collection(true);  // after half of its deletions, never to confirm them
    } else if (scenario == Scenario::Held) {
        ASSERT_EQ(read_line(from_child_), "held");
    }

    // B backs the same content up while A's collection holds its chunks.
    const auto first = back_up(*b_, b_config_);
    const auto failed = quillmere_testing::all_of<br::FileFailed>(first);
    for (const auto& f : failed) EXPECT_EQ(f.reason, backup::kContentBeingCleanedUpMessage) << f.file_path;
    EXPECT_TRUE(quillmere_testing::all_of<br::Failed>(first).empty());

    std::string collection = "stopped";
    if (scenario != Scenario::Stopped) {
        if (scenario == Scenario::Held) write_line(to_child_, "go");
        collection = end_collection(false);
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
    EXPECT_EQ(versions(*b_, b_config_, true).size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(restorable(*b_, b_config_), kFiles);

    // Nothing is left over: once B's versions are gone too, a collection frees every object.
    for (const auto& v : versions(*b_, b_config_, false))
        ASSERT_TRUE(b_->remote_file_version_api.move_to_bin({v.version_id}));
    auto last = run_gc(*b_, key());
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(stored_objects(), 0u);
    auto after = b_->gc_api.collect();
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE(after->orphaned_chunks.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Storage, GcAcrossComputers,
    ::testing::Combine(::testing::Values("local", "s3"),
                       ::testing::Values(Scenario::Held, Scenario::Slowed, Scenario::Stopped)),
    [](const auto& info) { return std::get<0>(info.param) + "_" + scenario_name(std::get<1>(info.param)); });

}  // namespace
}  // namespace quillmere_core::applications::gc
