#include "core/adapters/api/http_api_with_auth.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/encoding/encoding.hpp"
#include "foundation/log/log.hpp"
#include "testing/fixtures.hpp"
#include "testing/service_standin_launcher.hpp"

namespace quillmere_core::adapters::api {
namespace {

using foundation::url::Url;
using nlohmann::json;
using ports::api::ApiClientError;
using Kind = ApiClientError::Kind;

// The stand-in's authenticated echo of the signed-in user.
struct Whoami {
    std::string user_id;
    std::string email;
};
QM_JSON_RECORD(Whoami, QM_FIELD(user_id), QM_FIELD(email))

// The sign-up answer, read through `send`.
struct SignupAnswer {
    foundation::Uuid id;
    std::string name;
    std::string email;
    bool email_verified = false;
};
QM_JSON_RECORD(SignupAnswer, QM_FIELD(id), QM_FIELD(name), QM_FIELD(email), QM_FIELD(email_verified))

struct SignupBody {
    std::string name;
    std::string email;
    std::string password;
};
QM_JSON_RECORD(SignupBody, QM_FIELD(name), QM_FIELD(email), QM_FIELD(password))

struct VerifyBody {
    std::string email;
    std::string code;
};
// Field order is the order on the wire: a test compares an encoded VerifyBody with
// {"email":"x","code":"y"} character for character, so swapping the fields changes the result.
QM_JSON_RECORD(VerifyBody, QM_FIELD(email), QM_FIELD(code))

constexpr const char* kEmail = "ada@example.test";
// Also searched for in the captured log lines by the secrets test, so it has to be a text that no
// log message would contain by chance.
constexpr const char* kPassword = "correct horse battery staple";

// Whole seconds since the Unix epoch, the unit of a token's exp claim. Tests with a fixed clock
// read this once and hand the same number to the client and to set_token_exp, so the distance to
// the expiry cannot shift while the test runs.
std::uint64_t real_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

class HttpApiTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Idle connections stay open for the suite, so that a test's kept connection is still the
        // one its next call takes however slowly the machine runs.
        quillmere_testing::StandinOptions options;
        options.keep_alive_seconds = 600;
        standin_ = std::make_unique<quillmere_testing::ServiceStandin>(options);
    }
    static void TearDownTestSuite() { standin_.reset(); }

    // Starts the test with an empty request log and a new log capture. Tests rely on both when
    // they compare absolute counts, such as exactly one refresh, instead of differences.
    void SetUp() override {
        standin_->reset();
        capture_ = foundation::log::install_capture();
    }

    static const quillmere_testing::ServiceStandin& standin() { return *standin_; }

    // Each call builds a client that has nobody signed in and no kept connection. Only copies of
    // one client share tokens, so a test that needs a second, independent client calls this again.
    HttpApi make_api(HttpApiOptions options = {}) const {
        return HttpApi(*Url::parse(standin_->url()), std::move(options));
    }

    // Creates the account directly at the stand-in, then signs in through the client.
    api_types::auth::LoginResponse sign_in(const HttpApi& api) const {
        // The sign-up goes through a separate plain client, so that the login below is the first
        // thing to touch the tokens and connections of the client under test.
        httplib::Client raw("127.0.0.1", standin_->port());
        const json body = {{"name", "Ada"}, {"email", kEmail}, {"password", kPassword}};
        auto created = raw.Post("/auth/signup", body.dump(), "application/json");
        // EXPECT rather than ASSERT, because the ASSERT macros leave the function with a bare
        // return and so cannot be used where a value has to be returned.
        EXPECT_TRUE(created && created->status == 200);
        // The confirmation shows up in the request log as a call to auth/verify-email. A test that
        // counts or scripts calls to that path has to allow for it.
        standin_->confirm_address(kEmail);
        auto login = api.login({kEmail, kPassword});
        EXPECT_TRUE(login.has_value()) << login.error();
        // The sign-in's own calls can still be read from the request log afterwards: one test
        // looks up the login there, and the table test takes the log's size as its starting index.
        standin_->control("requests");  // keep the log readable: tests count from here
        return *login;
    }

    std::size_t count(const std::string& path) const { return standin_->requests_to(path).size(); }

    std::size_t events(std::string_view message) const { return capture_->with_message(message).size(); }

    std::shared_ptr<foundation::log::CaptureSink> capture_;

  private:
    static inline std::unique_ptr<quillmere_testing::ServiceStandin> standin_;
};

// ---- the authenticated sequence: one table of answers ----

struct Scripted {
    std::string path;
    int status;
    std::string body;
    int times = 1;
};

// In this table Api means that an error record from the service could be decoded, InvalidUrl that
// a 200 from the endpoint could not be, and Transport that an error status came without a readable
// record or that a refresh brought nothing usable.
enum class Expect { Ok, Transport, InvalidUrl, Api };

struct AuthCase {
    std::string name;
    std::vector<Scripted> scripts;
    bool no_content;  // the operation's answer carries nothing
    Expect expect;
    std::string text_prefix;  // of the error's display text
    // Together the two counts tell the path taken: 1 and 0 is a plain call, 2 and 1 a refresh
    // followed by a resend, 1 and 1 a refresh that failed, after which nothing is resent.
    std::size_t endpoint_calls;
    std::size_t refresh_calls;
};

// No leading slash: the same text is joined to the base URL by get_url, names the path to script,
// and is compared with the path in the request log.
const std::string kWhoami = "api/standin/whoami";
const std::string kRefresh = "auth/refresh";

