// kill -9 of a real backup process at chosen points, against the service stand-in over HTTP and a
// local storage folder, then a run to completion: every file ends up backed up, and every version the
// service holds complete restores byte for byte.
//
// The child is this test binary run again with QM_KILL_CHILD set; it signs in and runs one backup.
// A point is "the n-th call to a path in the child's run": the stand-in holds that call for a while
// (and carries it out afterwards, as a service whose answer was lost would), and the child is killed
// as soon as the call has arrived.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/adapters/aes_gcm_encryptor.hpp"
#include "core/adapters/sqlite_local_index.hpp"
#include "core/app_env/app_env.hpp"
#include "core/applications/backup/backup_config/backup_config.hpp"
#include "core/applications/backup/backup_job.hpp"
#include "core/applications/restore/restore_run.hpp"
#include "core/domain/dek.hpp"
#include "foundation/encoding/encoding.hpp"
#include "foundation/json/codec.hpp"
#include "testing/backup_fixture.hpp"
#include "testing/fixtures.hpp"
#include "testing/service_standin_launcher.hpp"

extern char** environ;

namespace quillmere_core::applications::backup {
namespace {

namespace stdfs = std::filesystem;
namespace rs = api_types::remote_storage;
namespace rr = api_types::restore;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr const char* kEmail = "kill@example.com";
constexpr const char* kPassword = "correct horse battery";
constexpr int kHoldMs = 1000;  // how long the stand-in holds the call the child is killed in

const char* env_or_null(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

app_env::AppEnv signed_in_env(const std::string& url, const stdfs::path& index_path) {
    app_env::AppEnv env(
        *foundation::url::Url::parse(url),
        std::make_shared<adapters::SqliteLocalIndex>(adapters::SqliteLocalIndex::open(index_path).value()));
    auto login = env.user_api.login({kEmail, kPassword});
    EXPECT_TRUE(login) << login.error();
    return env;
}

std::vector<api_types::backup::BackupResult> run_backup_in(const app_env::AppEnv& env, const domain::Dek& dek,
                                                           const foundation::Uuid& device,
                                                           const foundation::Uuid& config) {
    const auto keys = domain::DerivedKeys::derive(dek).value();
    auto receiver = start_backup(env.clone_env(), DataKey(dek.bytes()), keys, device, config);
    return quillmere_testing::drain(receiver);
}

// The child's side: one backup with what the parent handed over, then exit.
TEST(BackupKillChild, Run) {
    const char* url = env_or_null("QM_KILL_CHILD");
    if (url == nullptr) GTEST_SKIP() << "runs only as the child of the BackupKill tests";
    const auto dek_bytes = foundation::encoding::hex_decode(std::getenv("QM_KILL_DEK")).value();
    const domain::Dek dek(std::span<const std::uint8_t, 32>(dek_bytes.data(), 32));
    auto env = signed_in_env(url, std::getenv("QM_KILL_INDEX"));
    // The points are counted in one known order of calls: one call at a time, one file at a time.
    env.service_calls_in_flight = 1;
    env.backup_parallelism = 1;
    (void)run_backup_in(env, dek, *foundation::Uuid::parse(std::getenv("QM_KILL_DEVICE")),
                        *foundation::Uuid::parse(std::getenv("QM_KILL_CONFIG")));
}

struct KillPoint {
    const char* path;
    int nth;
};

class BackupKill : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        standin_.control("repeated_versions", {{"accept", GetParam()}});
        stdfs::create_directories(index_path_.parent_path());
        env_.emplace(*foundation::url::Url::parse(standin_.url()),
                     std::make_shared<adapters::SqliteLocalIndex>(
                         adapters::SqliteLocalIndex::open(tmp_ / "state" / "setup.db").value()));
        ASSERT_TRUE(env_->user_api.create_user({"Kay", kEmail, kPassword}));
        standin_.confirm_address(kEmail);
        ASSERT_TRUE(env_->user_api.login({kEmail, kPassword}));
        const auto device = env_->local_device_api.create({"machine-1", "Laptop", "linux"});
        ASSERT_TRUE(device) << device.error();
        device_ = device->id;

        stdfs::create_directories(tmp_ / "storage");
        const rs::RemoteStorageConfig settings = rs::LocalFilesystemConfig{(tmp_ / "storage").string()};
        const std::string json = foundation::json::to_json_text(settings);
        auto sealed = adapters::AesGcmEncryptor::create(dek_.bytes())
                          .value()
                          .encrypt(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()))
                          .value();
        const auto storage = env_->remote_storage_api.create(
            {"Folder", rs::RemoteStorageType::LocalFilesystem, model::to_base64(std::move(sealed))});
        ASSERT_TRUE(storage) << storage.error();
        auto request = backup_config::encrypt_create_config_request(source_.string(), storage->id, "Data",
                                                                    device_, {}, {}, keys_);
        ASSERT_TRUE(request);
        const auto config = env_->backup_config_api.create(std::move(*request));
        ASSERT_TRUE(config) << config.error();
        config_ = config->id;

        files_ = {{"a-big", quillmere_testing::noise_bytes(5 * kMiB + 3, 1)},
                  {"b-empty", {}},
                  {"c-two-mib-and-one", quillmere_testing::noise_bytes(2 * kMiB + 1, 2)},
                  {"d-small", Bytes{'h', 'i'}}};
        stdfs::create_directories(source_);
        for (const auto& [name, bytes] : files_) quillmere_testing::write_file(source_ / name, bytes);
    }

