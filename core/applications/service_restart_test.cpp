// A service that restarts keeps what was backed up: the stand-in on a data file, stopped (SIGTERM, and
// SIGKILL in the middle of a backup) and started again on the same file, with a fresh client process on
// the same data directory signing in, unlocking and restoring byte for byte.
//
// The restoring client is this test binary run again with QM_RESTART_CHILD set.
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

#include "core/applications/backup/backup_job.hpp"
#include "core/applications/config/tasks.hpp"
#include "core/applications/restore/restore_run.hpp"
#include "core/applications/user/application.hpp"
#include "core/domain/dek.hpp"
#include "foundation/json/codec.hpp"
#include "testing/backed_up_files.hpp"
#include "testing/backup_fixture.hpp"
#include "testing/fixtures.hpp"
#include "testing/scoped_env.hpp"
#include "testing/service_standin_launcher.hpp"

extern char** environ;

namespace quillmere_core::applications {
namespace {

namespace stdfs = std::filesystem;
namespace rs = api_types::remote_storage;
using api_types::encrypted_dek::DekKeyType;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr const char* kEmail = "ada@example.com";
constexpr const char* kAccountPassword = "account password";
constexpr const char* kEncryptionPassword = "encryption password";

const char* env_or_null(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

std::unique_ptr<app_env::AppEnv> client(const std::string& url, const stdfs::path& data_dir) {
    return std::make_unique<app_env::AppEnv>(
        *foundation::url::Url::parse(url),
        std::make_shared<adapters::SqliteLocalIndex>(
            adapters::SqliteLocalIndex::open(data_dir / "local_index.db").value()));
}

// Signs in and unlocks as the program does at every start.
domain::Dek sign_in_and_unlock(const app_env::AppEnv& env) {
    auto login = user::login(env, {kEmail, kAccountPassword});
    EXPECT_TRUE(login) << login.error();
    auto dek = user::unlock_dek(env, kEncryptionPassword, DekKeyType::Password);
    EXPECT_TRUE(dek) << dek.error();
    return std::move(dek.value());
}

std::vector<api_types::backup::BackupResult> back_up(const app_env::AppEnv& env, const domain::Dek& dek,
                                                     const foundation::Uuid& device,
                                                     const foundation::Uuid& config) {
    const auto keys = domain::DerivedKeys::derive(dek).value();
    auto receiver =
        backup::start_backup(env.clone_env(), foundation::SecretArray<32>(dek.bytes()), keys, device, config);
    return quillmere_testing::drain(receiver);
}

// The child's side: a fresh process on the data directory signs in, unlocks and restores the newest
// version of every file into QM_RESTART_INTO.
TEST(ServiceRestartChild, SignsInUnlocksAndRestores) {
    const char* url = env_or_null("QM_RESTART_CHILD");
    if (url == nullptr) GTEST_SKIP() << "runs only as the child of the ServiceRestart tests";
    const auto env = client(url, std::getenv("QM_RESTART_DATA"));
    const domain::Dek dek = sign_in_and_unlock(*env);
    if (HasFailure()) return;
    const auto keys = domain::DerivedKeys::derive(dek).value();
    const auto config = *foundation::Uuid::parse(std::getenv("QM_RESTART_CONFIG"));
    std::vector<restore::RestoreFileSelection> selections;
    for (const auto& file : quillmere_testing::every_backed_up_file(*env, keys, config, 3)) {
        ASSERT_FALSE(file.versions.empty()) << file.path;
        const auto newest =
            std::max_element(file.versions.begin(), file.versions.end(),
                             [](const auto& a, const auto& b) { return a.version < b.version; });
        selections.push_back(
            {newest->version_id, file.path, newest->size, static_cast<std::int32_t>(newest->version)});
    }
    auto receiver = restore::start_restore(env->clone_env(), dek.bytes(), config, std::move(selections),
                                           api_types::restore_job::CustomPath{std::getenv("QM_RESTART_INTO")},
                                           api_types::restore_job::OverwriteBehavior::Overwrite);
    const auto outcome = quillmere_testing::drain(receiver);
    ASSERT_FALSE(outcome.empty());
    EXPECT_TRUE(std::holds_alternative<api_types::restore::Completed>(outcome.back()))
        << foundation::json::to_json_text(outcome.back());
}

class ServiceRestart : public ::testing::Test {
  protected:
    void SetUp() override {
        stdfs::create_directories(data_dir_);
        stdfs::create_directories(storage_);
        stdfs::create_directories(tmp_ / "service");
        standin_.emplace(options());
        env_ = client(standin_->url(), data_dir_);
        ASSERT_TRUE(user::create_user(*env_, {"Ada", kEmail, kAccountPassword}));
        standin_->confirm_address(kEmail);
        ASSERT_TRUE(user::login(*env_, {kEmail, kAccountPassword}));
        ASSERT_TRUE(user::update_dek(*env_, dek_, kEncryptionPassword, DekKeyType::Password));
        auto device = config::tasks::get_or_create_device(*env_, "Laptop", std::string("machine-restart"));
        ASSERT_TRUE(device) << device.error();
        device_ = device->id;
        auto storage = config::tasks::add_storage(*env_, foundation::SecretArray<32>(dek_.bytes()), "Folder",
                                                  rs::LocalFilesystemConfig{storage_.string()});
        ASSERT_TRUE(storage) << storage.error();
        auto created = config::tasks::create_backup_config(
            *env_, keys_, {storage->id, "Documents", device_, "~/Documents", {}, {}});
        ASSERT_TRUE(created) << created.error();
        config_ = created->id;
    }

    quillmere_testing::StandinOptions options() const {
        return quillmere_testing::on_data_file(tmp_ / "service" / "records.db");
    }

    void put(const std::string& name, Bytes bytes) {
        stdfs::create_directories((source_ / name).parent_path());
        quillmere_testing::write_file(source_ / name, bytes);
    }

    // Stops the stand-in with `signal`; the client of that stand-in goes with it.
    void stop_standin(int signal) {
        standin_->stop(signal);
        standin_.reset();
    }

    // Starts the stand-in again on the same file, with a new client that has not signed in yet.
    void start_standin() {
        env_.reset();
        standin_.emplace(options());
        env_ = client(standin_->url(), data_dir_);
    }

    // A fresh client process on the same data directory restores everything into a new folder, which
    // must then hold the source folder byte for byte.
    void expect_a_fresh_client_restores_the_source() {
        const stdfs::path into = tmp_ / ("restored-" + std::to_string(++restores_));
        std::vector<std::string> vars = {
            "QM_RESTART_CHILD=" + standin_->url(), "QM_RESTART_DATA=" + data_dir_.string(),
            "QM_RESTART_CONFIG=" + config_.to_string(), "QM_RESTART_INTO=" + into.string()};
        for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string self = stdfs::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=ServiceRestartChild.SignsInUnlocksAndRestores";
        char* argv[] = {self.data(), filter.data(), nullptr};
        pid_t child = -1;
        ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the restoring client failed";
        EXPECT_EQ(quillmere_testing::read_tree(into), quillmere_testing::read_tree(source_));
    }

    quillmere_testing::TempDir tmp_;
    stdfs::path home_ = tmp_ / "home";
    stdfs::path source_ = home_ / "Documents";
    stdfs::path data_dir_ = tmp_ / "data";
    stdfs::path storage_ = tmp_ / "storage";
    quillmere_testing::ScopedEnv home_scope_{"HOME", home_.string()};
    std::optional<quillmere_testing::ServiceStandin> standin_;
    std::unique_ptr<app_env::AppEnv> env_;
    domain::Dek dek_ = domain::Dek::generate().value();
    domain::DerivedKeys keys_ = domain::DerivedKeys::derive(dek_).value();
    foundation::Uuid device_, config_;
    int restores_ = 0;
};

TEST_F(ServiceRestart, BackupsSurviveAStopAndAKillInTheMiddleOfABackup) {
    if (HasFatalFailure()) return;
    put("big", quillmere_testing::noise_bytes(5 * kMiB + 3, 1));
    put("empty", {});
    put("notes/small", Bytes{'h', 'i'});
    auto first = back_up(*env_, dek_, device_, config_);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(quillmere_testing::result_name(first.back()), "CleanupCompleted");

    // A stop between runs loses nothing: the restarted stand-in holds every record it held.
    const auto before_stop = standin_->control("records");
    stop_standin(SIGTERM);
    start_standin();
    EXPECT_EQ(standin_->control("records"), before_stop);
    expect_a_fresh_client_restores_the_source();
    if (HasFatalFailure()) return;

    // A kill while calls of a backup are in flight loses those calls only; the next run backs up what
    // the killed one did not finish.
    ASSERT_TRUE(sign_in_and_unlock(*env_) == dek_);
    put("later/two-mib-and-one", quillmere_testing::noise_bytes(2 * kMiB + 1, 2));
    put("later/other", quillmere_testing::noise_bytes(70'000, 3));
    put("notes/small", Bytes{'h', 'i', '!'});
    env_->service_calls_in_flight = 1;
    const std::string held = "api/chunk/create";
    standin_->delay_next(held, 0);  // the first registration passes
    standin_->delay_next(held, 600'000);
    std::thread killed_run([&] { (void)back_up(*env_, dek_, device_, config_); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (standin_->requests_to(held).size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool arrived = standin_->requests_to(held).size() >= 2;
    // A large file makes its calls beside the held one: from now on every call is held as it arrives,
    // so that the records read next are the ones the kill finds.
    standin_->control("next", {{"delay_ms", 600'000}, {"times", 1'000'000}});
    const auto before_kill = standin_->control("records");
    stop_standin(SIGKILL);
    killed_run.join();
    ASSERT_TRUE(arrived) << "the second chunk registration never arrived";

    start_standin();
    EXPECT_EQ(standin_->control("records"), before_kill);
    EXPECT_TRUE(sign_in_and_unlock(*env_) == dek_);
    const auto next = back_up(*env_, dek_, device_, config_);
    ASSERT_FALSE(next.empty());
    for (const auto& r : next) {
        EXPECT_FALSE(std::holds_alternative<api_types::backup::FileFailed>(r))
            << foundation::json::to_json_text(r);
        EXPECT_FALSE(std::holds_alternative<api_types::backup::Failed>(r))
            << foundation::json::to_json_text(r);
    }
    EXPECT_EQ(quillmere_testing::result_name(next.back()), "CleanupCompleted");
    expect_a_fresh_client_restores_the_source();
}

}  // namespace
}  // namespace quillmere_core::applications