// The first rows fix how a 200 is decoded: NoContent accepts an empty body or null with white
// space around it but not {}, while a record needs exactly one JSON value. Then come error
// statuses, then the 401 sequences. In unauthorized_twice the call is refused, a real refresh
// succeeds, the resend is refused too, and the client stops there: two endpoint calls, one
// refresh. Rows with an empty 401 body show that the status alone starts the refresh.
std::vector<AuthCase> auth_cases() {
    const std::string html = "<html><body>Bad gateway</body></html>";
    return {
        {"record_200", {}, false, Expect::Ok, "", 1, 0},
        {"no_content_empty_body", {{kWhoami, 200, ""}}, true, Expect::Ok, "", 1, 0},
        {"no_content_null", {{kWhoami, 200, "null"}}, true, Expect::Ok, "", 1, 0},
        {"no_content_null_with_space", {{kWhoami, 200, " \n null \t"}}, true, Expect::Ok, "", 1, 0},
        {"no_content_empty_object",
         {{kWhoami, 200, "{}"}},
         true,
         Expect::InvalidUrl,
         "Invalid Url Failed to parse response: ",
         1,
         0},
        {"record_empty_body",
         {{kWhoami, 200, ""}},
         false,
         Expect::InvalidUrl,
         "Invalid Url Failed to parse empty response: ",
         1,
         0},
        {"record_null",
         {{kWhoami, 200, "null"}},
         false,
         Expect::InvalidUrl,
         "Invalid Url Failed to parse response: ",
         1,
         0},
        {"record_not_json",
         {{kWhoami, 200, "hello"}},
         false,
         Expect::InvalidUrl,
         "Invalid Url Failed to parse response: ",
         1,
         0},
        {"record_trailing_text",
         {{kWhoami, 200, R"({"user_id":"u","email":"e"} x)"}},
         false,
         Expect::InvalidUrl,
         "Invalid Url Failed to parse response: ",
         1,
         0},
        {"not_found_record",
         {{kWhoami, 404, R"({"type":"NotFound","data":{"resource":"backup job"}})"}},
         false,
         Expect::Api,
         "The requested backup job was not found.",
         1,
         0},
        {"forbidden",
         {{kWhoami, 403, R"({"type":"Forbidden"})"}},
         false,
         Expect::Api,
         "You don't have permission to perform this action.",
         1,
         0},
        {"conflict",
         {{kWhoami, 409, R"({"type":"Conflict","data":{"message":"Already there"}})"}},
         false,
         Expect::Api,
         "Already there",
         1,
         0},
        {"validation",
         {{kWhoami, 422, R"({"data":{"message":"Bad name"},"type":"Validation"})"}},
         false,
         Expect::Api,
         "Bad name",
         1,
         0},
        {"internal",
         {{kWhoami, 500, R"({"type":"Internal"})"}},
         false,
         Expect::Api,
         "Something went wrong. Please try again.",
         1,
         0},
        {"bad_gateway_html", {{kWhoami, 502, html}}, false, Expect::Transport, "transport error", 1, 0},
        {"error_status_empty_body", {{kWhoami, 500, ""}}, false, Expect::Transport, "transport error", 1, 0},
        {"unauthorized_then_refresh_then_ok",
         {{kWhoami, 401, R"({"type":"Unauthorized"})"}},
         false,
         Expect::Ok,
         "",
         2,
         1},
        {"unauthorized_refresh_refused",
         {{kWhoami, 401, R"({"type":"Unauthorized"})"}, {kRefresh, 401, R"({"type":"Unauthorized"})"}},
         false,
         Expect::Api,
         "Your session has expired. Please sign in again.",
         1,
         1},
        {"unauthorized_twice",
         {{kWhoami, 401, R"({"type":"Unauthorized"})", 2}},
         false,
         Expect::Api,
         "Your session has expired. Please sign in again.",
         2,
         1},
        {"unauthorized_then_retry_html",
         {{kWhoami, 401, ""}, {kWhoami, 401, html}},
         false,
         Expect::Transport,
         "transport error",
         2,
         1},
        {"unauthorized_refresh_without_refresh_token",
         {{kWhoami, 401, ""}, {kRefresh, 200, R"({"access_token":"a.b.c"})"}},
         false,
         Expect::Transport,
         "transport error",
         1,
         1},
        {"unauthorized_refresh_server_error_empty",
         {{kWhoami, 401, ""}, {kRefresh, 500, ""}},
         false,
         Expect::Transport,
         "transport error",
         1,
         1},
        {"unauthorized_then_no_content_ok",
         {{kWhoami, 401, ""}, {kWhoami, 200, ""}},
         true,
         Expect::Ok,
         "",
         2,
         1},
    };
}

class AuthMatrix : public HttpApiTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(AuthMatrix, AnswerDecidesResultRefreshAndResend) {
    const AuthCase& c = GetParam();
    const HttpApi api = make_api();
    sign_in(api);
    const auto tokens_before = api.get_access_token();
    // The log already holds the sign-in's calls, so this index marks where the calls under test
    // begin.
    const auto first_log = standin().requests().size();
    for (const auto& s : c.scripts) standin().answer_next(s.path, s.status, s.body, s.times);

    const auto url = api.get_url(kWhoami);
    ASSERT_TRUE(url.has_value());
    std::optional<ApiClientError> error;
    // The type argument selects the decoding rules, and it is fixed at compile time, so the row
    // has to choose between two separate calls. Both leave only the error behind, which lets the
    // checks below treat them alike.
    if (c.no_content) {
        auto r = api.send_with_auth<NoContent>(HttpApi::post_request(*url));
        if (!r) error = r.error();
    } else {
        auto r = api.send_with_auth<Whoami>(HttpApi::post_request(*url));
        if (r) {
            EXPECT_EQ(r->email, kEmail);
        } else {
            error = r.error();
        }
    }

    switch (c.expect) {
        case Expect::Ok:
            // The streamed *error is evaluated only when the expectation fails, and that is
            // exactly when error holds a value.
            EXPECT_FALSE(error.has_value()) << *error;
            break;
        case Expect::Transport:
        case Expect::InvalidUrl:
        case Expect::Api:
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->kind(), c.expect == Expect::Transport    ? Kind::Transport
                                     : c.expect == Expect::InvalidUrl ? Kind::InvalidUrl
                                                                      : Kind::Api);
            EXPECT_TRUE(error->to_string().starts_with(c.text_prefix)) << error->to_string();
            break;
    }

    const auto calls = standin().requests();
    std::vector<json> endpoint, refresh;
    for (std::size_t i = first_log; i < calls.size(); ++i) {
        if (calls[i]["path"] == kWhoami) endpoint.push_back(calls[i]);
        if (calls[i]["path"] == kRefresh) refresh.push_back(calls[i]);
    }
    EXPECT_EQ(endpoint.size(), c.endpoint_calls);
    EXPECT_EQ(refresh.size(), c.refresh_calls);
    // The message is logged for each refresh that a 401 sets off, whether or not that refresh then
    // succeeds, so the count also matches in the rows where it is refused.
    EXPECT_EQ(events("Got 401, attempting token refresh"), c.refresh_calls);
    // The token from the sign-in is far from its expiry, so a refresh in this table can come only
    // from a 401. A proactive one would spoil the call counts.
    EXPECT_EQ(events("Proactively refreshing token before it expires"), 0u);

    // Every attempt carries a bearer token; a resend carries the renewed one, never the refused one.
    ASSERT_FALSE(endpoint.empty());
    EXPECT_EQ(endpoint[0]["authorization"], "Bearer " + *tokens_before);
    if (endpoint.size() == 2) {
        // After a successful refresh the client's current token is the renewed one, so comparing
        // with it shows that the resend picked up the new pair and did not repeat the headers of
        // the first attempt.
        EXPECT_EQ(endpoint[1]["authorization"], "Bearer " + *api.get_access_token());
        EXPECT_NE(endpoint[1]["authorization"], endpoint[0]["authorization"]);
    }
    for (const auto& r : refresh) {
        // A refresh identifies itself by the refresh token in its JSON body. The access token is
        // left out, as it may just have been refused.
        EXPECT_TRUE(r["authorization"].is_null());
        EXPECT_EQ(r["content_type"], "application/json");
    }
    // A failed refresh leaves the held pair in place.
    if (c.refresh_calls == 1 && endpoint.size() == 1) {
        // One refresh without a resend is how this table shows a failed refresh. Keeping the old
        // pair means that a later call can try to refresh again and the user is not signed out by
        // a passing failure.
        EXPECT_EQ(api.get_access_token(), tokens_before);
    }
}

