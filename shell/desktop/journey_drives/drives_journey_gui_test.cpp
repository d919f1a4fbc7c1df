// The cloud drives and S3 in the storages view of the program's own page in its real web view, driven
// through the page's own controls: Google Drive and OneDrive added through their browser sign-in against
// the drives' stand-ins (the test plays the browser), a drive whose sign-in expired reconnected, and an
// S3 bucket at radosgw when scripts/test runs it. Pictures of each step go to the artefacts folder.
#include <chrono>
#include <expected>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/commands/storage_commands.hpp"
#include "shell/platform/opener.hpp"
#include "shell/testing/desktop/journey_fixture.hpp"
#include "testing/google_drive_standin.hpp"
#include "testing/graph_drive_standin.hpp"
#include "testing/peers/s3_peer.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scripted_browser.hpp"

// Read by UndefinedBehaviorSanitizer in checked builds.
extern "C" const char* __ubsan_default_options() {
    return "suppressions=" QM_UBSAN_SUPPRESSIONS;
}

namespace shell::desktop {
namespace {

namespace rs = api_types::remote_storage;
using gui_test::js;
using nlohmann::json;

// The person's browser: it follows the consent page the sign-in opens, as the scripted browser does.
class BrowserOpener final : public platform::Opener {
  public:
    explicit BrowserOpener(quillmere_testing::ScriptedBrowser& browser) : browser_(browser) {}
    std::expected<void, std::string> open_path(const std::string&) override { return {}; }
    std::expected<void, std::string> open_url(const std::string& url) override {
        return browser_.opener()(url);
    }
    std::expected<void, std::string> reveal_path(const std::string&) override { return {}; }

  private:
    quillmere_testing::ScriptedBrowser& browser_;
};

class DrivesJourney : public gui_test::PageJourney {
  protected:
    void prepare(DesktopApp& app) override {
        CloudDriveSettings drives;
        drives.google.endpoints = google_.endpoints();
        drives.google.callback.poll = std::chrono::milliseconds(10);
        drives.onedrive.endpoints = {graph_.graph_base(), graph_.origin()};
        drives.onedrive.callback_wait = std::chrono::seconds(60);
        app.use_cloud_drives(std::move(drives));
        app.use_opener(opener_);
        // The connection test reaches radosgw in place of AWS; the page has no field for another service.
        if (s3_) commands::register_storage(app.command_table(), {s3_->endpoint});
    }

    std::size_t requests_to(const std::string& path) { return standin_.requests_to(path).size(); }

    // The row of the storage named `name` holds this expression (in `row`).
    std::string row_of(const std::string& name, const std::string& expression) {
        return "Array.from(document.querySelectorAll('#storage-list tr')).some((row) => "
               "row.querySelector('td.storage-name') && row.querySelector('td.storage-name').textContent "
               "=== " +
               js(name) + " && (" + expression + "))";
    }

    // Adds a drive through its form: the page asks for the browser's sign-in, the browser follows it.
    bool add_drive(const std::string& kind, const std::string& name) {
        fill("storage-kind", kind);
        if (!wait_for(shown(kind + "-form"), "the " + kind + " form")) return false;
        fill(kind + "-name", name);
        click("#" + kind + "-form button[type=submit]");
        return says("ok", "Storage \"" + name + "\" added.", "adding " + name) &&
               wait_for(row_of(name, "true"), name + " in the list");
    }

