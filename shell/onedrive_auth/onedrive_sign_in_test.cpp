#include "shell/onedrive_auth/onedrive_sign_in.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <string>

#include "testing/graph_drive_standin.hpp"
#include "testing/scripted_browser.hpp"

namespace shell::onedrive_auth {
namespace {

using quillmere_testing::GraphDriveStandin;
using quillmere_testing::ScriptedBrowser;

TEST(LoopbackRedirect, SettingsAreValidated) {
    const std::string path(kCallbackPath);
    struct Case {
        std::string setting;
        std::string expected;  // "host:port" or the error text's start
    };
    const Case cases[] = {
        {std::string(kDefaultRedirectUri), "localhost:-"},
        {"http://127.0.0.1:53682" + path, "127.0.0.1:53682"},
        {"http://localhost:80" + path, "localhost:-"},
        {"http://LOCALHOST" + path, "localhost:-"},
        {"http://localhost" + path + "?x=1#f", "localhost:-"},
        {"https://localhost" + path, "ONEDRIVE_REDIRECT_URI must be an http localhost loopback URI."},
        {"http://[::1]" + path, "ONEDRIVE_REDIRECT_URI must be an http localhost loopback URI."},
        {"http://example.com" + path, "ONEDRIVE_REDIRECT_URI must be an http localhost loopback URI."},
        {"http://localhost" + path + "/",
         "ONEDRIVE_REDIRECT_URI path must be /api/storage/onedrive/callback"},
        {"mailto:someone", "ONEDRIVE_REDIRECT_URI must include a host"},
        {"", "Invalid ONEDRIVE_REDIRECT_URI: "},
    };
    for (const auto& c : cases) {
        auto parsed = parse_loopback_redirect_uri(c.setting);
        // Folds both outcomes into one string, with "-" for an absent port, so that a single table
        // covers accepted and refused settings.
        const std::string got =
            parsed ? parsed->host + ":" + (parsed->port ? std::to_string(*parsed->port) : "-")
                   : parsed.error();
        // Only the start is compared, which lets the empty setting's error carry further detail
        // after the colon.
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.setting;
        if (parsed) {
            EXPECT_EQ(parsed->path, path);
        }
    }
}

// Compares the whole URL, so the order of the parameters is fixed as well as their values. The
// slashes ending the base are dropped before the tenant is added, spaces become "+" ("app id"
// gives "app+id"), and the redirect URI is percent-encoded down to its colons and slashes.
TEST(AuthorizationUrl, MembersInOrderAndEncoded) {
    EXPECT_EQ(build_authorization_url("https://login.example//", "common", "app id",
                                      "http://localhost:5000/api/storage/onedrive/callback", "st-1", "ch_1"),
              "https://login.example/common/oauth2/v2.0/authorize?client_id=app+id&response_type=code"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A5000%2Fapi%2Fstorage%2Fonedrive%2Fcallback"
              "&response_mode=query&scope=openid+profile+email+offline_access+Files.ReadWrite.AppFolder"
              "&state=st-1&code_challenge=ch_1&code_challenge_method=S256&prompt=select_account");
}

// Environment variables belong to the whole process, so the test clears them first, to see the
// defaults, and again at the end, to leave nothing behind for other tests.
TEST(SignInSettings, EnvironmentOrDefaults) {
    ::unsetenv("ONEDRIVE_CLIENT_ID");
    ::unsetenv("ONEDRIVE_TENANT");
    ::unsetenv("ONEDRIVE_REDIRECT_URI");
    auto defaults = read_onedrive_sign_in_settings();
    EXPECT_EQ(defaults.client_id, build_client_id());
    EXPECT_EQ(defaults.tenant, "common");
    EXPECT_EQ(defaults.redirect_uri, kDefaultRedirectUri);
    ::setenv("ONEDRIVE_CLIENT_ID", "", 1);
    ::setenv("ONEDRIVE_TENANT", "contoso", 1);
    ::setenv("ONEDRIVE_REDIRECT_URI", "\xff", 1);  // not UTF-8: absent
    auto set = read_onedrive_sign_in_settings();
    // A variable that is set but empty overrides the built-in client id. An unreadable value, as
    // for the redirect below, falls back to the default instead.
    EXPECT_EQ(set.client_id, "");
    EXPECT_EQ(set.tenant, "contoso");
    EXPECT_EQ(set.redirect_uri, kDefaultRedirectUri);
    ::unsetenv("ONEDRIVE_CLIENT_ID");
    ::unsetenv("ONEDRIVE_TENANT");
    ::unsetenv("ONEDRIVE_REDIRECT_URI");
}

TEST(CallbackPath, QueryDecisions) {
    struct Case {
        std::string target;
        std::string expected;  // "code|state" or the error
    };
    // The expected state is "s 1", and both "s%201" and "s+1" decode to it. A repeated code takes
    // the last value, an empty code still counts as present, and an error parameter wins even when
    // a code comes with it. The path itself is not compared: "/cb" works as well as the full
    // callback path.
    const Case cases[] = {
        {"/api/storage/onedrive/callback?code=c1&state=s%201", "c1|s 1"},
        {"/cb?code=c1&code=c2&state=s+1", "c2|s 1"},
        {"/cb?code=&state=s+1", "|s 1"},
        {"/favicon.ico", "No query parameters in callback"},
        {"/cb?error=access_denied&code=c1&state=s+1", "Microsoft authorization denied: access_denied"},
        {"/cb?state=s+1", "No authorization code in callback"},
        {"/cb?code=c1", "No state in callback"},
        {"/cb?code=c1&state=s+2", "OAuth state mismatch \u2014 possible CSRF"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_callback_path(c.target, "s 1");
        EXPECT_EQ(parsed ? parsed->code + "|" + parsed->state : parsed.error(), c.expected) << c.target;
    }
}

TEST(CallbackReceiver, TimesOutAndAnswersPages) {
    auto idle = oauth::LoopbackListener::bind();
    ASSERT_TRUE(idle);
    // The port has to be read now, because the listener is moved into the wait on the next line.
    const auto idle_port = *idle->local_port();
    auto timed_out = wait_for_oauth_callback(std::move(*idle), "s", std::chrono::milliseconds(200));
    EXPECT_EQ(timed_out.error(), "Timed out waiting for Microsoft OAuth callback");
    // Binding the same port again succeeds only if the wait closed its listener when it gave up.
    EXPECT_TRUE(oauth::LoopbackListener::bind(idle_port)) << "the port is free again";

    for (const bool good : {true, false}) {
        auto listener = oauth::LoopbackListener::bind();
        ASSERT_TRUE(listener);
        const auto port = *listener->local_port();
        std::optional<httplib::Result> answer;
        // The wait blocks this thread and the request blocks until it is answered, so the client
        // needs a thread of its own.
        std::thread browser([&] {
            httplib::Client client("127.0.0.1", port);
            answer.emplace(client.Get(good ? "/cb?code=c&state=s" : "/cb?code=c&state=x"));
        });
        auto got = wait_for_oauth_callback(std::move(*listener), "s", std::chrono::seconds(10));
        // The thread writes answer, so it must have ended before answer is read. Joining ahead of
        // the assertions also matters because a failed ASSERT returns at once, and destroying a
        // joinable std::thread terminates the process.
        browser.join();
        EXPECT_EQ(got.has_value(), good);
        ASSERT_TRUE(*answer);
        // A state mismatch is also answered with status 200; the two pages are told apart by their
        // length, 114 bytes for success and 96 for failure.
        EXPECT_EQ((*answer)->status, 200);
        EXPECT_EQ((*answer)->get_header_value("Content-Length"), good ? "114" : "96");
    }
}

class OneDriveSignInTest : public ::testing::Test {
  protected:
    SignInOptions options(std::chrono::milliseconds wait = std::chrono::seconds(20)) const {
        SignInOptions o;
        o.endpoints = {drive_.graph_base(), drive_.origin()};
        o.callback_wait = wait;
        return o;
    }
    // The default tenant is padded with spaces, so ordinary runs also cover an untrimmed setting.
    // Waiting for the browser after the flow lets its visit finish before a test looks at it.
    auto run(std::string tenant = " common ", std::string redirect = std::string(kDefaultRedirectUri),
             std::chrono::milliseconds wait = std::chrono::seconds(20)) {
        auto result = onedrive_oauth_flow(browser_.opener(), "client-1", tenant, redirect, options(wait));
        browser_.wait();
        return result;
    }
    std::size_t requests_to(std::string_view part) const {
        std::size_t n = 0;
        // Each comparison adds 0 or 1, so the sum is the number of request targets that contain
        // the given part.
        for (const auto& r : drive_.requests()) n += r.target.find(part) != std::string::npos;
        return n;
    }

    // What the browser saw on its latest visit.
    ScriptedBrowser::Visit last_visit() {
        const auto visits = browser_.visits();
        return visits.empty() ? ScriptedBrowser::Visit{} : visits.back();
    }

    GraphDriveStandin drive_;
    ScriptedBrowser browser_;
};

TEST_F(OneDriveSignInTest, ASignInEndsInCredentials) {
    // A tenant of blanks only is treated as not given and becomes "common", as the credentials and
    // the token request below show.
    auto credentials = run("  ");
    ASSERT_TRUE(credentials) << credentials.error();
    EXPECT_EQ(credentials->client_id, "client-1");
    EXPECT_EQ(credentials->tenant, "common");
    EXPECT_FALSE(credentials->refresh_token.empty());
    EXPECT_EQ(credentials->microsoft_user_id, "ms-user-1");
    EXPECT_EQ(credentials->microsoft_user_email, "user@example.com");

    const auto query = drive_.last_authorize_query();
    EXPECT_EQ(query.at("code_challenge_method"), "S256");
    // An S256 challenge is a SHA-256 digest of 32 bytes in unpadded base64url: 256 bits at 6 bits
    // a character need 43 characters. The state has the same length.
    EXPECT_EQ(query.at("code_challenge").size(), 43u);
    EXPECT_EQ(query.at("state").size(), 43u);
    EXPECT_EQ(query.at("prompt"), "select_account");
    // The default redirect names no port and the flow adds the one it bound, so only the parts
    // before and after the port can be checked.
    EXPECT_EQ(query.at("redirect_uri").rfind("http://localhost:", 0), 0u);
    EXPECT_NE(query.at("redirect_uri").find("/api/storage/onedrive/callback"), std::string::npos);
    EXPECT_EQ(last_visit().listener_page.find("Authorization successful!") != std::string::npos, true);
    std::vector<std::string> names;
    // Collects the field names alone, in the order they were sent, since the code and the verifier
    // differ from run to run.
    for (const auto& [name, value] : drive_.last_token_form()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"client_id", "code", "redirect_uri", "grant_type",
                                               "code_verifier", "scope"}));
    EXPECT_EQ(drive_.last_token_tenant_segment(), "common");
    EXPECT_EQ(requests_to("/oidc/userinfo"), 1u);
    EXPECT_EQ(requests_to("/me/drive/special/approot"), 1u);
}

TEST_F(OneDriveSignInTest, TheAccountNameFallsBackToThePreferredUsername) {
    struct Case {
        std::string userinfo;
        std::optional<std::string> email;
    };
    // A missing email and a null one are handled alike. When preferred_username is null too, the
    // sign-in still succeeds and simply carries no email.
    for (const Case& c : {Case{R"({"sub":"a","preferred_username":"pref"})", "pref"},
                          Case{R"({"sub":"a","email":null,"preferred_username":null})", std::nullopt}}) {
        drive_.set_userinfo(c.userinfo);
        auto credentials = run();
        ASSERT_TRUE(credentials) << credentials.error();
        EXPECT_EQ(credentials->microsoft_user_email, c.email);
    }
    // Unlike the names, "sub" is required: without it the user info cannot be parsed and the
    // sign-in fails.
    drive_.set_userinfo(R"({"email":"x@example.com"})");
    EXPECT_EQ(run().error().rfind("Failed to parse Microsoft user info: ", 0), 0u);
}

TEST_F(OneDriveSignInTest, AFixedPortIsBoundAndNamed) {
    auto probe = oauth::LoopbackListener::bind();
    const auto port = *probe->local_port();
    // The probe only finds a free port. It must let go of it before the flow tries to bind the
    // same one.
    probe->close();
    auto credentials = run("common", "http://127.0.0.1:" + std::to_string(port) + std::string(kCallbackPath));
    ASSERT_TRUE(credentials) << credentials.error();
    EXPECT_EQ(drive_.last_authorize_query().at("redirect_uri"),
              "http://127.0.0.1:" + std::to_string(port) + std::string(kCallbackPath));
}

// Walks through the failures in one fixture. Each block undoes its setting or replaces the script,
// since a leftover would make the next run fail for the wrong reason.
TEST_F(OneDriveSignInTest, FailuresEndTheSignIn) {
    EXPECT_EQ(run("common", "https://localhost/api/storage/onedrive/callback").error(),
              "ONEDRIVE_REDIRECT_URI must be an http localhost loopback URI.");
    EXPECT_TRUE(browser_.opened().empty()) << "nothing opened for a refused redirect";

    drive_.set_deny_authorization(true);
    EXPECT_EQ(run().error(), "Microsoft authorization denied: access_denied");
    EXPECT_NE(last_visit().listener_page.find("Authorization failed"), std::string::npos);
    drive_.set_deny_authorization(false);

    ScriptedBrowser::Script forged;
    forged.rewrite = [](const std::string& target) {
        // Cuts the target at its state and appends another one, so "/cb?code=c&state=abc" would
        // arrive as "/cb?code=c&state=forged".
        return target.substr(0, target.find("&state=")) + "&state=forged";
    };
    browser_.set_script(forged);
    EXPECT_EQ(run().error(), "OAuth state mismatch \u2014 possible CSRF");
    EXPECT_EQ(last_visit().listener_content_length, "96");
    browser_.set_script({});

    drive_.set_omit_refresh_token(true);
    // Starts the request count afresh, so the zero below speaks for this run alone: a missing
    // refresh token ends the flow before the user info is asked for.
    drive_.clear_requests();
    EXPECT_EQ(run().error(), "No refresh token in response. Ensure offline_access is requested.");
    EXPECT_EQ(requests_to("/oidc/userinfo"), 0u);
    drive_.set_omit_refresh_token(false);

    // An injected answer serves one run only; the next run gets past the token exchange and fails
    // at the user info. The three injections follow the order of the flow's requests, and each
    // error ends with the response body.
    drive_.inject("POST", "/oauth2/v2.0/token", 400, R"({"error":"invalid_grant"})");
    EXPECT_EQ(run().error(), R"(Microsoft token exchange failed: {"error":"invalid_grant"})");

    drive_.inject("GET", "/oidc/userinfo", 500, "down");
    EXPECT_EQ(run().error(), "Microsoft user info request failed: down");

    drive_.inject("GET", "/me/drive/special/approot", 403, "no folder");
    EXPECT_EQ(run().error(), "OneDrive app folder verification failed: no folder");

    ScriptedBrowser::Script silent;
    silent.silent_for = std::chrono::milliseconds(0);
    browser_.set_script(silent);
    // A connection that brings no readable request ends the sign-in with its own error instead of
    // running into the timeout.
    EXPECT_EQ(run().error(), "Invalid HTTP request");

    ScriptedBrowser::Script ignore;
    ignore.never_follow = true;
    browser_.set_script(ignore);
    // The callback never comes in this script, so the wait is cut from 20 seconds to 300
    // milliseconds.
    EXPECT_EQ(run("common", std::string(kDefaultRedirectUri), std::chrono::milliseconds(300)).error(),
              "Timed out waiting for Microsoft OAuth callback");

    ScriptedBrowser::Script no_browser;
    no_browser.open_failure = "no browser";
    browser_.set_script(no_browser);
    EXPECT_EQ(run().error(), "Failed to open browser: no browser");
}

}  // namespace
}  // namespace shell::onedrive_auth