// The row's name becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(HttpApi, AuthMatrix, ::testing::ValuesIn(auth_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(HttpApiTest, NobodySignedInSendsNothing) {
    const HttpApi api = make_api();
    EXPECT_EQ(api.get_access_token(), std::nullopt);
    // With no token there is nothing that could expire, so this check succeeds without doing
    // anything. The explicit refresh below fails instead, because it has no refresh token to send.
    EXPECT_TRUE(api.refresh_if_expiring_soon().has_value());

    auto refreshed = api.refresh_access_token();
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error(), ApiClientError::invalid_url("Not authenticated"));

    auto r = api.send_with_auth<Whoami>(HttpApi::get_request(*api.get_url(kWhoami)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Invalid Url Not authenticated");
    // The error has to arise before anything goes out. The empty log proves that the client did
    // not send an anonymous request and wait for its 401.
    EXPECT_TRUE(standin().requests().empty());
}

TEST_F(HttpApiTest, RequestsOnTheWireCarryOnlyWhatTheyShould) {
    const HttpApi api = make_api();
    const auto login = sign_in(api);
    standin().reset();  // tokens stay valid in the client, so re-create the account for the stand-in
    sign_in(api);
    // The reset emptied the log, so entry 0 is the login of the second sign-in. The client already
    // held a token by then, which makes the missing authorization header below meaningful: a login
    // does not send the old token along.
    const auto login_request = standin().requests_to("auth/login").at(0);
    EXPECT_EQ(login_request["body"], json({{"email", kEmail}, {"password", kPassword}}).dump());
    EXPECT_EQ(login_request["content_type"], "application/json");
    EXPECT_TRUE(login_request["authorization"].is_null());
    // With an Expect header the client would hold back the body until the service sent an interim
    // answer, at the price of an extra round trip.
    EXPECT_TRUE(login_request["expect"].is_null());
    EXPECT_EQ(login_request["accept"], "*/*");
    (void)login;

    const auto url = *api.get_url(kWhoami);
    // The checks below address these three calls by index, so their order here is fixed: a POST
    // without a body, a GET, a POST with JSON. VerifyBody merely serves as some JSON to send.
    ASSERT_TRUE(api.send_with_auth<Whoami>(HttpApi::post_request(url)).has_value());
    ASSERT_TRUE(api.send_with_auth<Whoami>(HttpApi::get_request(url)).has_value());
    ASSERT_TRUE(api.send_with_auth<Whoami>(HttpApi::post_json(url, VerifyBody{"x", "y"})).has_value());
    const auto calls = standin().requests_to(kWhoami);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0]["method"], "POST");
    EXPECT_TRUE(calls[0]["content_type"].is_null());
    EXPECT_EQ(calls[0]["body"], "");
    EXPECT_EQ(calls[1]["method"], "GET");
    EXPECT_TRUE(calls[1]["content_type"].is_null());
    EXPECT_EQ(calls[2]["content_type"], "application/json");
    EXPECT_EQ(calls[2]["body"], R"({"email":"x","code":"y"})");
    for (const auto& c : calls) {
        EXPECT_EQ(c["authorization"], "Bearer " + *api.get_access_token());
        EXPECT_TRUE(c["expect"].is_null());
    }
}

TEST_F(HttpApiTest, TokenTheServiceExpiredIsRenewedOnceAndResent) {
    const HttpApi api = make_api();
    sign_in(api);
    const auto old_token = api.get_access_token();
    // The service now refuses the access token although its exp claim still lies well ahead. The
    // client cannot see this beforehand and learns of it only from the 401. The refresh token
    // still works, or the renewal below would fail.
    standin().expire_tokens();
    auto r = api.send_with_auth<Whoami>(HttpApi::get_request(*api.get_url(kWhoami)));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->email, kEmail);
    const auto calls = standin().requests_to(kWhoami);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["authorization"], "Bearer " + *old_token);
    EXPECT_EQ(calls[1]["authorization"], "Bearer " + *api.get_access_token());
    EXPECT_EQ(count(kRefresh), 1u);
    EXPECT_EQ(events("Got 401, attempting token refresh"), 1u);
}

struct VerifyAnswer {
    std::string message;
    bool verified = false;
};
QM_JSON_RECORD(VerifyAnswer, QM_FIELD(message), QM_FIELD(verified))

struct ResendBody {
    std::string email;
};
QM_JSON_RECORD(ResendBody, QM_FIELD(email))

struct MessageAnswer {
    std::string message;
};
QM_JSON_RECORD(MessageAnswer, QM_FIELD(message))

TEST_F(HttpApiTest, SignUpAndVerificationRunThePlainSequence) {
    const HttpApi api = make_api();
    ASSERT_TRUE(api.send<SignupAnswer>(
        HttpApi::post_json(*api.get_url("auth/signup"), SignupBody{"Ada", kEmail, kPassword})));
    ASSERT_TRUE(api.send<MessageAnswer>(
        HttpApi::post_json(*api.get_url("auth/resend-verification"), ResendBody{kEmail})));

    // A refused code comes back as an error record that the plain path can decode, hence
    // Kind::Api. The attempt does not use up the real code, which is accepted right after it.
    auto wrong = api.send<VerifyAnswer>(
        HttpApi::post_json(*api.get_url("auth/verify-email"), VerifyBody{kEmail, "x"}));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind(), Kind::Api);

    // Read after the resend request, so the test holds whether or not a resend replaces the code.
    const std::string code = standin().verification_code(kEmail);
    auto verified = api.send<VerifyAnswer>(
        HttpApi::post_json(*api.get_url("auth/verify-email"), VerifyBody{kEmail, code}));
    ASSERT_TRUE(verified.has_value()) << verified.error();
    EXPECT_TRUE(verified->verified);
    for (const auto& r : standin().requests()) EXPECT_TRUE(r["authorization"].is_null());
    // The code never reaches a log line.
    for (const auto& c : capture_->captured()) EXPECT_EQ(c.line.find(code), std::string::npos) << c.line;
}

