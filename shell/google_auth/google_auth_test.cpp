// The Google sign-in end to end: the scripted browser opens the consent page of the OAuth stand-in and
// follows its redirect to the flow's loopback listener; the flow exchanges the code with PKCE and finds
// or makes the backup root folder in the Drive stand-in.
#include "shell/google_auth/google_auth.hpp"

#include <gtest/gtest.h>

#include "core/adapters/storage/google_drive/google_drive_storage_adaptor.hpp"
#include "foundation/log/log.hpp"
#include "testing/google_drive_standin.hpp"
#include "testing/scripted_browser.hpp"

namespace shell::google_auth {
namespace {

using namespace std::chrono_literals;
using quillmere_testing::GoogleDriveStandin;
using quillmere_testing::ScriptedBrowser;

GoogleDriveStandin::Injection answer(std::string method, std::string path, int status, std::string body) {
    return {std::move(method), std::move(path), status, std::move(body), {}, 0, 1};
}

// The full bytes the listener is expected to send, headers included, so a change to a header or to
// their order shows up in the tests that compare with it. The length is counted in bytes: a page
// "hello" gives "Content-Length: 5".
std::string page_answer(std::string_view page) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(page);
}

class GoogleSignInTest : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_ = foundation::log::install_capture();
        options_.endpoints = drive_.endpoints();
        options_.callback.wait = 5s;
        options_.callback.poll = 10ms;
        options_.callback.read_timeout = 5s;
    }

    // Reads options_ anew on each call, so a test can change limits or the browser's script
    // between two sign-ins.
    std::expected<api_types::remote_storage::GoogleDriveCredentials, std::string> sign_in() {
        return google_drive_oauth_flow(browser_.opener(), drive_.account().client_id,
                                       drive_.account().client_secret, options_);
    }

    // Picks by name alone, so a folder in the bin is still listed; the test of repeated sign-ins
    // counts on that.
    std::vector<GoogleDriveStandin::File> root_folders() {
        std::vector<GoogleDriveStandin::File> out;
        for (const auto& f : drive_.files())
            if (f.name == kRootFolderName) out.push_back(f);
        return out;
    }

    GoogleDriveStandin drive_;
    ScriptedBrowser browser_;
    GoogleAuthOptions options_;
    std::shared_ptr<foundation::log::CaptureSink> capture_;
};

TEST_F(GoogleSignInTest, ConnectsTheAccountAndMakesTheRootFolder) {
    const auto credentials = sign_in();
    ASSERT_TRUE(credentials) << credentials.error();
    EXPECT_EQ(credentials->client_id, drive_.account().client_id);
    EXPECT_EQ(credentials->client_secret, drive_.account().client_secret);
    EXPECT_EQ(credentials->google_user_id, drive_.account().user_id);
    EXPECT_EQ(credentials->google_user_email, drive_.account().email);
    const auto roots = root_folders();
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(credentials->root_folder_id, roots[0].id);
    // The flow names no parent when it creates the folder, so the top of the Drive is expected
    // here.
    EXPECT_EQ(roots[0].parents, std::vector<std::string>{"root"});
    EXPECT_EQ(roots[0].mime_type, GoogleDriveStandin::kFolderMime);

    // What the browser was sent to, and what it saw at the end.
    const auto visits = browser_.visits();
    ASSERT_EQ(visits.size(), 1u);
    EXPECT_EQ(visits[0].consent_status, 302);
    EXPECT_EQ(visits[0].listener_answer, page_answer(oauth::kSuccessPage));
    const auto authorization = drive_.last_authorization();
    // Gives an empty text for an absent parameter, so that a missing one fails its comparison and
    // the end iterator is not dereferenced.
    const auto param = [&](const char* name) {
        const auto it = authorization.find(name);
        return it == authorization.end() ? std::string() : it->second;
    };
    EXPECT_TRUE(param("redirect_uri").starts_with("http://localhost:"));
    EXPECT_TRUE(param("redirect_uri").ends_with("/callback"));
    EXPECT_EQ(param("scope"), "https://www.googleapis.com/auth/drive.file openid email");
    EXPECT_EQ(param("access_type"), "offline");
    EXPECT_EQ(param("prompt"), "consent");
    // An S256 challenge is a 32-byte SHA-256 digest in base64url without padding: 256 bits at 6
    // bits a character make 42.67, rounded up to 43.
    EXPECT_EQ(param("code_challenge").size(), 43u);
    EXPECT_EQ(param("state").size(), 43u);

    // The exchange sends the fields in order, with the verifier the stand-in checked against the challenge.
    const auto exchange = drive_.requests_to("POST", "/token");
    ASSERT_EQ(exchange.size(), 1u);
    // "%2F" is the form-encoded slash, so this also shows that the code was decoded from the
    // redirect and encoded again just once.
    EXPECT_TRUE(exchange[0].body.starts_with("code=4%2F0A"));
    // Each searched text runs across the borders between fields, so it is found only if they stand
    // next to each other in this order. The port differs from run to run and falls in the gap
    // between this check and the next.
    EXPECT_NE(exchange[0].body.find("&client_id=" + drive_.account().client_id +
                                    "&client_secret=" + drive_.account().client_secret +
                                    "&redirect_uri=http%3A%2F%2Flocalhost%3A"),
              std::string::npos);
    EXPECT_NE(exchange[0].body.find("%2Fcallback&grant_type=authorization_code&code_verifier="),
              std::string::npos);

    // The refresh token works for the adaptor.
    auto adaptor = quillmere_core::adapters::storage::GoogleDriveStorageAdaptor::create(
        *credentials, foundation::Uuid::new_v4(), drive_.endpoints());
    ASSERT_TRUE(adaptor) << adaptor.error().to_string();

    const auto identity = capture_->with_message("Captured Google account identity");
    // An ASSERT, because the lines below index the first record.
    ASSERT_EQ(identity.size(), 1u);
    EXPECT_EQ(identity[0].field("google_user_id"), drive_.account().user_id);
    EXPECT_EQ(identity[0].field("google_user_email"), drive_.account().email);
    EXPECT_EQ(capture_->with_message("Created QuillMere Backups folder: " + roots[0].id).size(), 1u);
    // The 5 steps over "code=". Only the first 20 characters from there are searched for in the
    // log, so whatever may follow the code in the target does not matter.
    const std::string code = visits[0].sent_target.substr(visits[0].sent_target.find("code=") + 5);
    for (const auto& record : capture_->captured()) {
        for (const std::string& secret :
             {credentials->refresh_token, credentials->client_secret, param("state"), code.substr(0, 20)}) {
            EXPECT_EQ(record.line.find(secret), std::string::npos) << record.line;
        }
    }
}