    quillmere_testing::GoogleDriveStandin google_;
    quillmere_testing::GraphDriveStandin graph_;
    quillmere_testing::ScriptedBrowser browser_;
    BrowserOpener opener_{browser_};
    quillmere_testing::ScopedEnv google_id_{"GOOGLE_CLIENT_ID", google_.account().client_id};
    quillmere_testing::ScopedEnv google_secret_{"GOOGLE_CLIENT_SECRET", google_.account().client_secret};
    quillmere_testing::ScopedEnv onedrive_id_{"ONEDRIVE_CLIENT_ID", "journey-client"};
    quillmere_testing::ScopedEnv onedrive_tenant_{"ONEDRIVE_TENANT", std::nullopt};
    quillmere_testing::ScopedEnv onedrive_redirect_{"ONEDRIVE_REDIRECT_URI", std::nullopt};
    // Absent outside scripts/test.
    std::optional<quillmere_testing::S3Peer> s3_ =
        quillmere_testing::s3_peer_with_fresh_bucket("qm-journey-");
};

TEST_F(DrivesJourney, CloudDrivesThroughTheBrowserReconnectAndS3) {
    ASSERT_TRUE(sign_up_and_unlock("mary@example.com"));
    ASSERT_TRUE(open_view("storages"));

    // Google Drive: the consent page of the stand-in, its redirect to the program's loopback listener, and
    // the backup folder made in the Drive.
    fill("storage-kind", "google");
    ASSERT_TRUE(wait_for(shown("google-form"), "the Google Drive form"));
    snapshot("drives_google_form");
    ASSERT_TRUE(add_drive("google", "My Drive"));
    auto visits = browser_.visits();
    ASSERT_EQ(visits.size(), 1u);
    EXPECT_TRUE(visits[0].consent_url.starts_with(google_.url())) << visits[0].consent_url;
    EXPECT_EQ(visits[0].listener_status, 200);
    EXPECT_EQ(google_.last_authorization().find("client_id")->second, google_.account().client_id);
    EXPECT_EQ(google_.children_named("root", "QuillMere Backups").size(), 1u);

    // OneDrive: the same road through the identity platform's stand-in.
    ASSERT_TRUE(add_drive("onedrive", "My OneDrive"));
    visits = browser_.visits();
    ASSERT_EQ(visits.size(), 2u);
    EXPECT_TRUE(visits[1].consent_url.starts_with(graph_.origin())) << visits[1].consent_url;
    EXPECT_EQ(visits[1].listener_status, 200);
    EXPECT_EQ(graph_.last_authorize_query().at("client_id"), "journey-client");
    EXPECT_EQ(requests_to("api/remote_storage/create"), 2u);
    const auto kinds = texts("#storage-list tr td:nth-child(2)");
    EXPECT_EQ(std::set<std::string>(kinds.begin(), kinds.end()),
              (std::set<std::string>{"Google Drive", "OneDrive"}));
    EXPECT_EQ(texts("#storage-list button"), std::vector<std::string>{}) << "nothing to reconnect yet";
    snapshot("drives_added");

    // The person revoked the Drive's access: a backup run finds the refresh token refused and marks the
    // storage, as it does, through the program's own client.
    google_.revoke_refresh_tokens();
    const json id = page(
        "Array.from(document.querySelectorAll('#storage-list tr')).find((row) => "
        "row.querySelector('td.storage-name').textContent === 'My Drive').dataset.storageId");
    ASSERT_TRUE(id.is_string()) << id;
    const auto marked = app_->app_state()->env->remote_storage_api.update_status(
        {*foundation::Uuid::parse(id.get<std::string>()), rs::RemoteStorageStatus::AuthTokenExpired});
    ASSERT_TRUE(marked) << marked.error();

    // The view shows it the next time it opens, with a way back for that drive alone.
    ASSERT_TRUE(open_view("settings"));
    ASSERT_TRUE(open_view("storages"));
    ASSERT_TRUE(wait_for(row_of("My Drive",
                                "row.querySelector('td.status-bad') && "
                                "row.querySelector('td.status-bad').textContent === 'Sign-in "
                                "expired'"),
                         "the expired sign-in"));
    EXPECT_EQ(texts("#storage-list button"), std::vector<std::string>{"Reconnect"});
    EXPECT_EQ(page(row_of("My OneDrive", "row.querySelector('td.status-ok').textContent === 'Active'")),
              true);
    snapshot("drives_expired");

    click("#storage-list button[aria-label=\"Reconnect My Drive\"]");
    ASSERT_TRUE(says("ok", "Storage \"My Drive\" is connected again.", "reconnecting"));
    ASSERT_TRUE(wait_for(row_of("My Drive", "row.querySelector('td.status-ok').textContent === 'Active'"),
                         "the drive active again"));
    EXPECT_EQ(texts("#storage-list button"), std::vector<std::string>{});
    visits = browser_.visits();
    ASSERT_EQ(visits.size(), 3u);
    EXPECT_TRUE(visits[2].consent_url.starts_with(google_.url())) << visits[2].consent_url;
    EXPECT_EQ(requests_to("api/remote_storage/reauth"), 1u);
    EXPECT_EQ(requests_to("api/remote_storage/create"), 2u) << "the same storage, not a new one";
    EXPECT_EQ(google_.children_named("root", "QuillMere Backups").size(), 1u) << "the same folder";
    snapshot("drives_reconnected");

    // S3 at radosgw: a wrong secret fails the test and adds nothing; the right one adds the bucket.
    if (!s3_) {
        std::cout << "[  SKIPPED ] S3: QM_S3_ENDPOINT is not set (scripts/test starts radosgw)\n";
        return;
    }
    fill("storage-kind", "s3");
    ASSERT_TRUE(wait_for(shown("s3-form"), "the S3 form"));
    fill("s3-name", "Bucket");
    fill("s3-bucket", s3_->credentials.bucket);
    fill("s3-region", s3_->credentials.region);
    fill("s3-access-key", s3_->credentials.access_key);
    fill("s3-secret", "not the secret");
    click("#s3-form button[type=submit]");
    // S3's refusal means nothing to a person: the page says it in its own words.
    ASSERT_TRUE(
        reports("Something went wrong. Please check your connection and try again.", "a wrong secret"));
    EXPECT_EQ(requests_to("api/remote_storage/create"), 2u);
    fill("s3-secret", s3_->credentials.secret);
    click("#s3-test");
    ASSERT_TRUE(says("ok", "The bucket can be reached with these keys.", "the S3 connection test"));
    snapshot("drives_s3_tested");
    click("#s3-form button[type=submit]");
    ASSERT_TRUE(says("ok", "Storage \"Bucket\" added.", "adding the bucket"));
    ASSERT_TRUE(
        wait_for(row_of("Bucket", "row.children[1].textContent === 'Amazon S3'"), "the bucket listed"));
    EXPECT_EQ(page("document.getElementById('s3-secret').value"), "") << "the secret is not kept in the form";
    EXPECT_EQ(requests_to("api/remote_storage/create"), 3u);
    snapshot("drives_s3_added");
}

}  // namespace
}  // namespace shell::desktop