// ---- proactive refresh at the 60-second boundary ----

struct ExpiryCase {
    std::string name;
    std::int64_t exp_offset;  // from the client's now
    bool refreshes;
    // The seconds left as the log should report them, looked at only when a refresh is due. It
    // stops at zero: a token that expired 3600 seconds ago is logged with 0, not with a negative
    // or wrapped number.
    std::uint64_t expires_in;
};

class ExpiryBoundary : public HttpApiTest, public ::testing::WithParamInterface<ExpiryCase> {};

// Pins the client's clock to one second and gives the token an exp at a chosen distance from it. A
// token with 60 seconds or less to run must be renewed before the call; at 61 the call goes out
// with the token as it is.
TEST_P(ExpiryBoundary, RefreshesOnlyWithinSixtySeconds) {
    const ExpiryCase& c = GetParam();
    const std::uint64_t now = real_now();
    HttpApiOptions options;
    options.clock = [now] { return now; };
    const HttpApi api = make_api(options);
    standin().set_token_exp(static_cast<std::int64_t>(now) + c.exp_offset);
    sign_in(api);
    // Lifts the fixed expiry once the sign-in has its token, so that the token a refresh brings is
    // not tied to the moment under test.
    standin().set_token_exp(std::nullopt);
    if (c.exp_offset <= 0) standin().control("token_lifetime", {{"seconds", 900}});
    const auto old_token = api.get_access_token();
    const auto old_exp = HttpApi::jwt_exp(*old_token);
    // Confirms the starting point before anything rests on it. The sum is formed in signed numbers
    // because the offset can be negative, and is then turned back into the unsigned type that
    // jwt_exp returns.
    ASSERT_EQ(old_exp, static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + c.exp_offset));

    // An already expired token would be refused by the stand-in without the proactive refresh.
    auto r = api.send_with_auth<Whoami>(HttpApi::get_request(*api.get_url(kWhoami)));
    ASSERT_TRUE(r.has_value()) << r.error();

    EXPECT_EQ(count(kRefresh), c.refreshes ? 1u : 0u);
    const auto proactive = capture_->with_message("Proactively refreshing token before it expires");
    ASSERT_EQ(proactive.size(), c.refreshes ? 1u : 0u);
    if (c.refreshes) {
        EXPECT_EQ(proactive[0].field("expires_in"), std::to_string(c.expires_in));
        EXPECT_EQ(proactive[0].target, kLogTarget);
        EXPECT_NE(api.get_access_token(), old_token);
        // The first call to the endpoint already carries the renewed token, so the refresh was
        // finished before the call was sent.
        EXPECT_EQ(standin().requests_to(kWhoami).at(0)["authorization"], "Bearer " + *api.get_access_token());
    } else {
        EXPECT_EQ(api.get_access_token(), old_token);
    }
    // Tells the two ways to a refresh apart: the one counted above came from the expiry check, not
    // from a refused call.
    EXPECT_EQ(events("Got 401, attempting token refresh"), 0u);
}

