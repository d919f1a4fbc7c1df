// The sign-in road of the program's own page in its real web view, against the service stand-in, driven
// through the page's own controls: sign-up with the recovery key and the policies, a wrong password, the
// forgotten password, unlocking with the recovery key. Pictures of each step go to the artefacts folder.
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

class AccountJourney : public gui_test::PageJourney {
  protected:
    std::size_t requests_to(const std::string& path) { return standin_.requests_to(path).size(); }
};

TEST_F(AccountJourney, SignInRoadWithPoliciesRecoveryKeyAndWrongPassword) {
    const json ids = standin_.set_policies(json::array({{{"policy_type", "terms_of_service"},
                                                         {"policy_title", "Terms of Service"},
                                                         {"version", 3},
                                                         {"content", "Be kind to your backups."},
                                                         {"max_skips", 0}},
                                                        {{"policy_type", "privacy_policy"},
                                                         {"policy_title", "Privacy Policy"},
                                                         {"version", 1},
                                                         {"content", "We never see your files."},
                                                         {"max_skips", 1}}}));
    ASSERT_EQ(ids.size(), 2u);
    const std::string email = "grace@example.com";

    // A new person: sign up, a new code (the first is refused), sign in, encryption with its recovery
    // key, this computer.
    ASSERT_TRUE(sign_up_and_unlock(email, "account password 1", "encryption password 1", true));
    EXPECT_EQ(requests_to("auth/resend-verification"), 1u);
    EXPECT_TRUE(recovery_key_.starts_with("QMRK-")) << recovery_key_;
    EXPECT_EQ(recovery_key_.size(), 73u);
    // The confirmation is kept with the page's preferences.
    EXPECT_EQ(page("/^\\d{4}-\\d\\d-\\d\\dT/.test(localStorage.getItem('recovery_key_confirmed_at'))"), true);

    // The policies come before the main layout: the terms must be accepted, the privacy policy may wait.
    ASSERT_TRUE(wait_for(shown("view-policies") + " && document.getElementById('nav').hidden", "policies"));
    EXPECT_EQ(texts("#policy-title").at(0), "Terms of Service (version 3)");
    EXPECT_EQ(page("document.getElementById('policy-skip').hidden"), true);
    snapshot("account_policies");
    click("#policy-accept");
    ASSERT_TRUE(wait_for("document.getElementById('policy-title').textContent.startsWith('Privacy Policy')",
                         "the second policy"));
    EXPECT_EQ(texts("#policy-skips").at(0), "You can put this off 1 more time.");
    click("#policy-skip");
    ASSERT_TRUE(wait_for("!document.getElementById('nav').hidden", "main layout"));
    EXPECT_EQ(requests_to("api/policy/accept"), 1u);
    EXPECT_EQ(requests_to("api/policy/skip"), 1u);
    EXPECT_EQ(requests_to("api/backup_job/abandon_stale"), 1u) << "after the set-up's unlock";

    // The next start of the page: signed out.
    ASSERT_TRUE(restart_page());
    fill("login-email", email);

    // A wrong password says so.
    fill("login-password", "not my password");
    click("#login-form button[type=submit]");
    ASSERT_TRUE(reports("The email address or the password is not right.", "wrong password"));
    snapshot("account_wrong_password");

    // The forgotten password goes to the service's own address.
    click("#forgot-open");
    ASSERT_TRUE(wait_for(shown("forgot-form"), "forgotten password"));
    EXPECT_EQ(page("document.getElementById('forgot-email').value"), email);
    snapshot("account_forgot_password");
    click("#forgot-form button[type=submit]");
    ASSERT_TRUE(says("ok", "If an account uses this address, a link to choose a new password is on its way.",
                     "reset request"));
    const json resets = standin_.requests_to("password-reset/request");
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(json::parse(resets[0]["body"].get<std::string>()), json({{"email", email}}));
    EXPECT_TRUE(resets[0]["authorization"].is_null());

    // Sign in, and unlock with the recovery key instead of the forgotten encryption password.
    ASSERT_TRUE(wait_for(shown("login-form"), "back to sign in"));
    fill("login-password", "account password 1");
    click("#login-form button[type=submit]");
    ASSERT_TRUE(wait_for(
        ready("unlock-form") + " && document.getElementById('recovery-note').textContent !== ''", "sign in"));
    EXPECT_EQ(texts("#recovery-note").at(0), "A recovery key is on file for this account.");
    // No biometry here: the button says why it is off.
    ASSERT_TRUE(wait_for("document.getElementById('biometric-note').textContent !== ''", "biometric status"));
    EXPECT_EQ(page("document.getElementById('unlock-biometric').disabled"), true);
    EXPECT_EQ(texts("#biometric-note").at(0), "Biometric unlock is not available on this computer.");
    snapshot("account_unlock");
    click("#unlock-use-recovery");
    ASSERT_TRUE(wait_for(shown("recovery-form"), "recovery form"));
    fill("recovery-key-input", "QMRK-AAAA-BBBB");
    click("#recovery-form button[type=submit]");
    ASSERT_TRUE(wait_for("document.getElementById('message').className === 'error'", "a wrong key"));
    EXPECT_EQ(page_message().find('('), std::string::npos) << page_message();
    fill("recovery-key-input", recovery_key_);
    click("#recovery-form button[type=submit]");
    ASSERT_TRUE(wait_for(shown("recovery-password-form"), "unlock with the recovery key"));
    snapshot("account_recovery_new_password");
    fill("recovery-new-password", "encryption password 2");
    fill("recovery-new-confirm", "encryption password 2");
    click("#recovery-password-form button[type=submit]");
    // This computer is registered: no device step; the skipped policy comes back, now without a skip.
    ASSERT_TRUE(wait_for(shown("view-policies"), "the policy again"));
    EXPECT_EQ(requests_to("api/local_device/get-or-create"), 2u);
    EXPECT_EQ(requests_to("api/local_device/create"), 0u);
    EXPECT_EQ(requests_to("api/backup_job/abandon_stale"), 2u);
    EXPECT_EQ(page("document.getElementById('policy-skip').hidden"), true);
    click("#policy-accept");
    ASSERT_TRUE(wait_for("!document.getElementById('nav').hidden", "main layout again"));

    // The new encryption password is the one that unlocks now.
    ASSERT_TRUE(restart_page());
    fill("login-email", email);
    fill("login-password", "account password 1");
    click("#login-form button[type=submit]");
    ASSERT_TRUE(wait_for(ready("unlock-form"), "sign in"));
    fill("unlock-password", "encryption password 2");
    click("#unlock-form button[type=submit]");
    ASSERT_TRUE(wait_for("!document.getElementById('nav').hidden", "unlock with the new password"));
}

}  // namespace
}  // namespace shell::desktop
