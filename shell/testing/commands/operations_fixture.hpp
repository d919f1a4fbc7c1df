#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/applications/backup/browse.hpp"
#include "core/applications/config/tasks.hpp"
#include "core/applications/user/application.hpp"
#include "core/domain/dek.hpp"
#include "shell/acl/acl_tables.hpp"
#include "shell/app_handle.hpp"
#include "shell/dispatcher/command_table.hpp"
#include "shell/dispatcher/command_tasks.hpp"
#include "shell/dispatcher/dispatcher.hpp"
#include "shell/dispatcher/ipc_bridge.hpp"
#include "shell/events/event_hub.hpp"
#include "shell/state/app_state.hpp"
#include "testing/backed_up_files.hpp"
#include "testing/fixtures.hpp"
#include "testing/scoped_env.hpp"
#include "testing/standin_env.hpp"

// The program's command table behind the page's bridge, over an AppState whose environment talks to the
// service stand-in; the page's side of the events is the hub's recording target. The account, its keys,
// the device and a storage are set up through the use cases and put into the state as an unlock would.
namespace shell::commands::testing {

namespace qc = quillmere_core;
namespace rs = api_types::remote_storage;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

inline constexpr acl::Caller kMainWindow{"main", "main", true};
inline constexpr const char* kAccountPassword = "account password";
inline constexpr const char* kEncryptionPassword = "encryption password";

// The variant name of a progress record as the page receives it: {"Name": {...}}.
inline std::string variant_of(const json& record) {
    return record.is_object() && !record.empty() ? record.begin().key() : std::string(record.dump());
}

class OperationsTest : public quillmere_testing::StandinTest {
  protected:
    void SetUp() override {
        StandinTest::SetUp();
        app_.emplace(env());
        dispatcher_.set_state(&*app_);
        for (const char* event : {"backup-progress", "restore-progress"}) {
            const auto listening = call(
                "plugin:event|listen", json{{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", 1}});
            ASSERT_TRUE(listening.ok) << listening.json;
        }
    }

    // ---- the page's side ----

    models::Answer call(const std::string& name, const json& payload) {
        auto answered = std::make_shared<std::promise<models::Answer>>();
        auto future = answered->get_future();
        const std::string text = payload.dump();
        bridge_.invoke(name, std::string_view(text), kMainWindow,
                       [answered](models::Answer a) { answered->set_value(std::move(a)); });
        if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
            return {false, "<no answer>"};
        return future.get();
    }

    // The result of a call that must succeed (null on failure, with the test failed).
    json ok(const std::string& name, const json& payload = json::object()) {
        const models::Answer a = call(name, payload);
        EXPECT_TRUE(a.ok) << name << ": " << a.json;
        return a.ok ? json::parse(a.json) : json();
    }

    // The {"code", "message"} object of a call that must fail.
    json error_of(const std::string& name, const json& payload = json::object()) {
        const models::Answer a = call(name, payload);
        EXPECT_FALSE(a.ok) << name << ": " << a.json;
        return json::parse(a.json);
    }

    // The payloads of one event delivered so far, in order.
    std::vector<json> delivered(const std::string& event) const {
        std::vector<json> out;
        for (const auto& d : page_.items())
            if (d.event == event) out.push_back(json::parse(d.payload));
        return out;
    }

    // Waits for the next run of `event` after the `from` deliveries already seen to reach one of `ends`,
    // and returns that run's records.
    std::vector<json> run_of(const std::string& event, std::size_t from, const std::set<std::string>& ends) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::vector<json> all = delivered(event);
            for (std::size_t i = from; i < all.size(); ++i)
                if (ends.contains(variant_of(all[i])))
                    return {all.begin() + static_cast<std::ptrdiff_t>(from),
                            all.begin() + static_cast<std::ptrdiff_t>(i) + 1};
            page_.wait_for(page_.items().size() + 1, 200);
        }
        ADD_FAILURE() << "no end of the " << event << " run";
        return {};
    }

    std::vector<json> backup_now(const foundation::Uuid& config_id) {
        const std::size_t from = delivered("backup-progress").size();
        EXPECT_EQ(ok("start_backup_command", {{"request", {{"config_id", config_id.to_string()}}}}), json());
        return run_of("backup-progress", from, {"CleanupCompleted", "Failed"});
    }

    std::vector<json> restore_now(const foundation::Uuid& config_id, const json& selections,
                                  const json& destination, const std::string& behavior = "Overwrite") {
        const std::size_t from = delivered("restore-progress").size();
        const json request = {{"config_id", config_id.to_string()},
                              {"file_selections", selections},
                              {"destination", destination},
                              {"overwrite_behavior", behavior}};
        EXPECT_EQ(ok("start_restore_command", {{"request", request}}), json());
        return run_of("restore-progress", from, {"Completed", "Failed"});
    }

    // ---- set-up through the use cases ----

    // Signs up and in, sets up and unlocks the encryption, identifies the computer and registers the
    // storage; the keys and the device id go into the state as the unlock and the identification put them.
    void set_up_account(const rs::RemoteStorageConfig& storage_settings) {
        ASSERT_TRUE(qc::applications::user::create_user(env(), {"Ada", "ada@example.com", kAccountPassword}));
        standin().confirm_address("ada@example.com");
        auto login = qc::applications::user::login(env(), {"ada@example.com", kAccountPassword});
        ASSERT_TRUE(login) << login.error();
        user_id = login->user_id;
        qc::domain::Dek made = qc::domain::Dek::generate().value();
        ASSERT_TRUE(qc::applications::user::update_dek(env(), made, kEncryptionPassword,
                                                       api_types::encrypted_dek::DekKeyType::Password));
        dek.emplace(std::move(made));
        keys.emplace(qc::domain::DerivedKeys::derive(*dek).value());

        auto device = qc::applications::config::tasks::get_or_create_device(env(), "Laptop",
                                                                            std::string("machine-ops"));
        ASSERT_TRUE(device) << device.error();
        device_id = device->id;
        auto storage =
            qc::applications::config::tasks::add_storage(env(), data_key(), "Target", storage_settings);
        ASSERT_TRUE(storage) << storage.error();
        storage_id = storage->id;
        unlock_state();
    }

    void unlock_state() {
        app_->data_key->set(data_key());
        app_->derived_keys->set(*keys);
        app_->local_device_id->set(device_id);
    }

    // A local folder as the storage.
    rs::RemoteStorageConfig local_storage() {
        std::filesystem::create_directories(tmp_ / "storage");
        return rs::LocalFilesystemConfig{(tmp_ / "storage").string()};
    }

    static void put(const std::filesystem::path& path, const Bytes& bytes) {
        std::filesystem::create_directories(path.parent_path());
        quillmere_testing::write_file(path, bytes);
    }

    // The log lines of the commands themselves (the engines write lines of the same text).
    std::vector<foundation::log::Record> command_lines(std::string_view message) const {
        std::vector<foundation::log::Record> out;
        for (auto& r : log_->with_message(message))
            if (r.target == "shell::commands") out.push_back(std::move(r));
        return out;
    }

    foundation::SecretArray<32> data_key() const { return foundation::SecretArray<32>(dek->bytes()); }

    // A configuration over "~/Documents", made by the command.
    foundation::Uuid create_config() {
        const json made = ok("create_backup_config", {{"request",
                                                       {{"storage_id", storage_id.to_string()},
                                                        {"display_name", "Documents"},
                                                        {"source_directory", "~/Documents"},
                                                        {"local_device_id", device_id.to_string()}}}});
        return made.is_object() ? *foundation::Uuid::parse(made["id"].get<std::string>())
                                : foundation::Uuid{};
    }

    // Every backed-up file of the configuration with its path opened.
    std::vector<api_types::remote_file_version::BackedUpFile> backed_up(const foundation::Uuid& config_id) {
        return quillmere_testing::every_backed_up_file(env(), *keys, config_id, 100);
    }

    std::filesystem::path home = tmp_ / "home";
    std::filesystem::path source = home / "Documents";
    quillmere_testing::ScopedEnv home_scope{"HOME", home.string()};
    std::optional<qc::domain::Dek> dek;
    std::optional<qc::domain::DerivedKeys> keys;
    foundation::Uuid user_id, device_id, storage_id;

    std::optional<state::AppState> app_;
    events::RecordingTarget page_;
    events::EventHub hub_{page_};
    AppHandle handle_{hub_};
    dispatcher::CommandTable table_ = dispatcher::CommandTable::program();
    acl::Tables acl_ = *acl::build_tables();
    dispatcher::ThreadTasks tasks_;  // destroyed before the state: waits for every command task
    dispatcher::Dispatcher dispatcher_{table_, tasks_, nullptr, handle_};
    dispatcher::IpcBridge bridge_{acl_, dispatcher_, hub_};
};

}  // namespace shell::commands::testing