// 60 and 61 stand on either side of the limit, which itself counts as expiring. The token that
// expired an hour ago guards the subtraction: exp minus now in unsigned numbers would wrap to a
// huge remaining time and suppress the refresh.
INSTANTIATE_TEST_SUITE_P(HttpApi, ExpiryBoundary,
                         ::testing::Values(ExpiryCase{"exactly_60", 60, true, 60},
                                           ExpiryCase{"at_61", 61, false, 0},
                                           ExpiryCase{"at_59", 59, true, 59},
                                           ExpiryCase{"expired_an_hour_ago", -3600, true, 0},
                                           ExpiryCase{"far_future", 3600, false, 0}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HttpApiTest, FailedProactiveRefreshSendsNothingToTheEndpoint) {
    const std::uint64_t now = real_now();
    HttpApiOptions options;
    options.clock = [now] { return now; };
    // Five times shorter than the 1500 ms delay queued below, so the refresh surely times out. The
    // sign-in runs under the same limit and has to finish within it.
    options.request_timeout = std::chrono::milliseconds(300);
    const HttpApi api = make_api(options);
    // 30 seconds is inside the 60-second window, so each call below starts with a proactive
    // refresh. The fixed expiry can stay in place, since no refresh in this test succeeds.
    standin().set_token_exp(static_cast<std::int64_t>(now) + 30);
    sign_in(api);
    const auto old_token = api.get_access_token();

    // A refresh that does not answer within the time-out.
    standin().delay_next(kRefresh, 1500);
    auto slow = api.send_with_auth<Whoami>(HttpApi::get_request(*api.get_url(kWhoami)));
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error().kind(), Kind::Transport);
    EXPECT_EQ(std::get<ports::api::Transport>(slow.error()).error.kind,
              foundation::http::TransportError::Kind::Timeout);

    // A refresh the service refuses.
    standin().answer_next(kRefresh, 401, R"({"type":"Unauthorized"})");
    auto refused = api.send_with_auth<Whoami>(HttpApi::get_request(*api.get_url(kWhoami)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ApiClientError::api(api_types::error::Unauthorized{}));

    // The old token still had 30 seconds to run, yet neither call fell back on it: a failed
    // proactive refresh ends the call with the refresh's own error.
    EXPECT_EQ(count(kWhoami), 0u);
    EXPECT_EQ(api.get_access_token(), old_token);
}

// A clock at which every one of `callers` calls waits until all have asked: each of them has read the
// token and decided on it before any goes on, the meeting a storm of calls has by chance.
std::function<std::uint64_t()> meeting_clock(std::size_t callers, std::uint64_t now) {
    struct Meeting {
        std::mutex mutex;
        std::condition_variable all_here;
        std::size_t arrived = 0;
    };
    // Shared ownership, because std::function copies its target along with the options: each copy
    // of the clock has to count in the same meeting, and a struct with a mutex cannot be copied
    // anyway.
    auto meeting = std::make_shared<Meeting>();
    return [meeting, callers, now] {
        std::unique_lock lock(meeting->mutex);
        if (++meeting->arrived == callers) meeting->all_here.notify_all();
        // The count only grows, so once the meeting is complete later readings return at once, and
        // a call may ask for the time more than once. Until then a reader blocks with no time-out:
        // if fewer than `callers` threads ever read the clock, the test hangs.
        meeting->all_here.wait(lock, [&] { return meeting->arrived >= callers; });
        return now;
    };
}

TEST_F(HttpApiTest, ManyCallsMeetingAnOldTokenShareOneRefresh) {
    struct Case {
        std::string name;
        std::int64_t exp_offset;     // of the signed-in token, from the client's now
        bool service_expires;        // the service refuses the token with 401 instead
        std::size_t endpoint_calls;  // each call once, and once more after a 401
    };
    constexpr std::size_t kCalls = 128;
    // In the first case the 128 calls see 30 seconds left, wait for one refresh and then go out
    // once each. In the second the clock check passes with 3600 seconds left, all 128 are refused,
    // and after one shared refresh each is sent again: 256 endpoint calls.
    const std::vector<Case> cases = {
        {"expiring by the client's clock", 30, false, kCalls},
        {"refused by the service", 3600, true, 2 * kCalls},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin().reset();
        const std::uint64_t now = real_now();
        HttpApiOptions options;
        // A new meeting for each case, as a completed one no longer holds anybody back. The
        // sign-in below uses this client from a single thread, so it must not read the clock; if
        // login ever did, it would wait here for 127 callers that have not started.
        options.clock = meeting_clock(kCalls, now);
        const HttpApi api = make_api(options);
        standin().set_token_exp(static_cast<std::int64_t>(now) + c.exp_offset);
        sign_in(api);
        standin().set_token_exp(std::nullopt);
        // Has to follow the sign-in, since it is the token already handed out that the service is
        // to refuse.
        if (c.service_expires) standin().expire_tokens();

        // Filled with an error beforehand, so that a slot no thread has written counts as a
        // failure and not as a success.
        std::vector<ApiResult<Whoami>> results(kCalls, std::unexpected(ApiClientError::invalid_url("unset")));
        {
            // The inner block exists for this vector: destroying the jthreads joins them, so all
            // results are written before they are read below.
            std::vector<std::jthread> callers;
            for (std::size_t i = 0; i < kCalls; ++i) {
                callers.emplace_back([&, i] {
                    // Each thread writes only its own element and the vector is not resized
                    // meanwhile, so no lock is needed. The index is captured by value because the
                    // loop changes it while the threads run.
                    results[i] = api.send_with_auth<Whoami>(HttpApi::get_request(*api.get_url(kWhoami)));
                });
            }
        }
        // Adds the failures up and keeps one reason, so that a broken refresh gives a single
        // readable message instead of up to 128.
        std::size_t failed = 0;
        std::string reason;
        for (const auto& r : results) {
            if (r) continue;
            ++failed;
            reason = r.error().to_string();
        }
        EXPECT_EQ(failed, 0u) << reason;
        EXPECT_EQ(count(kRefresh), 1u);
        EXPECT_EQ(count(kWhoami), c.endpoint_calls);
    }
}

TEST_F(HttpApiTest, CallsWaitingForAFailedRefreshShareItsFailure) {
    constexpr std::size_t kCalls = 16;
    const std::uint64_t now = real_now();
    HttpApiOptions options;
    options.clock = meeting_clock(kCalls, now);
    const HttpApi api = make_api(options);
    standin().set_token_exp(static_cast<std::int64_t>(now) + 30);
    sign_in(api);
    standin().answer_next(kRefresh, 401, R"({"type":"Unauthorized"})");

    // Filled with a success this time, because failure is what the test expects: a slot left
    // unwritten then trips the has_value check.
    std::vector<ApiResult<Whoami>> results(kCalls, Whoami{});
    {
        std::vector<std::jthread> callers;
        for (std::size_t i = 0; i < kCalls; ++i) {
            callers.emplace_back([&, i] {
                results[i] = api.send_with_auth<Whoami>(HttpApi::get_request(*api.get_url(kWhoami)));
            });
        }
    }
    for (const auto& r : results) {
        ASSERT_FALSE(r.has_value());
        // The waiting calls get the very error of the one refresh, not a general one, so each
        // caller can tell that the session has ended.
        EXPECT_EQ(r.error(), ApiClientError::api(api_types::error::Unauthorized{}));
    }
    // The refresh token the service refused once is not sent again by every waiting call.
    EXPECT_EQ(count(kRefresh), 1u);
    EXPECT_EQ(count(kWhoami), 0u);
}

TEST_F(HttpApiTest, AnAnswerLargerThanTheLimitIsATransportError) {
    HttpApiOptions options;
    options.max_response_bytes = 4096;  // room for the sign-in answer
    const HttpApi api = make_api(options);
    sign_in(api);
    // The body is valid JSON of 16398 bytes, four times the limit of 4096. The kind of error
    // matters: a body that was read in full but did not fit the record would give InvalidUrl, so
    // Transport with too_large shows that the size ended the call.
    standin().answer_next(kWhoami, 200, R"({"padding":")" + std::string(16384, 'p') + R"("})");
    auto big = api.send_with_auth<Whoami>(HttpApi::get_request(*api.get_url(kWhoami)));
    ASSERT_FALSE(big.has_value());
    ASSERT_EQ(big.error().kind(), Kind::Transport);
    EXPECT_TRUE(std::get<ports::api::Transport>(big.error()).error.too_large);
}

// ---- connections the service closed ----

// A kept connection the service had closed (an idle time-out, a restart) ends without a byte of an
// answer: the call goes again on a new connection. A call on a new connection that ends so may have
// been applied before the service went away, and is not sent again.
TEST_F(HttpApiTest, ACallOnAKeptConnectionTheServiceClosedIsSentAgainOnANewOneOnly) {
    struct Case {
        std::string name;
        std::string path;
        bool kept;  // the call goes on the connection of the sign-in before it
        std::size_t sent;
        bool ok;
    };
    const std::string login = "auth/login";
    // The two login rows differ only in whether the connection was used before, which shows that
    // the resend depends on the connection and not on the kind of request: even a POST goes again
    // on a kept one.
    for (const Case& c : std::vector<Case>{{"a read on a kept connection", kWhoami, true, 2, true},
                                           {"a sign-in on a kept connection", login, true, 2, true},
                                           {"a sign-in on a new connection", login, false, 1, false}}) {
        SCOPED_TRACE(c.name);
        standin().reset();
        const HttpApi api = make_api();
        if (c.kept) {
            sign_in(api);
        } else {
            // The temporary client takes its connection with it, so `api` still has to open one
            // when its login goes out.
            sign_in(make_api());  // the account, through another client
        }
        // The sign-in has already called auth/login once, so only the difference tells how often
        // the call under test was sent.
        const std::size_t before = count(c.path);
        // A dropped call is still entered in the request log before its connection ends without an
        // answer. The last row relies on this: it expects one call sent and no result.
        standin().drop_next(c.path);
        const bool ok =
            c.path == login
                ? api.login({kEmail, kPassword}).has_value()
                : api.send_with_auth<Whoami>(HttpApi::get_request(*api.get_url(kWhoami))).has_value();
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(count(c.path) - before, c.sent);
    }
}

TEST(HttpApiRestart, ACallAfterTheServiceRestartedAtItsAddressGoesThrough) {
    quillmere_testing::TempDir tmp;
    auto options = quillmere_testing::on_data_file(tmp / "records.db");
    auto standin = std::make_unique<quillmere_testing::ServiceStandin>(options);
    // Holds on to the port the first instance was given. The client's base URL names it, so a
    // restarted service has to come back at the same one.
    options.port = standin->port();
    const HttpApi api(*Url::parse(standin->url()));
    httplib::Client raw("127.0.0.1", standin->port());
    const json body = {{"name", "Ada"}, {"email", kEmail}, {"password", kPassword}};
    ASSERT_TRUE(raw.Post("/auth/signup", body.dump(), "application/json"));
    standin->confirm_address(kEmail);
    // SIGTERM lets the process close down in order, while SIGKILL cannot be caught and leaves the
    // closing of connections to the kernel. The kept connection is dead in both cases, and the
    // next login has to get past it.
    for (int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        auto before = api.login({kEmail, kPassword});  // leaves its connection kept
        ASSERT_TRUE(before.has_value()) << before.error();
        // An explicit stop is needed before the next line: the assignment constructs the new
        // instance first and destroys the old one only afterwards, so both would otherwise want
        // the same port and data file at once.
        standin->stop(signal);
        standin = std::make_unique<quillmere_testing::ServiceStandin>(options);
        auto after = api.login({kEmail, kPassword});
        ASSERT_TRUE(after.has_value()) << after.error();
        auto who = api.send_with_auth<Whoami>(HttpApi::get_request(*api.get_url(kWhoami)));
        ASSERT_TRUE(who.has_value()) << who.error();
        EXPECT_EQ(who->email, kEmail);
    }
}

// ---- the token store ----

TEST_F(HttpApiTest, RefreshReplacesBothTokensAndCopiesShareThem) {
    const HttpApi api = make_api();
    const HttpApi copy = api;  // made before sign-in
    sign_in(api);
    EXPECT_EQ(copy.get_access_token(), api.get_access_token());

    const auto first_access = api.get_access_token();
    // The refresh runs through the copy and is then observed through the original, which shows
    // that the copies hold one common token store and not two equal ones.
    ASSERT_TRUE(copy.refresh_access_token().has_value());
    const auto second_access = api.get_access_token();
    EXPECT_NE(second_access, first_access);
    ASSERT_TRUE(api.refresh_access_token().has_value());

    // The stand-in rotates refresh tokens, so the second refresh only succeeds with the renewed one.
    const auto refreshes = standin().requests_to(kRefresh);
    ASSERT_EQ(refreshes.size(), 2u);
    EXPECT_NE(refreshes[0]["body"], refreshes[1]["body"]);
    EXPECT_NE(api.get_access_token(), second_access);
}

TEST_F(HttpApiTest, RejectedRefreshKeepsThePair) {
    struct Case {
        int status;
        std::string body;
        Kind kind;
    };
    // A 200 counts as a refresh only if both tokens are there as text. In the second row the
    // access token "new" arrives without a refresh token and must not be stored: paired with the
    // old refresh token it would make a set the service never issued.
    const std::vector<Case> cases = {
        {401, R"({"type":"Unauthorized"})", Kind::Api},
        {200, R"({"access_token":"new"})", Kind::Transport},
        {200, "", Kind::Transport},
        {500, "", Kind::Transport},
        {200, R"({"access_token":"a","refresh_token":7})", Kind::Transport},
    };
    const HttpApi api = make_api();
    sign_in(api);
    const auto held = api.get_access_token();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        standin().answer_next(kRefresh, c.status, c.body);
        auto r = api.refresh_access_token();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(api.get_access_token(), held);
    }
    // The refresh token held was not replaced either: a real refresh still works with it.
    EXPECT_TRUE(api.refresh_access_token().has_value());
}

