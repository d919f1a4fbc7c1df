#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <map>
#include <tuple>
#include <variant>

#include "api_types/remote_storage.hpp"
#include "core/adapters/storage/storage_factory.hpp"
#include "core/app_env/app_env.hpp"
#include "core/applications/backup/backup_job.hpp"
#include "core/applications/backup/file_version_start.hpp"
#include "core/applications/config/tasks.hpp"
#include "core/applications/restore/restore_run.hpp"
#include "core/domain/dek.hpp"
#include "core/ports/storage.hpp"
#include "foundation/encoding/encoding.hpp"
#include "foundation/json/codec.hpp"
#include "testing/backed_up_files.hpp"
#include "testing/backup_fixture.hpp"
#include "testing/fixtures.hpp"
#include "testing/peers/s3_peer.hpp"
#include "testing/service_standin_launcher.hpp"

// Two computers of one account in two processes: the test binary runs itself again as the other
// computer, which talks to the parent over two pipes, so that the parent can hold it at a chosen point
// (its step reported on one pipe, a line on the other to go on) instead of timing the two.
namespace quillmere_testing {

// An adaptor the factory built, with every call passed on: a watch on some of its calls overrides those.
class WatchedStorage : public quillmere_core::ports::StoragePort {
  public:
    using ObjectKey = quillmere_core::ports::ObjectKey;
    template <class T>
    using Result = quillmere_core::Result<T>;

    explicit WatchedStorage(quillmere_core::ports::BoxedStoragePort inner) : inner_(std::move(inner)) {}
    Result<void> put(const ObjectKey& key, std::vector<std::uint8_t> data) override {
        return inner_->put(key, std::move(data));
    }
    Result<std::vector<std::uint8_t>> get(const ObjectKey& key) override { return inner_->get(key); }
    Result<void> delete_(const ObjectKey& key) override { return inner_->delete_(key); }
    Result<std::vector<ObjectKey>> list(const ObjectKey& prefix) override { return inner_->list(prefix); }
    Result<bool> exists(const ObjectKey& key) override { return inner_->exists(key); }
    void defer_durability() override { inner_->defer_durability(); }
    Result<void> flush() override { return inner_->flush(); }
    quillmere_core::ports::BarrierOutcome flush_objects(std::span<const ObjectKey> keys) override {
        return inner_->flush_objects(keys);
    }

  protected:
    quillmere_core::ports::StoragePort& inner() { return *inner_; }

  private:
    quillmere_core::ports::BoxedStoragePort inner_;
};

// One computer's client: its own local index, the storage factory pointed at the test's storage; each
// adaptor built goes through `wrap` when set (a watch on its calls).
struct ComputerEnv : quillmere_core::app_env::AppEnv {
    using AppEnv::AppEnv;
    quillmere_core::adapters::storage::StorageFactoryOptions factory;
    std::function<quillmere_core::ports::BoxedStoragePort(quillmere_core::ports::BoxedStoragePort)> wrap;
    ComputerEnv clone_env() const { return *this; }
    quillmere_core::Result<quillmere_core::ports::BoxedStoragePort> storage_factory(
        const api_types::remote_storage::RemoteStorageConfig& config, const foundation::Uuid& id) const;
};

ComputerEnv computer(const std::string& url, const std::filesystem::path& index,
                     const std::optional<std::string>& s3_endpoint);

// The child's descriptors of the two pipes.
inline constexpr int kChildToParent = 3;
inline constexpr int kParentToChild = 4;

void write_line(int fd, const std::string& line);
// A line without its end; empty at the end of the stream.
std::string read_line(int fd);

// The other computer's side, in the child process: its environment, signed in, and the account's data
// key, from the variables `{prefix}_CHILD` (the service's URL), `{prefix}_DEK`, `{prefix}_INDEX` and
// `{prefix}_S3_ENDPOINT` that `TwoComputers::child_vars` sets. Empty when this process is no child of
// such a test, or when it could not sign in.
struct ChildSide {
    ComputerEnv env;
    quillmere_core::domain::Dek dek;
};
std::optional<ChildSide> child_side(const std::string& prefix);

// The other computer: this binary again, running the one test `gtest_filter` names with `vars` added
// to the environment.
class ChildComputer {
  public:
    ChildComputer() = default;
    ChildComputer(const ChildComputer&) = delete;
    ChildComputer& operator=(const ChildComputer&) = delete;
    ~ChildComputer() { (void)end(true); }

