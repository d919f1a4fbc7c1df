#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/domain/dek.hpp"
#include "core/domain/derived_keys.hpp"
#include "shell/app_handle.hpp"
#include "shell/dispatcher/dispatcher.hpp"
#include "shell/events/event_hub.hpp"
#include "shell/scheduler/scheduler_control.hpp"
#include "shell/state/app_state.hpp"
#include "shell/store/key_value_store.hpp"
#include "testing/standin_env.hpp"

// The program's command table behind the real dispatcher, over a state whose environment talks to the
// service stand-in, and the shell's own stores in a temporary folder. Calls go in as the interface sends
// them: a name and a JSON object of arguments.
namespace shell::commands::testing {

class CommandTest : public quillmere_testing::StandinTest {
  protected:
    void SetUp() override {
        StandinTest::SetUp();
        app_ = std::make_unique<state::AppState>(env().clone_env());
        stores_ = std::make_unique<store::Stores>(tmp_ / "shell-data");
        DesktopServices services;
        services.stores = stores_.get();
        handle_ = std::make_unique<AppHandle>(emitted_, std::move(services));
        dispatcher_ = std::make_unique<dispatcher::Dispatcher>(table_, tasks_, app_.get(), *handle_);
    }
    void TearDown() override {
        tasks_.wait_idle();
        if (app_) scheduler::stop_scheduler_internal(*app_);
    }

    models::Answer call(std::string name, nlohmann::json args = nlohmann::json::object()) {
        auto answered = std::make_shared<std::promise<models::Answer>>();
        auto future = answered->get_future();
        dispatcher::Invocation invocation{std::move(name), std::move(args), [answered](models::Answer a) {
                                              answered->set_value(std::move(a));
                                          }};
        if (!dispatcher_->dispatch_command(invocation)) return {false, "<unknown command>"};
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return {false, "<no answer>"};
        return future.get();
    }
    // The result of a call that must succeed.
    nlohmann::json ok(std::string name, nlohmann::json args = nlohmann::json::object()) {
        const models::Answer a = call(name, std::move(args));
        EXPECT_TRUE(a.ok) << name << ": " << a.json;
        return a.ok ? nlohmann::json::parse(a.json) : nlohmann::json();
    }
    // The {"code", "message"} of a call that must fail.
    nlohmann::json failed(std::string name, nlohmann::json args = nlohmann::json::object()) {
        const models::Answer a = call(name, std::move(args));
        EXPECT_FALSE(a.ok) << name << ": " << a.json;
        return nlohmann::json::parse(a.json);
    }

    // What an unlock leaves in the key slots.
    void unlock() {
        app_->data_key->set(state::DataKey(dek_.bytes()));
        app_->derived_keys->set(keys_);
    }

    quillmere_core::domain::Dek dek_ = quillmere_core::domain::Dek::generate().value();
    quillmere_core::domain::DerivedKeys keys_ = quillmere_core::domain::DerivedKeys::derive(dek_).value();
    dispatcher::CommandTable table_ = dispatcher::CommandTable::program();
    events::RecordingEmitter emitted_;
    std::unique_ptr<state::AppState> app_;
    std::unique_ptr<store::Stores> stores_;
    std::unique_ptr<AppHandle> handle_;
    std::unique_ptr<dispatcher::Dispatcher> dispatcher_;
    dispatcher::ThreadTasks tasks_;  // destroyed first: waits for every command still running
};

}  // namespace shell::commands::testing