TEST_F(HttpApiTest, LoginFailuresLeaveTheSessionAlone) {
    const HttpApi api = make_api();
    const auto first = sign_in(api);
    const auto held = api.get_access_token();

    auto wrong = api.login({kEmail, "wrong"});
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), ApiClientError::api(api_types::error::Unauthorized{}));

    // Both tokens are present but the other fields of a login answer are missing. The answer must
    // be decoded completely before anything is stored, or this failed login would still replace
    // the session.
    standin().answer_next("auth/login", 200, R"({"access_token":"x","refresh_token":"y"})");
    auto partial = api.login({kEmail, kPassword});
    ASSERT_FALSE(partial.has_value());
    EXPECT_EQ(partial.error().kind(), Kind::Transport);

    standin().answer_next("auth/login", 503, "<html>down</html>");
    auto down = api.login({kEmail, kPassword});
    ASSERT_FALSE(down.has_value());
    EXPECT_EQ(down.error().kind(), Kind::Transport);
    // One check after all three failures suffices: had any of them stored a token, the value would
    // differ here.
    EXPECT_EQ(api.get_access_token(), held);
    EXPECT_EQ(first.role, api_types::user::UserRole::User);
}

TEST_F(HttpApiTest, LoginAnswerRole) {
    const HttpApi api = make_api();
    sign_in(api);
    // The members of a complete login answer without the braces, so that each row can append its
    // own role, starting with a comma, before the object is closed.
    const std::string base =
        R"("access_token":"a.b.c","refresh_token":"r","user_id":"7f7b6b8e-3c1a-4b7e-9a55-0d0c2b9f1e11",)"
        R"("name":"Ada","email":"e","encryption_setup_required":false)";
    struct Case {
        std::string extra;
        bool ok;
        api_types::user::UserRole role;
    };
    // A missing role falls back to User, but a role that is present has to be one of the exact
    // names. So null is not treated as missing, an unknown "ADMIN" does not quietly become an
    // ordinary user, and "user" fails on its case.
    for (const Case& c :
         std::vector<Case>{{"", true, api_types::user::UserRole::User},
                           {R"(,"role":"SUPER_ADMIN")", true, api_types::user::UserRole::SuperAdmin},
                           {R"(,"role":null)", false, {}},
                           {R"(,"role":"ADMIN")", false, {}},
                           {R"(,"role":"user")", false, {}}}) {
        SCOPED_TRACE(c.extra);
        standin().answer_next("auth/login", 200, "{" + base + c.extra + "}");
        auto r = api.login({kEmail, kPassword});
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(r->role, c.role);
            // Login stores the token as it came. "a.b.c" has no readable payload, yet that does
            // not make the login fail.
            EXPECT_EQ(api.get_access_token(), "a.b.c");
        }
    }
}