    // False when it could not be started.
    bool start(const std::string& gtest_filter, const std::vector<std::string>& vars);
    std::string read() const { return read_line(from_child_); }
    void write(const std::string& line) const { write_line(to_child_, line); }
    bool running() const { return pid_ > 0; }
    // Its last line once it has ended, or empty when it was killed (or never started).
    std::string end(bool kill);

  private:
    pid_t pid_ = -1;
    int from_child_ = -1, to_child_ = -1;
};

// The account both computers share, over the stand-in on loopback.
inline constexpr const char* kTwoComputersEmail = "two@example.com";
inline constexpr const char* kTwoComputersPassword = "correct horse battery";

// Computers A and B of one account, in this process, with the helpers the tests across computers share:
// backing up, listing and restoring each one's versions, counting the stored objects.
class TwoComputers : public ::testing::Test {
  protected:
    // Both computers signed in to one new account over one storage ("local" or "s3", a fresh bucket
    // named from `bucket_prefix`), each with its own device and a configuration over its own copy of
    // the same `files` files (the first of them two chunks). Skips the test when the S3 peer is not
    // running.
    void set_up(const std::string& storage_kind, const std::string& bucket_prefix, int files) {
        if (storage_kind == "s3") {
            auto peer = s3_peer_with_fresh_bucket(bucket_prefix);
            if (!peer) GTEST_SKIP() << "the S3 peer is not running (scripts/test starts it)";
            settings_ = peer->credentials;
            s3_ = peer->endpoint;
        } else {
            std::filesystem::create_directories(tmp_ / "storage");
            settings_ = api_types::remote_storage::LocalFilesystemConfig{(tmp_ / "storage").string()};
        }
        a_.emplace(computer(standin_.url(), tmp_ / "a" / "local_index.db", s3_));
        b_.emplace(computer(standin_.url(), tmp_ / "b" / "local_index.db", s3_));
        ASSERT_TRUE(a_->user_api.create_user({"Two", kTwoComputersEmail, kTwoComputersPassword}));
        standin_.confirm_address(kTwoComputersEmail);
        for (auto* env : {&*a_, &*b_})
            ASSERT_TRUE(env->user_api.login({kTwoComputersEmail, kTwoComputersPassword}));
        auto storage =
            quillmere_core::applications::config::tasks::add_storage(*a_, key(), "Shared", settings_);
        ASSERT_TRUE(storage) << storage.error();
        storage_id_ = storage->id;
        ASSERT_TRUE(a_->gc_api.update_retention_settings({0}));

        // The same files on both computers; the first of two chunks.
        files_["f0"] = noise_bytes(2 * 1024 * 1024 + 17, 1);
        for (int i = 1; i < files; ++i) files_["f" + std::to_string(i)] = noise_bytes(1000 + 37 * i, 100 + i);
        for (auto [env, name, config] :
             {std::tuple{&*a_, "a", &a_config_}, std::tuple{&*b_, "b", &b_config_}}) {
            auto device = quillmere_core::applications::config::tasks::get_or_create_device(
                *env, name, "machine-" + std::string(name));
            ASSERT_TRUE(device) << device.error();
            const std::filesystem::path source = tmp_ / name / "Data";
            std::filesystem::create_directories(source);
            for (const auto& [file, bytes] : files_) write_file(source / file, bytes);
            auto created = quillmere_core::applications::config::tasks::create_backup_config(
                *env, keys_, {storage_id_, name, device->id, source.string(), {}, {}});
            ASSERT_TRUE(created) << created.error();
            config->id = created->id;
            config->device = device->id;
        }
    }

    foundation::SecretArray<32> key() const { return foundation::SecretArray<32>(dek_.bytes()); }

    // What `child_side(prefix)` reads in the child, for computer A.
    std::vector<std::string> child_vars(const std::string& prefix) const {
        return {prefix + "_CHILD=" + standin_.url(),
                prefix + "_DEK=" + foundation::encoding::hex_encode(dek_.bytes()),
                prefix + "_INDEX=" + (tmp_ / "a" / "local_index.db").string(),
                prefix + "_S3_ENDPOINT=" + s3_.value_or("")};
    }