TEST_F(GoogleSignInTest, ASecondSignInFindsTheRootFolder) {
    const auto first = sign_in();
    ASSERT_TRUE(first) << first.error();
    const auto second = sign_in();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->root_folder_id, first->root_folder_id);
    EXPECT_NE(second->refresh_token, first->refresh_token);
    EXPECT_EQ(root_folders().size(), 1u);
    EXPECT_EQ(
        capture_->with_message("Found existing QuillMere Backups folder: " + first->root_folder_id).size(),
        1u);

    // Two of them: the first listed is used.
    drive_.add_folder(std::string(kRootFolderName), "root");
    const auto third = sign_in();
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(third->root_folder_id, first->root_folder_id);
    // One in the bin does not count.
    drive_.trash(first->root_folder_id);
    const auto fourth = sign_in();
    ASSERT_TRUE(fourth) << fourth.error();
    // Index 0 is the binned folder, which root_folders() still lists; index 1 is the one added by
    // hand, now the only match for the flow's search.
    EXPECT_EQ(fourth->root_folder_id, root_folders()[1].id);
}

// Each case changes what reaches the loopback listener and expects its own error text, with no
// request to the token endpoint. That proves the callback is judged before the code is spent.
TEST_F(GoogleSignInTest, TheRedirectIsCheckedBeforeAnyExchange) {
    struct Case {
        const char* label;
        ScriptedBrowser::Script script;
        bool deny = false;
        std::string error;
        bool failure_page = true;
    };
    // Wraps a function that alters the redirect's target on its way from the consent page to the
    // listener.
    const auto rewrite = [](std::function<std::string(const std::string&)> f) {
        ScriptedBrowser::Script script;
        script.rewrite = std::move(f);
        return script;
    };
    std::vector<Case> cases;
    cases.push_back({"denied", {}, true, "Google authorization denied: access_denied"});
    cases.push_back({"forged state", rewrite([](const std::string& t) {
                         const auto at = t.find("state=") + 6;
                         std::string out = t;
                         // Changes the state's first character and is certain to differ: "A"
                         // becomes "B", and any other character becomes "A". The length stays the
                         // same, so only the content can cause the mismatch.
                         out[at] = out[at] == 'A' ? 'B' : 'A';
                         return out;
                     }),
                     false, "OAuth state mismatch — possible CSRF"});
    // Relies on the state standing before the code in the redirect: "/callback?state=S&code=C"
    // becomes "/callback?code=C". The code has to survive, since the state is looked at only when
    // there is one.
    cases.push_back({"no state",
                     rewrite([](const std::string& t) { return "/callback?" + t.substr(t.find("code=")); }),
                     false, "No state in callback"});
    // The opposite cut: "/callback?state=S&code=C" ends as "/callback?state=S", with neither a
    // code nor an error.
    cases.push_back({"no code", rewrite([](const std::string& t) { return t.substr(0, t.find("&code=")); }),
                     false, "No authorization code in callback"});
    // The listener answers a single request, so one for the page's icon that arrives before the
    // redirect uses it up, and having no query it ends the run.
    ScriptedBrowser::Script icon;
    icon.icon_first = true;
    cases.push_back({"icon first", icon, false, "No query parameters in callback"});
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        drive_.deny_consent(c.deny);
        // Forgets the requests of earlier cases, so the check for an empty list speaks of this
        // sign-in alone.
        drive_.clear_requests();
        browser_.set_script(c.script);
        const auto outcome = sign_in();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
        EXPECT_TRUE(drive_.requests_to("POST", "/token").empty());
    }
    // Consent has to be given again for the successful sign-in at the end of the test.
    drive_.deny_consent(false);
    const auto visits = browser_.visits();
    // Leaves out the last visit, which belongs to the icon case. Written as i + 1 < size() because
    // size() - 1 would wrap round to a huge number on an empty list.
    for (std::size_t i = 0; i + 1 < visits.size(); ++i)
        EXPECT_EQ(visits[i].listener_answer, page_answer(oauth::kFailurePage)) << i;

    // A code beside an error is a code.
    browser_.set_script(rewrite([](const std::string& t) { return t + "&error=ignored"; }));
    EXPECT_TRUE(sign_in());
}

