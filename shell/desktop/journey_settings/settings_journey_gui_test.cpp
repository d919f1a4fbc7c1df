// The account's views of the program's own page in its real web view, against the service stand-in (and
// the SFTP server under scripts/test), driven through the page's own controls: storages, devices,
// encryption settings and settings. Pictures of each view go to the artefacts folder.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/commands/system_info.hpp"
#include "shell/testing/desktop/accessibility_tree.hpp"
#include "shell/testing/desktop/journey_fixture.hpp"

// Read by UndefinedBehaviorSanitizer in checked builds.
extern "C" const char* __ubsan_default_options() {
    return "suppressions=" QM_UBSAN_SUPPRESSIONS;
}

namespace shell::desktop {
namespace {

namespace fs = std::filesystem;
using gui_test::js;
using nlohmann::json;

class AccountJourney : public gui_test::PageJourney {
  protected:
    std::size_t requests_to(const std::string& path) { return standin_.requests_to(path).size(); }
};

TEST_F(AccountJourney, StoragesDevicesEncryptionAndSettings) {
    ASSERT_TRUE(sign_up_and_unlock("lin@example.com"));
    // Identifying the device names it after the computer.
    const std::string device_name = shell::commands::host_name().value();

    // Storages: a relative folder is refused, a full path is added after its test, the same folder again
    // is refused with the command's own words.
    ASSERT_TRUE(open_view("storages"));
    ASSERT_TRUE(
        wait_for("document.querySelectorAll('#storage-list td.empty').length === 1", "no storages yet"));
    const fs::path folder = tmp_ / "drive";
    fs::create_directories(folder);
    fill("storage-name", "Relative");
    fill("storage-root", "backups/here");
    click("#storage-form button[type=submit]");
    ASSERT_TRUE(reports("Enter the folder as a full path, starting with \"/\".", "a relative folder"));
    EXPECT_EQ(requests_to("api/remote_storage/create"), 0u);
    ASSERT_TRUE(add_local_storage("Drive", folder));
    EXPECT_EQ(texts("#storage-list tr td:nth-child(2)"), std::vector<std::string>{"Local folder"});
    EXPECT_EQ(texts("#storage-list tr td:nth-child(3)"), std::vector<std::string>{"Active"});
    fill("storage-name", "Drive again");
    fill("storage-root", folder.string());
    click("#storage-form button[type=submit]");
    ASSERT_TRUE(
        reports("This storage location is already one of your storages: \"Drive\"", "the same folder again"));
    snapshot("account_storages");

    // SFTP, when the test's server runs: the server's key is shown and confirmed before the password goes.
    if (const char* host = std::getenv("QM_SFTP_HOST"); host != nullptr) {
        std::string fingerprint;
        std::ifstream(std::getenv("QM_SFTP_FINGERPRINT_FILE")) >> fingerprint;
        fill("storage-kind", "sftp");
        ASSERT_TRUE(wait_for(shown("sftp-form"), "the SFTP form"));
        fill("sftp-host", host);
        fill("sftp-port", std::getenv("QM_SFTP_PORT"));
        fill("sftp-user", std::getenv("QM_SFTP_PASSWORD_USER"));
        fill("sftp-password", std::getenv("QM_SFTP_PASSWORD"));
        const fs::path remote =
            fs::path(std::getenv("QM_SFTP_DATA_DIR")) / "user" / ("journey-" + std::to_string(::getpid()));
        fill("sftp-root", remote.string());
        EXPECT_EQ(page("document.getElementById('sftp-add').disabled"), true);
        click("#sftp-test");
        ASSERT_TRUE(wait_for(shown("sftp-fingerprint-box"), "the server's key"));
        EXPECT_EQ(texts("#sftp-fingerprint").at(0), fingerprint);
        EXPECT_FALSE(fs::exists(remote)) << "nothing happens on the server before its key is confirmed";
        snapshot("account_storages_sftp_fingerprint");
        click("#sftp-trust");
        ASSERT_TRUE(wait_for("!document.getElementById('sftp-add').disabled", "the confirmed test"));
        click("#sftp-add");
        ASSERT_TRUE(wait_for("document.querySelectorAll('#storage-list td.storage-name').length === 2",
                             "adding the SFTP storage"));
        EXPECT_EQ(texts("#storage-list tr td:nth-child(2)").at(1), "SFTP server");
    }

    // Devices: this computer under the name the registration proposed (its host name), over a slow
    // service. A screen reader finds the rows: the view's accessibility tree, read while the list is still
    // coming (so that it is made with the empty table), has them once they are there.
    standin_.delay_next("api/local_device/list-all", 10000);
    ASSERT_TRUE(open_view("devices", false));
    ::setenv("QM_ATSPI_DUMP", (fs::path(QM_ARTIFACT_DIR) / "account_devices_atspi.txt").c_str(), 1);
    std::string problem;
    gui_test::accessible_rows("Devices", problem);
    ASSERT_TRUE(
        wait_for("document.querySelectorAll('#device-list td.device-name').length === 1 && "
                 "!document.getElementById('view-devices').hasAttribute('aria-busy')",
                 "devices"));
    EXPECT_EQ(texts("#device-list td.device-name").at(0), device_name);
    EXPECT_EQ(texts("#this-device-name").at(0), device_name);
    EXPECT_EQ(texts("#device-list td.note").at(0), "this device");
    const auto rows = gui_test::accessible_rows("Devices", problem);
    ASSERT_EQ(rows.size(), 2u) << problem;
    EXPECT_EQ(rows[0], "Name | Platform | Added | ");
    EXPECT_TRUE(rows[1].starts_with(device_name + " | ") && rows[1].ends_with(" | this device")) << rows[1];
    snapshot("account_devices");

    // Encryption settings: replace the recovery key, change the password (a wrong current one is refused).
    ASSERT_TRUE(open_view("security"));
    ASSERT_TRUE(wait_for(shown("recovery-rotate") +
                             " && document.getElementById('recovery-status').textContent !== '' "
                             "&& document.getElementById('biometric-status').textContent !== ''",
                         "the recovery key status"));
    EXPECT_EQ(texts("#biometric-status").at(0), "Biometric unlock is not available on this computer.");
    EXPECT_EQ(page("document.getElementById('biometric-enable').disabled"), true);
    click("#recovery-rotate");
    ASSERT_TRUE(wait_for("document.getElementById('confirm').open", "the question before replacing"));
    click("#confirm-yes");
    ASSERT_TRUE(
        wait_for("document.getElementById('settings-recovery-key-text') !== null", "a new recovery key"));
    const std::string rotated = texts("#settings-recovery-key-text").at(0);
    EXPECT_TRUE(rotated.starts_with("QMRK-"));
    EXPECT_NE(rotated, recovery_key_);
    snapshot("account_encryption_recovery_key");
    tick("settings-recovery-saved");
    click("#settings-recovery-confirm");
    ASSERT_TRUE(
        says("ok", "Your recovery key is saved. Any older recovery key no longer works.", "confirming"));
    fill("password-current", "not it");
    fill("password-new", "encryption password 3");
    fill("password-again", "encryption password 3");
    click("#password-change-form button[type=submit]");
    ASSERT_TRUE(
        wait_for("document.getElementById('message').className === 'error'", "a wrong current password"));
    EXPECT_EQ(page_message().find('('), std::string::npos) << page_message();
    fill("password-current", "encryption password 1");
    click("#password-change-form button[type=submit]");
    ASSERT_TRUE(says("ok", "Your encryption password is changed.", "changing the password"));
    snapshot("account_encryption");

    // Settings: automatic backups with their next run, start at login, the look, updates.
    ASSERT_TRUE(open_view("settings"));
    ASSERT_TRUE(
        wait_for("document.getElementById('auto-backup-next').textContent === 'Automatic backups are off.'",
                 "the settings"));
    tick("auto-backup-enabled");
    fill("auto-backup-interval", "30");
    click("#auto-backup-form button[type=submit]");
    ASSERT_TRUE(says("ok", "Automatic backups are on.", "automatic backups"));
    ASSERT_TRUE(
        wait_for("document.getElementById('auto-backup-next').textContent.startsWith('Next backup: ')",
                 "the next run"));
    click("#start-at-login");
    ASSERT_TRUE(says("ok", "QuillMere starts when you log in.", "start at login"));
    const fs::path autostart = folders_.root / "config" / "autostart";
    EXPECT_TRUE(fs::exists(autostart) && !fs::is_empty(autostart));
    fill("pref-theme", "dark");
    EXPECT_EQ(page("document.documentElement.dataset.theme"), "dark");
    tick("pref-24h");
    fill("pref-density", "compact");
    EXPECT_EQ(page("[localStorage.getItem('theme'), localStorage.getItem('date_format_24h'), "
                   "localStorage.getItem('file_display_density'), document.documentElement.dataset.density]"),
              json({"dark", "true", "compact", "compact"}));
    click("#update-check");
    ASSERT_TRUE(gui_test::pump_until(
        [&] { return page("!document.getElementById('update-check').disabled") == true; },
        gui_test::kStepTimeoutMs));
    // Without a release key the check fails; the page shows a message, never a raw kind.
    EXPECT_EQ(page_message().find("(internal)"), std::string::npos) << page_message();
    snapshot("account_settings");

    // The choices outlive the page.
    ASSERT_TRUE(restart_page());
    EXPECT_EQ(page("document.documentElement.dataset.theme"), "dark");
    snapshot("account_sign_in_dark");
}

}  // namespace
}  // namespace shell::desktop
