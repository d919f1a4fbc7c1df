#include "core/app_env/app_env.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "core/applications/backup/env.hpp"
#include "core/applications/restore/env.hpp"
#include "testing/fixtures.hpp"
#include "testing/service_standin_launcher.hpp"

namespace quillmere_core::app_env {
namespace {

using foundation::url::Url;

static_assert(applications::backup::env::BackupEnv<AppEnv>);
static_assert(applications::restore::env::RestoreEnv<AppEnv>);

struct Whoami {
    std::string user_id;
    std::string email;
};
QM_JSON_RECORD(Whoami, QM_FIELD(user_id), QM_FIELD(email))

AppEnv::LocalIndex open_index(const quillmere_testing::TempDir& dir) {
    auto index = adapters::SqliteLocalIndex::open(dir / "local_index.db");
    EXPECT_TRUE(index.has_value());
    return std::make_shared<adapters::SqliteLocalIndex>(std::move(*index));
}

TEST(AppEnv, CopiesShareTheSessionAndTheIndex) {
    quillmere_testing::ServiceStandin standin;
    quillmere_testing::TempDir dir;
    // Held by pointer so that the original can be destroyed midway while `early` lives on.
    auto env = std::make_unique<AppEnv>(*Url::parse(standin.url()), open_index(dir));
    const AppEnv early = env->clone_env();  // taken before anybody signed in
    EXPECT_EQ(early.local_index, env->local_index);
    EXPECT_EQ(early.chunk_api.http().get_access_token(), std::nullopt);

    // The account is made outside the environment, so the login below is what gives it a token.
    httplib::Client raw("127.0.0.1", standin.port());
    const nlohmann::json account = {{"name", "Ada"}, {"email", "ada@example.test"}, {"password", "pw"}};
    ASSERT_TRUE(raw.Post("/auth/signup", account.dump(), "application/json"));
    standin.confirm_address("ada@example.test");
    auto login = env->user_api.login({"ada@example.test", "pw"});
    ASSERT_TRUE(login.has_value()) << login.error();

    // The copy made earlier carries the new token; dropping the original leaves it usable.
    env.reset();
    const auto& http = early.chunk_api.http();
    auto who =
        http.send_with_auth<Whoami>(adapters::api::HttpApi::get_request(*http.get_url("api/standin/whoami")));
    ASSERT_TRUE(who.has_value()) << who.error();
    EXPECT_EQ(who->email, "ada@example.test");
    // Exactly one request means the token went out on the first attempt, not on a retry after a
    // refusal.
    const auto calls = standin.requests_to("api/standin/whoami");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["authorization"], "Bearer " + login->access_token);
    // The copy's shared handle keeps the index open after the original is gone.
    EXPECT_TRUE(early.local_index->list_by_prefix(foundation::Uuid{}, "").has_value());
}

TEST(AppEnv, BuiltWhileTheServiceIsUnreachableFailsOnlyWhenCalled) {
    quillmere_testing::TempDir dir;
    adapters::api::HttpApiOptions options;
    options.request_timeout = std::chrono::milliseconds(2000);
    const AppEnv env(*Url::parse("http://127.0.0.1:9/"), open_index(dir), options);
    // The credentials don't matter: no service answers, so the error is Transport and no token is
    // stored.
    auto login = env.user_api.login({"a", "b"});
    ASSERT_FALSE(login.has_value());
    EXPECT_EQ(login.error().kind(), ports::api::ApiClientError::Kind::Transport);
    EXPECT_EQ(env.chunk_api.http().get_access_token(), std::nullopt);
}

}  // namespace
}  // namespace quillmere_core::app_env