    struct Config {
        foundation::Uuid id;
        foundation::Uuid device;
    };

    std::vector<api_types::backup::BackupResult> back_up(const ComputerEnv& env, const Config& config) {
        auto receiver = quillmere_core::applications::backup::start_backup(env.clone_env(), key(), keys_,
                                                                           config.device, config.id);
        auto results = drain(receiver);
        EXPECT_FALSE(results.empty());
        // "Completed" alone when there was nothing to back up.
        if (!results.empty()) {
            EXPECT_TRUE(std::holds_alternative<api_types::backup::CleanupCompleted>(results.back()) ||
                        std::holds_alternative<api_types::backup::Completed>(results.back()))
                << foundation::json::to_json_text(results.back());
        }
        return results;
    }

    // Every version of the configuration, complete ones only when asked.
    std::vector<quillmere_core::applications::restore::RestoreFileSelection> versions(const ComputerEnv& env,
                                                                                      const Config& config,
                                                                                      bool complete_only) {
        std::vector<quillmere_core::applications::restore::RestoreFileSelection> out;
        for (const auto& file : every_backed_up_file(env, keys_, config.id, 100))
            for (const auto& v : file.versions)
                if (!complete_only || quillmere_core::applications::backup::detail::is_complete(v.status))
                    out.push_back({v.version_id, file.path, v.size, static_cast<std::int32_t>(v.version)});
        return out;
    }

    // How many of the configuration's complete versions restore byte for byte; each one that does not
    // fails the test.
    int restorable(const ComputerEnv& env, const Config& config) {
        int good = 0;
        for (const auto& selection : versions(env, config, true)) {
            const auto into = tmp_ / "restored" / std::to_string(restores_++);
            quillmere_core::applications::restore::RestoreRunOptions options;
            options.make_storage = [factory = env.factory](const auto& settings, const auto& id,
                                                           bool restored) {
                return quillmere_core::adapters::storage::create_storage_port(settings, id, restored,
                                                                              factory);
            };
            auto receiver = quillmere_core::applications::restore::start_restore(
                env.clone_env(), dek_.bytes(), config.id, {selection},
                api_types::restore_job::CustomPath{into.string()},
                api_types::restore_job::OverwriteBehavior::Overwrite, std::move(options));
            const auto outcome = drain(receiver);
            const std::string name = std::filesystem::path(selection.file_path).filename().string();
            const bool restored =
                !outcome.empty() && std::holds_alternative<api_types::restore::Completed>(outcome.back()) &&
                read_tree(into) == std::map<std::string, std::vector<std::uint8_t>>{{name, files_.at(name)}};
            EXPECT_TRUE(restored) << selection.file_path
                                  << " is complete at the service but does not restore: "
                                  << (outcome.empty() ? "" : foundation::json::to_json_text(outcome.back()));
            good += restored ? 1 : 0;
        }
        return good;
    }

    // The objects under the account's prefix in the shared storage.
    std::size_t stored_objects() {
        auto port = quillmere_core::adapters::storage::create_storage_port(settings_, storage_id_, false,
                                                                           a_->factory);
        EXPECT_TRUE(port) << port.error();
        const auto user = a_->remote_storage_api.get_by_id({storage_id_}).value().storage.user_id;
        auto listed = (*port)->list(quillmere_core::ports::ObjectKey(user.to_string() + "/"));
        EXPECT_TRUE(listed) << listed.error();
        return listed ? listed->size() : 0;
    }

    ServiceStandin standin_;
    TempDir tmp_;
    api_types::remote_storage::RemoteStorageConfig settings_;
    std::optional<std::string> s3_;
    std::optional<ComputerEnv> a_, b_;
    quillmere_core::domain::Dek dek_ = quillmere_core::domain::Dek::generate().value();
    quillmere_core::domain::DerivedKeys keys_ = quillmere_core::domain::DerivedKeys::derive(dek_).value();
    foundation::Uuid storage_id_;
    Config a_config_, b_config_;
    std::map<std::string, std::vector<std::uint8_t>> files_;
    ChildComputer child_;  // the other computer's process, when a test starts one
    int restores_ = 0;
};

}  // namespace quillmere_testing
