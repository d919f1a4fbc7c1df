// The sign-in road where it leaves the happy path, in the program's own page against the service stand-in:
// an account whose address was never confirmed signing in after a restart, this computer's record not
// answered at the first try, the schedule's next run known right after the unlock, and a session the
// service no longer accepts leading back to the sign-in with what the person typed kept.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/testing/desktop/journey_fixture.hpp"

// Read by UndefinedBehaviorSanitizer in checked builds.
extern "C" const char* __ubsan_default_options() {
    return "suppressions=" QM_UBSAN_SUPPRESSIONS;
}

namespace shell::desktop {
namespace {

using gui_test::js;
using nlohmann::json;

class SessionJourney : public gui_test::PageJourney {
  protected:
    const std::string email = "lin@example.com";
    const std::string password = "account password 1";

    bool sign_in() {
        fill("login-email", email);
        fill("login-password", password);
        click("#login-form button[type=submit]");
        return wait_for(ready("unlock-form"), "sign in");
    }

    bool unlock() {
        fill("unlock-password", "encryption password 1");
        click("#unlock-form button[type=submit]");
        return wait_for("!document.getElementById('nav').hidden", "unlock");
    }
};

TEST_F(SessionJourney, UnconfirmedAccountDeviceStepScheduleAndExpiredSession) {
    // Signed up, but the code never typed; the program starts again.
    ASSERT_TRUE(
        wait_for("!document.querySelector('#signup-form button[type=submit]').disabled", "page start"));
    fill("signup-name", "Lin");
    fill("signup-email", email);
    fill("signup-password", password);
    click("#signup-form button[type=submit]");
    ASSERT_TRUE(wait_for(shown("verify-form"), "sign up"));
    ASSERT_TRUE(restart_page());

    // Signing in offers the code form, with a new code.
    fill("login-email", email);
    fill("login-password", password);
    click("#login-form button[type=submit]");
    ASSERT_TRUE(
        wait_for(shown("verify-form") + " && document.getElementById('verify-note').textContent !== ''",
                 "signing in unconfirmed"));
    EXPECT_EQ(
        texts("#verify-note").at(0),
        "The address " + email + " is not confirmed yet. Type the code we sent there, or send a new code.");
    snapshot("session_unconfirmed_sign_in");
    click("#verify-resend");
    ASSERT_TRUE(says("ok", "A new code is on its way.", "a new code"));
    fill("verify-code", standin_.verification_code(email));
    click("#verify-form button[type=submit]");
    ASSERT_TRUE(says("ok", "Your email address is confirmed. Sign in with your password.", "confirming"));
    click("#login-form button[type=submit]");
    ASSERT_TRUE(wait_for(shown("setup-form"), "sign in once confirmed"));
    fill("setup-password", "encryption password 1");
    fill("setup-confirm", "encryption password 1");
    click("#setup-form button[type=submit]");
    ASSERT_TRUE(wait_for("document.getElementById('setup-recovery-key-text') !== null", "encryption set-up"));
    tick("setup-recovery-saved");

    // The service does not answer this computer's record at first: the device step says so and tries again.
    standin_.answer_next("api/local_device/get-or-create", 500, R"({"type":"Internal"})");
    click("#setup-recovery-confirm");
    ASSERT_TRUE(
        wait_for(shown("view-device") + " && document.getElementById('message').className === 'error'",
                 "the device step after a failure"));
    const std::string host = page("document.getElementById('device-name').value").get<std::string>();
    EXPECT_FALSE(host.empty());
    snapshot("session_device_step_retry");
    click("#device-form button[type=submit]");
    ASSERT_TRUE(wait_for("!document.getElementById('nav').hidden", "this computer on the second try"));
    EXPECT_EQ(standin_.requests_to("api/local_device/create").size(), 0u);
    const json asked = standin_.requests_to("api/local_device/get-or-create");
    ASSERT_EQ(asked.size(), 2u);
    for (const auto& request : asked)
        EXPECT_EQ(json::parse(request["body"].get<std::string>())["display_name"], host) << request.dump();

    // Automatic backups on; after the next start the settings know the next run from the unlock on.
    ASSERT_TRUE(open_view("settings"));
    tick("auto-backup-enabled");
    click("#auto-backup-form button[type=submit]");
    ASSERT_TRUE(says("ok", "Automatic backups are on.", "automatic backups"));
    ASSERT_TRUE(restart_page());
    ASSERT_TRUE(sign_in());
    ASSERT_TRUE(unlock());
    ASSERT_TRUE(open_view("settings"));
    ASSERT_TRUE(
        wait_for("document.getElementById('auto-backup-next').textContent.startsWith('Next backup: ')",
                 "the next backup time"));
    snapshot("session_next_backup");

    // Something typed, then the service refuses the session and its renewal.
    ASSERT_TRUE(open_view("backups"));
    fill("config-name", "Holiday photos");
    standin_.expire_tokens();
    standin_.answer_next("auth/refresh", 401, R"({"type":"Unauthorized"})", 1000);
    click("#nav button[data-view=\"storages\"]");
    ASSERT_TRUE(
        wait_for(shown("view-sign-in") + " && document.getElementById('nav').hidden", "back to the sign-in"));
    EXPECT_EQ(page_message(), "error: Your session has expired. Please sign in again.");
    EXPECT_EQ(page("document.getElementById('login-email').value"), email);
    snapshot("session_expired");

    // Signed in and unlocked again, the typed name is still there.
    fill("login-password", password);
    click("#login-form button[type=submit]");
    ASSERT_TRUE(wait_for(ready("unlock-form"), "signing in again"));
    ASSERT_TRUE(unlock());
    ASSERT_TRUE(open_view("backups"));
    EXPECT_EQ(page("document.getElementById('config-name').value"), "Holiday photos");
    EXPECT_EQ(page_message(), "");
}

}  // namespace
}  // namespace shell::desktop