    // Starts the child, waits for the point's call to arrive at the stand-in and kills the child.
    void kill_at(const KillPoint& point) {
        const std::size_t before = standin_.requests_to(point.path).size();
        for (int i = 1; i < point.nth; ++i) standin_.delay_next(point.path, 0);  // passes untouched
        standin_.delay_next(point.path, kHoldMs);

        const std::string dek_hex = foundation::encoding::hex_encode(dek_.bytes());
        std::vector<std::string> vars = {"QM_KILL_CHILD=" + standin_.url(), "QM_KILL_DEK=" + dek_hex,
                                         "QM_KILL_INDEX=" + index_path_.string(),
                                         "QM_KILL_DEVICE=" + device_.to_string(),
                                         "QM_KILL_CONFIG=" + config_.to_string()};
        for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string self = stdfs::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=BackupKillChild.Run";
        char* argv[] = {self.data(), filter.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t child = -1;
        ASSERT_EQ(::posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool arrived = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (standin_.requests_to(point.path).size() >= before + static_cast<std::size_t>(point.nth)) {
                arrived = true;
                break;
            }
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child) {
                child = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (child > 0) {
            ::kill(child, SIGKILL);
            int status = 0;
            ::waitpid(child, &status, 0);
        }
        EXPECT_TRUE(arrived) << point.path << " #" << point.nth << " never arrived";
        // Let the held call finish at the stand-in, as it would at a service.
        std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs + 200));
    }

    quillmere_testing::ServiceStandin standin_;
    quillmere_testing::TempDir tmp_;
    stdfs::path source_ = tmp_ / "Data";
    stdfs::path index_path_ = tmp_ / "state" / "local_index.db";
    domain::Dek dek_ = domain::Dek::generate().value();
    domain::DerivedKeys keys_ = domain::DerivedKeys::derive(dek_).value();
    std::optional<app_env::AppEnv> env_;
    foundation::Uuid device_;
    foundation::Uuid config_;
    std::map<std::string, Bytes> files_;
};

TEST_P(BackupKill, RunsKilledAtSeveralPointsThenOneToCompletionLoseNothing) {
    // Mid-file, after a chunk's object was written; as the first status update of a version is made;
    // after a version is complete but before the index knows; late in the second file.
    for (const KillPoint& point :
         {KillPoint{"api/chunk/create", 2}, KillPoint{"api/remote_file_version/update_status", 1},
          KillPoint{"api/backup_job/file/complete", 2},
          KillPoint{"api/remote_file_version/update_status", 4}}) {
        SCOPED_TRACE(::testing::Message() << point.path << " #" << point.nth);
        kill_at(point);
    }

    auto env = signed_in_env(standin_.url(), index_path_);
    const auto results = run_backup_in(env, dek_, device_, config_);
    ASSERT_FALSE(results.empty());
    for (const auto& r : results) {
        EXPECT_FALSE(std::holds_alternative<api_types::backup::FileFailed>(r))
            << foundation::json::to_json_text(r);
        EXPECT_FALSE(std::holds_alternative<api_types::backup::Failed>(r))
            << foundation::json::to_json_text(r);
    }

    // A refusing service made the retries look the file's versions up.
    if (!GetParam()) {
        EXPECT_FALSE(standin_.requests_to("api/remote_file_version/list_backed_up_files").empty());
    }

    // Every file is marked, under a version the service holds complete.
    std::map<std::string, std::vector<restore::RestoreFileSelection>> complete;  // by path
    std::optional<Bytes> cursor;
    do {
        auto page = env.remote_file_version_api.list_backed_up_files({config_, cursor, 100});
        ASSERT_TRUE(page) << page.error();
        for (const auto& file : page->files) {
            auto path = domain::metadata_crypto::decrypt_file_path({file.encrypted_name, file.name_nonce, {}},
                                                                   keys_.metadata_key.bytes());
            ASSERT_TRUE(path);
            for (const auto& v : file.versions) {
                if (!detail::is_complete(v.status)) continue;
                complete[*path].push_back(
                    {v.version_id, *path, v.size, static_cast<std::int32_t>(v.version)});
            }
        }
        cursor = page->has_more ? page->next_cursor : std::nullopt;
    } while (cursor);
    for (const auto& [name, bytes] : files_) {
        const std::string path = (source_ / name).string();
        SCOPED_TRACE(path);
        auto entry = env.local_index->get_by_path(config_, path).value();
        ASSERT_TRUE(entry && entry->last_backed_up_version && entry->synced_at);
        EXPECT_TRUE(std::ranges::any_of(complete[path], [&](const auto& selection) {
            return selection.version == *entry->last_backed_up_version;
        }));
    }

    // Every complete version comes back as the file it was (the files never changed).
    int restored = 0;
    for (const auto& [path, selections] : complete) {
        for (const auto& selection : selections) {
            const auto into = tmp_ / "restored" / std::to_string(restored++);
            auto receiver = restore::start_restore(env.clone_env(), dek_.bytes(), config_, {selection},
                                                   api_types::restore_job::CustomPath{into.string()},
                                                   api_types::restore_job::OverwriteBehavior::Overwrite);
            const auto outcome = quillmere_testing::drain(receiver);
            ASSERT_FALSE(outcome.empty());
            ASSERT_TRUE(std::holds_alternative<rr::Completed>(outcome.back()))
                << path << " v" << selection.version << ": "
                << foundation::json::to_json_text(outcome.back());
            const std::string name = stdfs::path(path).filename().string();
            EXPECT_EQ(quillmere_testing::read_tree(into),
                      (std::map<std::string, Bytes>{{name, files_.at(name)}}))
                << path << " v" << selection.version;
        }
    }
    EXPECT_GE(restored, static_cast<int>(files_.size()));
}

INSTANTIATE_TEST_SUITE_P(Service, BackupKill, ::testing::Values(false, true), [](const auto& info) {
    return info.param ? "AcceptingRepeatedNumbers" : "Refusing";
});

}  // namespace
}  // namespace quillmere_core::applications::backup