// Three ways for the callback to fail: the browser does not open, it opens but does not follow the
// redirect, or it connects and then stays silent.
TEST_F(GoogleSignInTest, TheBrowserThatNeverComesBack) {
    ScriptedBrowser::Script script;
    script.open_failure = "no display";
    browser_.set_script(script);
    EXPECT_EQ(sign_in(), std::unexpected(std::string("Failed to open browser: no display")));

    // Starts from an empty script, as the failure to open set above would otherwise end this run
    // as well.
    script = {};
    script.never_follow = true;
    browser_.set_script(script);
    // Shortened because this run really waits until the limit is reached.
    options_.callback.wait = 200ms;
    EXPECT_EQ(sign_in(), std::unexpected(std::string("Timed out waiting for Google OAuth callback")));

    script = {};
    script.silent_for = 600ms;
    browser_.set_script(script);
    // The overall wait goes back up so that it is the read limit that ends the run: the browser is
    // silent for 600 ms, longer than the 100 ms allowed for a read but far less than 5 s.
    options_.callback.wait = 5s;
    options_.callback.read_timeout = 100ms;
    const auto silent = sign_in();
    ASSERT_FALSE(silent);
    // Only the start is compared; the reason that follows is not pinned by this test.
    EXPECT_TRUE(silent.error().starts_with("Failed to read request: ")) << silent.error();
}