// ---- the plain sequence ----

TEST_F(HttpApiTest, PlainSendDecodesAndQuotesBodies) {
    const HttpApi api = make_api();
    const auto url = *api.get_url("auth/signup");
    const SignupBody body{"Ada", kEmail, kPassword};

    auto created = api.send<SignupAnswer>(HttpApi::post_json(url, body));
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(created->email, kEmail);
    EXPECT_FALSE(created->email_verified);
    // Creating an account does not sign anybody in: the plain path leaves the token store alone.
    EXPECT_EQ(api.get_access_token(), std::nullopt);

    auto duplicate = api.send<SignupAnswer>(HttpApi::post_json(url, body));
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(duplicate.error().kind(), Kind::Api);
    EXPECT_EQ(std::get<ports::api::Api>(duplicate.error()).error.kind(),
              api_types::error::ApiError::Kind::Conflict);

    // The parser's own wording stands between prefix and suffix and is deliberately left open, so
    // the table does not depend on the JSON library's messages.
    struct Case {
        int status;
        std::string body;
        std::string prefix;
        std::string suffix;
    };
    // Unlike the authenticated path, which reports an unreadable error answer as a bare transport
    // error, the plain path quotes status and body. Runs of white space in the quoted body become
    // one space: "Bad gateway\r\n\r\nupstream down\n" ends up as "Bad gateway upstream down", with
    // the trailing break gone.
    const std::vector<Case> cases = {
        {200, "", "Invalid Url Failed to parse response: ", ". Body: "},
        {200, R"({"id":"nope"})", "Invalid Url Failed to parse response: ", R"(. Body: {"id":"nope"})"},
        {409, "<html>conflict</html>", "Invalid Url Failed to parse error response: ",
         ". Status: 409 Conflict. Body: <html>conflict</html>"},
        {400, "not json",
         "Invalid Url Failed to parse error response: ", ". Status: 400 Bad Request. Body: not json"},
        {500, "",
         "Invalid Url Failed to parse error response: ", ". Status: 500 Internal Server Error. Body: "},
        // an echoed body stays on one line
        {502, "Bad gateway\r\n\r\nupstream down\n", "Invalid Url Failed to parse error response: ",
         ". Status: 502 Bad Gateway. Body: Bad gateway upstream down"},
        {200, "{\n\"id\":\n1}", "Invalid Url Failed to parse response: ", R"(. Body: { "id": 1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        standin().answer_next("auth/signup", c.status, c.body);
        auto r = api.send<SignupAnswer>(HttpApi::post_json(url, body));
        ASSERT_FALSE(r.has_value());
        const std::string text = r.error().to_string();
        EXPECT_TRUE(text.starts_with(c.prefix)) << text;
        EXPECT_TRUE(text.ends_with(c.suffix)) << text;
    }

    const auto sent = capture_->with_message("Sending request...");
    // The two sign-ups above plus the seven rows make nine requests, each announced once.
    ASSERT_EQ(sent.size(), 2 + cases.size());
    ASSERT_FALSE(sent[0].spans.empty());
    EXPECT_EQ(sent[0].spans.back()->name, "send");
    // The first sign-up and the three rows with status 200 make four. The line reports the status
    // alone, so answers whose body could not be decoded are counted too. The two with 409 are the
    // duplicate sign-up and the HTML row.
    EXPECT_EQ(capture_->with_message("Received response with status: 200 OK").size(), 1u + 3);
    EXPECT_EQ(capture_->with_message("Received response with status: 409 Conflict").size(), 2u);
}

TEST_F(HttpApiTest, PlainSendIgnoresTheSession) {
    const HttpApi api = make_api();
    sign_in(api);
    // Queued after the sign-in on purpose: the sign-in confirms its address through this very path
    // and would otherwise take the 401 itself.
    standin().answer_next("auth/verify-email", 401, R"({"type":"Unauthorized"})");
    auto r = api.send<SignupAnswer>(
        HttpApi::post_json(*api.get_url("auth/verify-email"), VerifyBody{kEmail, "1"}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ApiClientError::api(api_types::error::Unauthorized{}));
    // A 401 on the plain path is simply the answer, even while the client holds a refresh token
    // that would work.
    EXPECT_EQ(count(kRefresh), 0u);
    const auto calls = standin().requests_to("auth/verify-email");
    ASSERT_EQ(calls.size(), 2u);  // the sign-in's own confirmation came first
    EXPECT_TRUE(calls[1]["authorization"].is_null());
}

TEST_F(HttpApiTest, PlainSendToAnUnreachableServiceLogsOneError) {
    // A port that was just free: bound and closed again without listening, so connecting is refused.
    int port = 0;
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zero-initialised, so the port is 0, which asks the kernel to pick a free one.
        // getsockname below then reads back which it was, in network byte order.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
        ::close(fd);
    }
    const HttpApi api(*Url::parse("http://127.0.0.1:" + std::to_string(port) + "/"));
    auto r = api.send<SignupAnswer>(HttpApi::post_json(*api.get_url("auth/signup"), VerifyBody{}));
    ASSERT_FALSE(r.has_value());
    // The text shown to the user names no cause. The details go to the log, where the loop below
    // looks for exactly one error line.
    EXPECT_EQ(r.error().to_string(), "transport error");

    std::size_t failures = 0;
    for (const auto& rec : capture_->records()) {
        if (rec.message.starts_with("Request failed: ")) {
            ++failures;
            EXPECT_EQ(rec.level, foundation::log::Level::Error);
        }
        // No answer arrived, so no line may claim a status.
        EXPECT_FALSE(rec.message.starts_with("Received response with status"));
    }
    EXPECT_EQ(failures, 1u);
}

// ---- secrets ----

TEST_F(HttpApiTest, NoSecretReachesALogLine) {
    const std::uint64_t now = real_now();
    HttpApiOptions options;
    options.clock = [now] { return now; };
    const HttpApi api = make_api(options);
    // 10 seconds left make the next call refresh before it is sent, and the 401 queued below makes
    // it refresh again afterwards. One call thus passes through both refresh paths and their log
    // lines.
    standin().set_token_exp(static_cast<std::int64_t>(now) + 10);
    const auto login = sign_in(api);
    // Without this the renewed token would be issued with the same 10 seconds to run.
    standin().set_token_exp(std::nullopt);
    standin().answer_next(kWhoami, 401, "");
    const auto url = *api.get_url(kWhoami);
    ASSERT_TRUE(api.send_with_auth<Whoami>(HttpApi::get_request(url)).has_value());
    EXPECT_FALSE(api.send<Whoami>(HttpApi::get_request(url)).has_value());  // no token on the plain path

    std::vector<std::string> secrets = {kPassword, login.access_token, login.refresh_token,
                                        *api.get_access_token()};
    for (const auto& r : standin().requests()) {
        // Requests such as the login carry no token and have null here. In the others "Bearer "
        // takes up the first 7 characters, and only the token after it is the secret.
        if (r["authorization"].is_string())
            secrets.push_back(r["authorization"].get<std::string>().substr(7));
    }
    // Guards against an empty pass: with nothing captured the loop below would find no secret and
    // prove nothing.
    ASSERT_GE(capture_->captured().size(), 2u);
    for (const auto& c : capture_->captured()) {
        for (const auto& secret : secrets) EXPECT_EQ(c.line.find(secret), std::string::npos) << c.line;
    }
}

// ---- URLs ----

TEST(HttpApiUrl, JoinsRelativePathsAndRefusesPlainHttpAway) {
    struct Case {
        std::string base;
        std::string path;
        std::optional<std::string> joined;
    };
    const std::vector<Case> cases = {
        {"https://api.example.com/v1/", "api/chunk/create", "https://api.example.com/v1/api/chunk/create"},
        {"https://api.example.com/v1", "api/chunk/create", "https://api.example.com/api/chunk/create"},
        {"https://api.example.com", "auth/refresh", "https://api.example.com/auth/refresh"},
        {"http://127.0.0.1:8080/", "auth/login", "http://127.0.0.1:8080/auth/login"},
        {"http://127.8.9.10/", "auth/login", "http://127.8.9.10/auth/login"},
        {"http://localhost:3000/", "auth/login", "http://localhost:3000/auth/login"},
        {"http://[::1]:3000/", "auth/login", "http://[::1]:3000/auth/login"},
        {"http://api.example.com/", "auth/login", std::nullopt},
        {"http://127.0.0.1.example.com/", "auth/login", std::nullopt},
        {"http://10.0.0.1/", "auth/login", std::nullopt},
        {"ftp://api.example.com/", "auth/login", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        const HttpApi api(*Url::parse(c.base));
        auto url = api.get_url(c.path);
        // Asserted, because the branch below reads *c.joined and relies on it holding a value
        // whenever the join succeeded.
        ASSERT_EQ(url.has_value(), c.joined.has_value());
        if (url) {
            EXPECT_EQ(url->to_string(), *c.joined);
        } else {
            EXPECT_EQ(url.error().kind(), Kind::InvalidUrl);
        }
    }
}

TEST(HttpApiUrl, PlainHttpAwayFromLoopbackSendsNothingEvenToSignIn) {
    const HttpApi api(*Url::parse("http://api.example.com/"));
    auto r = api.login({"a", "b"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::InvalidUrl);
    // The error names the joined address, so the refusal came from building the URL, before there
    // was a request that could have carried the password.
    EXPECT_TRUE(r.error().to_string().starts_with("Invalid Url http://api.example.com/auth/login: "))
        << r.error();
}

TEST(HttpApiStatus, TextIsCodeAndStandardPhrase) {
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(422), "422 Unprocessable Entity");
    EXPECT_EQ(status_text(502), "502 Bad Gateway");
    // A code without a registered phrase still gives a text, so a log line or an error message
    // does not end after the number.
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// ---- the expiry claim ----

std::string token_with_payload(std::string_view payload) {
    // Only the middle part varies. jwt_exp reads the expiry without verifying the signature, so a
    // fixed first part and a plain "sig" at the end are enough.
    const std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
    return "eyJhbGciOiJub25lIn0." + foundation::encoding::base64url_encode(bytes) + ".sig";
}

TEST(HttpApiJwtExp, ReadsOnlyANonNegativeIntegerExp) {
    struct Case {
        std::string name;
        std::string token;
        std::optional<std::uint64_t> exp;
    };
    // Rows with a value fix what is accepted, including 0, the largest 64-bit number and a token
    // with no third part. The others must give nothing instead of an approximation:
    // 18446744073709551616 is one too many and may not wrap to 0, and 1.7e9 is refused for its
    // notation although it stands for a whole number.
    const std::vector<Case> cases = {
        {"plain", token_with_payload(R"({"sub":"u","exp":1700000000})"), 1700000000},
        {"zero", token_with_payload(R"({"exp":0})"), 0},
        {"u64_max", token_with_payload(R"({"exp":18446744073709551615})"), 18446744073709551615ull},
        {"white_space_around", token_with_payload(" {\"exp\": 5} \n"), 5},
        {"two_parts_only",
         "h." + foundation::encoding::base64url_encode(
                    std::vector<std::uint8_t>{'{', '"', 'e', 'x', 'p', '"', ':', '9', '}'}),
         9},
        {"no_dot", "abc", std::nullopt},
        {"empty_payload", "a..c", std::nullopt},
        {"standard_alphabet", "h.eyJleHAiOjF9+.s", std::nullopt},
        {"not_json", token_with_payload("exp=5"), std::nullopt},
        {"trailing_text", token_with_payload(R"({"exp":5} x)"), std::nullopt},
        {"exponent", token_with_payload(R"({"exp":1.7e9})"), std::nullopt},
        {"fraction", token_with_payload(R"({"exp":1700000000.5})"), std::nullopt},
        {"text", token_with_payload(R"({"exp":"1700000000"})"), std::nullopt},
        {"negative", token_with_payload(R"({"exp":-1})"), std::nullopt},
        {"too_large", token_with_payload(R"({"exp":18446744073709551616})"), std::nullopt},
        {"missing", token_with_payload(R"({"iat":5})"), std::nullopt},
        {"array", token_with_payload("[5]"), std::nullopt},
        {"null_exp", token_with_payload(R"({"exp":null})"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HttpApi::jwt_exp(c.token), c.exp);
    }
    // '=' padding and non-zero leftover bits make the payload undecodable.
    EXPECT_EQ(HttpApi::jwt_exp("h." + foundation::encoding::base64url_encode(std::vector<std::uint8_t>{'{'}) +
                               "=.s"),
              std::nullopt);
    EXPECT_EQ(HttpApi::jwt_exp("h.eyJleHAiOjF9.s"), 1u);  // {"exp":1}
    EXPECT_EQ(HttpApi::jwt_exp("h.eyJleHAiOjF9=.s"), std::nullopt);
    EXPECT_EQ(HttpApi::jwt_exp("h.eyJleHAiOjF8.s"), std::nullopt);  // last character's spare bits set
}

}  // namespace
}  // namespace quillmere_core::adapters::api
