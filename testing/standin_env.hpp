#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app_env/app_env.hpp"
#include "foundation/log/log.hpp"
#include "foundation/url/url.hpp"
#include "testing/fixtures.hpp"
#include "testing/service_standin_launcher.hpp"

// Use-case tests over the real HTTP clients against the service stand-in: one stand-in per suite,
// emptied before every test, a fresh AppEnv with its own local index, and a capture of the log.
namespace quillmere_testing {

class StandinTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { standin_ = std::make_unique<ServiceStandin>(); }
    static void TearDownTestSuite() { standin_.reset(); }

    void SetUp() override {
        standin_->reset();
        log_ = foundation::log::install_capture();
        env_ = std::make_unique<quillmere_core::app_env::AppEnv>(
            *foundation::url::Url::parse(standin_->url()),
            std::make_shared<quillmere_core::adapters::SqliteLocalIndex>(
                quillmere_core::adapters::SqliteLocalIndex::open(tmp_ / "local_index.db").value()));
    }

    static const ServiceStandin& standin() { return *standin_; }
    quillmere_core::app_env::AppEnv& env() { return *env_; }

    // An account, signed in through this test's environment.
    void sign_in(const std::string& email = "ada@example.com", const std::string& password = "account pw") {
        ASSERT_TRUE(env_->user_api.create_user({"Ada", email, password}));
        standin_->confirm_address(email);
        ASSERT_TRUE(env_->user_api.login({email, password}));
    }

    // The JSON bodies sent to `path`, in order.
    static std::vector<nlohmann::json> bodies(const std::string& path) {
        std::vector<nlohmann::json> out;
        for (const auto& r : standin_->requests_to(path)) {
            const std::string text = r["body"].get<std::string>();
            out.push_back(text.empty() ? nlohmann::json() : nlohmann::json::parse(text));
        }
        return out;
    }
    static std::size_t calls(const std::string& path) { return standin_->requests_to(path).size(); }

    // Every rendered log line so far, for checks that no secret was written.
    std::string all_log_lines() const {
        std::string out;
        for (const auto& c : log_->captured()) out += c.line + "\n";
        return out;
    }
    std::vector<foundation::log::Record> events(std::string_view message) const {
        return log_->with_message(message);
    }

    TempDir tmp_;
    std::shared_ptr<foundation::log::CaptureSink> log_;
    std::unique_ptr<quillmere_core::app_env::AppEnv> env_;

  private:
    static inline std::unique_ptr<ServiceStandin> standin_;
};

}  // namespace quillmere_testing