// The rows follow the order of the flow: exchange, account, folder search, folder creation. Each
// makes one step fail and expects that step's own prefix, followed by the body Google sent or by
// the reason it could not be read.
TEST_F(GoogleSignInTest, GooglesRefusalsEndTheRunWithTheirBodies) {
    struct Case {
        const char* label;
        std::function<void()> arrange;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no refresh token", [&] { drive_.omit_refresh_token(true); },
         "No refresh token in response — ensure prompt=consent"},
        {"exchange refused",
         [&] { drive_.inject(answer("POST", "/token", 400, R"({"error":"invalid_grant"})")); },
         R"(Token exchange failed: {"error":"invalid_grant"})"},
        {"exchange unreadable",
         [&] { drive_.inject(answer("POST", "/token", 200, R"({"token_type":"Bearer"})")); },
         "Failed to parse token response: missing field `access_token`"},
        {"user info refused",
         [&] { drive_.inject(answer("GET", "/oauth2/v1/userinfo", 500, "backend error")); },
         "Google userinfo request failed: backend error"},
        {"user info unreadable",
         [&] { drive_.inject(answer("GET", "/oauth2/v1/userinfo", 200, R"({"id":"1"})")); },
         "Failed to parse Google userinfo: error decoding response body: missing field `email`"},
        {"search refused", [&] { drive_.inject(answer("GET", "/drive/v3/files", 403, "quota")); },
         "Drive folder search failed: quota"},
        {"search unreadable", [&] { drive_.inject(answer("GET", "/drive/v3/files", 200, "<html>")); }, ""},
        {"create refused", [&] { drive_.inject(answer("POST", "/drive/v3/files", 403, "no room")); },
         "Drive folder creation failed: no room"},
        {"create unreadable", [&] { drive_.inject(answer("POST", "/drive/v3/files", 200, "{}")); },
         "Failed to parse folder creation: error decoding response body: missing field `id`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        drive_.clear_requests();
        c.arrange();
        const auto outcome = sign_in();
        // Undone after each row, because a missing refresh token would stop the later rows before
        // they reach the step they are about.
        drive_.omit_refresh_token(false);
        ASSERT_FALSE(outcome);
        // An empty error marks the row whose text ends in the JSON parser's own words, so only the
        // prefix is compared.
        if (c.error.empty()) {
            EXPECT_TRUE(outcome.error().starts_with("Failed to parse folder search: ")) << outcome.error();
        } else {
            EXPECT_EQ(outcome.error(), c.error);
        }
    }
    // Without a refresh token nothing more is asked.
    drive_.clear_requests();
    drive_.omit_refresh_token(true);
    EXPECT_FALSE(sign_in());
    EXPECT_TRUE(drive_.requests_to("GET", "/oauth2/v1/userinfo").empty());
    // A search answer without files makes the folder.
    drive_.omit_refresh_token(false);
    drive_.inject(answer("GET", "/drive/v3/files", 200, "{}"));
    EXPECT_TRUE(sign_in());
    // One folder in all: none of the failed runs above left one behind, and the search answer "{}"
    // led to a creation and not to an error.
    EXPECT_EQ(root_folders().size(), 1u);
}

// Shows which characters the encoding changes: ":" and "/" become "%3A" and "%2F", a blank becomes
// "+" and "~" becomes "%7E", while ".", "-" and "_" stay. The endpoint at the front is not
// encoded.
TEST(BuildAuthorizationUrl, WritesThePairsInOrder) {
    EXPECT_EQ(build_authorization_url("https://accounts.example/o/oauth2/v2/auth", "id.apps",
                                      "http://localhost:4242/callback", "CHALLENGE-_x", "st~ate"),
              "https://accounts.example/o/oauth2/v2/"
              "auth?client_id=id.apps&redirect_uri=http%3A%2F%2Flocalhost%3A4242%2Fcallback"
              "&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file+openid+email"
              "&access_type=offline&prompt=consent&code_challenge=CHALLENGE-_x&code_challenge_method=S256&"
              "state=st%7Eate");
}

TEST(GoogleClientRegistration, TheEnvironmentOrAClearError) {
    // Makes a lookup that owns its copy of the map, so it stays valid after the argument is gone.
    // A name that is not in the map counts as unset.
    const auto from = [](std::map<std::string, std::string> values) {
        return [values](const char* name) -> std::optional<std::string> {
            const auto it = values.find(name);
            if (it == values.end()) return std::nullopt;
            return it->second;
        };
    };
    const auto set =
        google_client_registration(from({{"GOOGLE_CLIENT_ID", "id"}, {"GOOGLE_CLIENT_SECRET", "s"}}));
    ASSERT_TRUE(set);
    EXPECT_EQ(set->client_id, "id");
    EXPECT_EQ(set->client_secret, "s");
    // This build carries no registration of its own.
    for (const auto& values : std::vector<std::map<std::string, std::string>>{
             {},
             {{"GOOGLE_CLIENT_ID", "id"}},
             {{"GOOGLE_CLIENT_ID", "id"}, {"GOOGLE_CLIENT_SECRET", ""}},
             {{"GOOGLE_CLIENT_ID", "\xFF"}, {"GOOGLE_CLIENT_SECRET", "s"}}}) {
        // Covers nothing set, one value missing, one value empty, and an id that is not UTF-8: the
        // byte FF cannot occur in UTF-8, so that id is treated as unset. All four give the same
        // text, which names both variables whichever is at fault.
        const auto missing = google_client_registration(from(values));
        ASSERT_FALSE(missing);
        EXPECT_EQ(
            missing.error(),
            "Google Drive sign-in is not configured: set GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET, or build "
            "with QM_GOOGLE_CLIENT_ID and QM_GOOGLE_CLIENT_SECRET");
    }
}

}  // namespace
}  // namespace shell::google_auth
