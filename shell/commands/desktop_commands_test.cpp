// The desktop commands through the real dispatcher: platform services from the fakes, the service
// stand-in for storages, the Drive and Graph stand-ins for the cloud drives, and a scripted browser for
// the sign-ins.
#include "shell/commands/desktop_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/adapters/storage/google_drive/google_drive_storage_adaptor.hpp"
#include "core/adapters/storage/storage_factory.hpp"
#include "core/applications/config/tasks.hpp"
#include "core/domain/dek.hpp"
#include "shell/app_handle.hpp"
#include "shell/dispatcher/dispatcher.hpp"
#include "shell/onedrive_auth/onedrive_sign_in.hpp"
#include "shell/testing/platform/fakes.hpp"
#include "testing/fixtures.hpp"
#include "testing/google_drive_standin.hpp"
#include "testing/graph_drive_standin.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scripted_browser.hpp"
#include "testing/service_standin_launcher.hpp"

namespace shell::commands {
namespace {

namespace rs = api_types::remote_storage;
namespace qc = quillmere_core;
using dispatcher::CommandTable;
using dispatcher::Dispatcher;
using dispatcher::Invocation;
using nlohmann::json;

// Tests compare this sentence whole, as the message of an "internal" failure, so a change of
// wording in the commands has to be made here too.
constexpr std::string_view kLocked = "Encryption not unlocked. Please enter your encryption password first.";

// The desktop's opener: paths and folders recorded, web addresses handed to the scripted browser.
class BrowserOpener final : public platform::Opener {
  public:
    // Only a reference is kept, so the browser has to be declared before the opener and outlive
    // it, as in the tests below.
    explicit BrowserOpener(quillmere_testing::ScriptedBrowser& browser) : browser_(browser) {}
    // Calls are kept in order and never cleared, so a test compares sizes before and after a step
    // to show that the step opened nothing.
    std::vector<std::string> paths, revealed, urls;

    std::expected<void, std::string> open_path(const std::string& path) override {
        paths.push_back(path);
        return {};
    }
    std::expected<void, std::string> open_url(const std::string& url) override {
        // Recorded before the branch below, so an https page that nobody follows still counts as
        // opened.
        urls.push_back(url);
        if (url.starts_with("https://")) return {};  // a drive's page: nothing to follow
        return browser_.opener()(url);
    }
    // The folder is recorded as it arrives, which lets a test see what the command made of a
    // file's path before it reached the desktop.
    std::expected<void, std::string> reveal_path(const std::string& path) override {
        revealed.push_back(path);
        return {};
    }

  private:
    quillmere_testing::ScriptedBrowser& browser_;
};

// The two-field shape of a failed answer's JSON; failed() wraps it the way Program::call does, so
// the two can be compared directly.
json error_of(std::string code, std::string message) {
    return json{{"code", std::move(code)}, {"message", std::move(message)}};
}

// Runs a command of the program's table the way the web view does and waits for its one answer.
struct Program {
    // The state may be null, as in the tests of plain platform services. The handle takes the
    // services while members are being built; the state is set afterwards, before any call can be
    // dispatched.
    Program(state::AppState* state, DesktopServices services) : handle(hub, std::move(services)) {
        dispatcher.set_state(state);
    }

    // Makes an asynchronous command look like a function. A successful answer comes back as its
    // bare JSON value, a failed one as {"error": value}, and a command without a result as null.
    // With no answer in time the text "<no answer>" is returned, which matches no expectation and
    // so fails the test instead of hanging it.
    json call(const std::string& name, json args = json::object()) {
        // Shared with the callback because the wait below can give up first: an answer that comes
        // after that still finds a living promise to fill.
        auto answered = std::make_shared<std::promise<models::Answer>>();
        auto future = answered->get_future();
        Invocation invocation{name, std::move(args),
                              [answered](models::Answer a) { answered->set_value(std::move(a)); }};
        // EXPECT and not ASSERT, since ASSERT returns without a value and this function has to
        // return one.
        EXPECT_TRUE(dispatcher.dispatch_command(invocation)) << name;
        // Longer than the 20 seconds the fixture below gives a OneDrive sign-in to call back, so
        // that limit can run out and be answered before this one does.
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "<no answer>";
        const models::Answer answer = future.get();
        const json value = json::parse(answer.json);
        return answer.ok ? value : json{{"error", value}};
    }

    // Members are built in the order declared, and later ones take earlier ones: the hub takes the
    // page, the handle takes the hub, and the dispatcher takes the table, the tasks and the
    // handle. Moving one above something it takes would hand over an object not yet constructed.
    CommandTable table = CommandTable::program();
    events::RecordingTarget page;
    events::EventHub hub{page};
    AppHandle handle;
    dispatcher::ThreadTasks tasks;  // destroyed first: waits for every command task
    Dispatcher dispatcher{table, tasks, nullptr, handle};
};

// What Program::call returns for a failed command, so one comparison covers both the code and the
// message.
json failed(std::string code, std::string message) {
    return json{{"error", error_of(std::move(code), std::move(message))}};
}

// One program and one set of fakes serve the whole test, and the fakes are changed between calls,
// so the order of the steps matters: once login.fail_with is set, for example, the start-at-login
// calls after it fail.
TEST(DesktopCommands, PlatformServicesThroughTheDispatcher) {
    quillmere_testing::TempDir tmp;
    quillmere_testing::ScriptedBrowser browser;
    BrowserOpener opener(browser);
    platform::fakes::FakeFolderPicker picker;
    platform::fakes::FakeStandardDirs dirs;
    dirs.home_dir = "/home/ada";
    platform::fakes::FakeStartAtLogin login;
    // The updater service is given as a result that may hold an error in place of an updater. With
    // the error set here, both update commands are expected to answer with its text unchanged.
    const updater::UpdaterResult<updater::Updater> no_manifest =
        std::unexpected(updater::UpdaterError{"Could not fetch a valid release JSON from the remote"});
    // Its text "not here" appears in no expectation below: install_update has to fail with the
    // updater's message and not with one from a restart.
    struct NoRestart final : updater::Restarter {
        std::expected<void, std::string> restart(const std::filesystem::path&) override {
            return std::unexpected(std::string("not here"));
        }
    } restarter;
    // The services are plain addresses of the locals above. Those are declared before the program,
    // so they are destroyed after it.
    DesktopServices services;
    services.restarter = &restarter;
    services.opener = &opener;
    services.folder_picker = &picker;
    services.standard_dirs = &dirs;
    services.start_at_login = &login;
    services.updater = &no_manifest;
    Program program(nullptr, services);

    EXPECT_EQ(program.call("is_start_at_login_enabled"), false);
    EXPECT_EQ(program.call("enable_start_at_login"), nullptr);
    EXPECT_EQ(program.call("is_start_at_login_enabled"), true);
    EXPECT_EQ(program.call("disable_start_at_login"), nullptr);
    EXPECT_EQ(program.call("is_start_at_login_enabled"), false);
    // The same fault is reported with a different beginning by each command, "Failed to enable"
    // here and "Failed to check" below, so the text shows which operation failed.
    login.fail_with = "autostart folder is read-only";
    EXPECT_EQ(program.call("enable_start_at_login"),
              failed("internal", "Failed to enable start at login: autostart folder is read-only"));
    EXPECT_EQ(program.call("is_start_at_login_enabled"),
              failed("internal", "Failed to check start at login: autostart folder is read-only"));

    EXPECT_EQ(program.call("resolve_standard_dir", {{"dir", "Home"}}), "/home/ada");
    // Names are case-sensitive. "desktop" is refused by name, before the platform is asked for a
    // folder.
    EXPECT_EQ(program.call("resolve_standard_dir", {{"dir", "desktop"}}),
              failed("internal", "Unknown directory: desktop"));

    // Three outcomes that must stay apart: a chosen path, null for a dismissed dialog, and a
    // failure when the dialog goes away without answering.
    picker.choice = "/home/ada/Pictures";
    EXPECT_EQ(program.call("pick_directory"), "/home/ada/Pictures");
    picker.choice.reset();
    EXPECT_EQ(program.call("pick_directory"), nullptr);  // dismissed
    picker.drop = true;
    EXPECT_EQ(program.call("pick_directory"), failed("internal", "Dialog cancelled"));

    // The file has to exist, because only a regular file on disk is replaced by its folder; for a
    // missing path the path itself would be revealed and the comparison with tmp.path() would
    // fail.
    const auto file = tmp.path() / "report.txt";
    quillmere_testing::write_file(file, std::vector<std::uint8_t>{'x'});
    EXPECT_EQ(program.call("open_path_in_explorer", {{"path", file.string()}}), nullptr);
    EXPECT_EQ(opener.revealed, std::vector<std::string>{tmp.path().string()});
    EXPECT_EQ(program.call("open_file", {{"path", file.string()}}), nullptr);
    EXPECT_EQ(opener.paths, std::vector<std::string>{file.string()});

    // The updater's own text, built directly as an internal failure.
    const json no_update = failed("internal", "Could not fetch a valid release JSON from the remote");
    EXPECT_EQ(program.call("check_for_updates"), no_update);
    EXPECT_EQ(program.call("install_update"), no_update);
}

// With no services set, each command listed must answer with a failure that names what it lacks,
// and must not touch a null service. The state is null too, so these answers do not depend on a
// signed-in account.
TEST(DesktopCommands, AServiceTheProgramDidNotSetFailsTheCommand) {
    Program program(nullptr, {});
    // The service is the wording inside the message, not an identifier: "opener" becomes "The
    // desktop opener is not available".
    struct Case {
        std::string command;
        json args;
        std::string service;
    };
    // Commands that take arguments get well-formed ones, so the missing service is what makes them
    // fail and not a bad argument.
    const Case cases[] = {
        {"enable_start_at_login", json::object(), "start-at-login service"},
        {"disable_start_at_login", json::object(), "start-at-login service"},
        {"is_start_at_login_enabled", json::object(), "start-at-login service"},
        {"check_for_updates", json::object(), "updater"},
        {"install_update", json::object(), "updater"},
        {"pick_directory", json::object(), "folder dialog"},
        {"resolve_standard_dir", {{"dir", "Home"}}, "path resolver"},
        {"open_path_in_explorer", {{"path", "/tmp"}}, "opener"},
        {"open_file", {{"path", "/tmp/a"}}, "opener"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(program.call(c.command, c.args),
                  failed("internal", "The desktop " + c.service + " is not available"))
            << c.command;
    }
}

// A signed-in, unlocked account at the service stand-in, with the drives' stand-ins behind the handle.
class DriveCommands : public ::testing::Test {
  protected:
    // The steps build on each other: the account is created, its address confirmed and the login
    // made before the state is built on the environment, and the program comes last because it
    // takes the state's address. A failed ASSERT here ends the test before its body runs.
    void SetUp() override {
        env_.emplace(*foundation::url::Url::parse(service_.url()),
                     std::make_shared<qc::adapters::SqliteLocalIndex>(
                         qc::adapters::SqliteLocalIndex::open(tmp_.path() / "local_index.db").value()));
        ASSERT_TRUE(env_->user_api.create_user({"Ada", "ada@example.com", "correct horse battery"}));
        service_.confirm_address("ada@example.com");
        ASSERT_TRUE(env_->user_api.login({"ada@example.com", "correct horse battery"}));
        state_.emplace(*env_);
        unlock();

        DesktopServices services;
        services.opener = &opener_;
        services.cloud_drives.google.endpoints = google_.endpoints();
        services.cloud_drives.google.callback.poll = std::chrono::milliseconds(10);
        services.cloud_drives.onedrive.endpoints = {graph_.graph_base(), graph_.origin()};
        services.cloud_drives.onedrive.callback_wait = std::chrono::seconds(20);
        // The program keeps a pointer into state_, so state_ must not be emplaced again or reset
        // while the program exists.
        program_.emplace(&*state_, services);
    }

    // Sets the same key each time, so storages registered before a test clears the key can still
    // be read after it unlocks again.
    void unlock() { state_->data_key->set(state::DataKey(dek_.bytes())); }

    json call(const std::string& name, json args) {
        json answer = program_->call(name, std::move(args));
        browser_.wait();
        return answer;
    }

    // Puts a storage in place without a sign-in, under the same data key as the commands use, so a
    // test can choose the exact settings a command will find.
    foundation::Uuid register_storage(const rs::RemoteStorageConfig& settings) {
        auto created = qc::applications::config::tasks::add_storage(*env_, state::DataKey(dek_.bytes()),
                                                                    "Stored", settings);
        EXPECT_TRUE(created) << created.error();
        return created->id;
    }

    // Fetches the storage from the service and opens its settings with the data key. Checks made
    // on the result are therefore about what was really saved, not about what the command's answer
    // claimed.
    rs::RemoteStorageConfig stored(const std::string& id) {
        auto fetched = env_->remote_storage_api.get_by_id({*foundation::Uuid::parse(id)});
        EXPECT_TRUE(fetched) << fetched.error();
        return qc::adapters::storage::open_storage_settings(fetched->storage.config, dek_.bytes()).value();
    }

    // Counts requests made, not storages created, so an unchanged count proves that a refusal came
    // before the service was asked to create anything.
    std::size_t creations() const { return service_.requests_to("/api/remote_storage/create").size(); }

    quillmere_testing::ServiceStandin service_;
    quillmere_testing::GoogleDriveStandin google_;
    quillmere_testing::GraphDriveStandin graph_;
    quillmere_testing::ScriptedBrowser browser_;
    // Holds a reference to browser_, so it has to stay below it.
    BrowserOpener opener_{browser_};
    quillmere_testing::TempDir tmp_;
    qc::domain::Dek dek_ = qc::domain::Dek::generate().value();
    std::optional<qc::app_env::AppEnv> env_;
    std::optional<state::AppState> state_;
    std::optional<Program> program_;  // last: its tasks end before the rest goes
};

TEST_F(DriveCommands, AddAndReauthoriseAGoogleDrive) {
    // The add command is given no client id or secret as arguments; the stored client_id checked
    // below shows that the id set here was used.
    quillmere_testing::ScopedEnv id("GOOGLE_CLIENT_ID", google_.account().client_id);
    quillmere_testing::ScopedEnv secret("GOOGLE_CLIENT_SECRET", google_.account().client_secret);

    // Locked: the sign-in runs to its end, then nothing is registered.
    state_->data_key->clear();
    EXPECT_EQ(call("add_google_drive_storage", {{"storage_name", "My Drive"}}),
              failed("internal", std::string(kLocked)));
    // One address was opened although the key was missing: adding looks for the key only after the
    // sign-in. Reauthorising, in the OneDrive test, refuses before it.
    EXPECT_EQ(opener_.urls.size(), 1u);
    EXPECT_EQ(creations(), 0u);
    unlock();

    const json added = call("add_google_drive_storage", {{"storage_name", "My Drive"}});
    ASSERT_TRUE(added.contains("id")) << added;
    // std::get throws if another kind of settings was stored, so this line also checks the
    // storage's type.
    const auto first = std::get<rs::GoogleDriveCredentials>(stored(added["id"]));
    EXPECT_EQ(first.client_id, google_.account().client_id);
    EXPECT_EQ(first.google_user_email, "ada@example.com");

    // The sign-in finds the same backup folder: a second storage over it is refused.
    EXPECT_EQ(call("add_google_drive_storage", {{"storage_name", "Again"}}),
              failed("validation", "This storage location is already one of your storages: \"My Drive\""));

    const json renewed = call("reauth_google_drive_storage", {{"storage_id", added["id"]}});
    EXPECT_EQ(renewed, (json{{"success", true}}));
    const auto second = std::get<rs::GoogleDriveCredentials>(stored(added["id"]));
    // Reauthorising must replace the token but keep the folder: with another root folder id the
    // storage would no longer point at the objects already in it.
    EXPECT_NE(second.refresh_token, first.refresh_token);
    EXPECT_EQ(second.root_folder_id, first.root_folder_id);

    // Another Google account would not hold the storage's objects.
    google_.account().user_id = "200000000000000000000";
    google_.account().email = "eve@example.com";
    EXPECT_EQ(call("reauth_google_drive_storage", {{"storage_id", added["id"]}}),
              failed("internal",
                     "Different Google account detected. Expected account: ada@example.com but got: "
                     "eve@example.com. Please sign in with the same Google account to prevent data loss."));
    // The refusal must leave the stored settings alone: the token is still the one from the
    // successful renewal.
    EXPECT_EQ(std::get<rs::GoogleDriveCredentials>(stored(added["id"])).refresh_token, second.refresh_token);

    // Another kind of storage is refused before any browser opens.
    const auto local = register_storage(rs::LocalFilesystemConfig{(tmp_.path() / "store").string()});
    // Earlier sign-ins have already added addresses, so the size is taken here and compared after
    // the call.
    const std::size_t opened = opener_.urls.size();
    EXPECT_EQ(call("reauth_google_drive_storage", {{"storage_id", local.to_string()}}),
              failed("internal", "Storage is not Google Drive \u2014 cannot reauth"));
    EXPECT_EQ(opener_.urls.size(), opened);
}

TEST_F(DriveCommands, AddAndReauthoriseAOneDrive) {
    {
        // Limited to this block, so that the variable is unset only here and the id below is set
        // on its own afterwards.
        quillmere_testing::ScopedEnv unset("ONEDRIVE_CLIENT_ID", std::nullopt);
        // A build may carry a client id of its own, and then the command would not fail this way;
        // the check is made only where there is none.
        if (onedrive_auth::build_client_id().empty()) {
            EXPECT_EQ(call("add_onedrive_storage", {{"storage_name", "My OneDrive"}}),
                      failed("internal", std::string(onedrive_auth::kClientIdNotConfigured)));
            EXPECT_TRUE(opener_.urls.empty()) << "no browser without a client id";
        }
    }
    quillmere_testing::ScopedEnv id("ONEDRIVE_CLIENT_ID", "client-env");
    // Tenant and redirect address are unset so that values on the machine running the test cannot
    // leak in. Without a tenant the stored one is "common", as checked below.
    quillmere_testing::ScopedEnv tenant("ONEDRIVE_TENANT", std::nullopt);
    quillmere_testing::ScopedEnv redirect("ONEDRIVE_REDIRECT_URI", std::nullopt);

    const json added = call("add_onedrive_storage", {{"storage_name", "My OneDrive"}});
    ASSERT_TRUE(added.contains("id")) << added;
    const auto first = std::get<rs::OneDriveCredentials>(stored(added["id"]));
    EXPECT_EQ(first.client_id, "client-env");
    EXPECT_EQ(first.tenant, "common");
    EXPECT_EQ(first.microsoft_user_id, "ms-user-1");

    // The same account's application folder is already a storage.
    const std::size_t before = creations();
    EXPECT_EQ(call("add_onedrive_storage", {{"storage_name", "Again"}}),
              failed("validation", "This storage location is already one of your storages: \"My OneDrive\""));
    EXPECT_EQ(creations(), before);

    EXPECT_EQ(call("reauth_onedrive_storage", {{"storage_id", added["id"]}}), (json{{"success", true}}));
    const auto second = std::get<rs::OneDriveCredentials>(stored(added["id"]));
    // A changed token shows that a new sign-in was really saved, while the client id stays the one
    // the storage was added with.
    EXPECT_NE(second.refresh_token, first.refresh_token);
    EXPECT_EQ(second.client_id, "client-env");

    // Without the key, reauthorising is refused before a browser opens, so the user is not sent
    // through a sign-in whose result could not be saved.
    state_->data_key->clear();
    const std::size_t opened = opener_.urls.size();
    EXPECT_EQ(call("reauth_onedrive_storage", {{"storage_id", added["id"]}}),
              failed("internal", std::string(kLocked)));
    EXPECT_EQ(opener_.urls.size(), opened);
}

TEST_F(DriveCommands, OpenRestoredFilesOnTheComputerAndInTheDrives) {
    // A file on the computer needs no storage id, and its path goes to the opener as given. The
    // recording opener does not look at the disk, so the file need not exist.
    EXPECT_EQ(call("open_restored_file", {{"destination_type", "download_folder"},
                                          {"destination_storage_id", nullptr},
                                          {"destination_path", "/home/ada/Downloads/a.txt"}}),
              nullptr);
    EXPECT_EQ(opener_.paths, std::vector<std::string>{"/home/ada/Downloads/a.txt"});

    // A file the restore wrote into the Google Drive opens at its page.
    const std::string root = google_.add_folder("QuillMere Backups", "root");
    const rs::GoogleDriveCredentials drive{google_.account().client_id,   google_.account().client_secret,
                                           google_.issue_refresh_token(), root,
                                           "108234567890123456789",       "ada@example.com"};
    const auto drive_id = register_storage(drive);
    // Uses the same credentials and storage id as the registered storage, so the command finds the
    // file written here.
    auto writer = qc::adapters::storage::GoogleDriveStorageAdaptor::create_for_restored_files(
        drive, drive_id, google_.endpoints());
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->put(qc::ports::ObjectKey("quillmere-restored/u1/docs/a.txt"), {'a'}));
    // For a file in a drive, the destination path carries the object's key and the id says which
    // storage to look in.
    auto open = [&](const foundation::Uuid& id, const std::string& key) {
        return call("open_restored_file", {{"destination_type", "configured_storage"},
                                           {"destination_storage_id", id.to_string()},
                                           {"destination_path", key}});
    };
    EXPECT_EQ(open(drive_id, "quillmere-restored/u1/docs/a.txt"), nullptr);
    ASSERT_EQ(opener_.urls.size(), 1u);
    EXPECT_TRUE(opener_.urls[0].starts_with("https://drive.google.com/file/d/")) << opener_.urls[0];
    // The key is well formed but nothing is stored under it, which gives "not_found" and not the
    // "internal" of the malformed key below.
    EXPECT_EQ(open(drive_id, "quillmere-restored/u1/gone.txt"),
              failed("not_found", "Google Drive object not found"));
    // The drive adaptor's refusal of a key that is not of the restored-files form.
    EXPECT_EQ(
        open(drive_id, "quillmere-restored/a.txt"),
        failed("internal",
               "Google Drive error: invalid restored file key (expected quillmere-restored/{user_id}/...): "
               "quillmere-restored/a.txt"));

    // And in the OneDrive at its web address.
    graph_.add_refresh_token("rt-restored");
    const auto onedrive_id =
        register_storage(rs::OneDriveCredentials{"client-env", "common", "rt-restored", "ms-user-1", "user"});
    graph_.put_file("quillmere-restored/u1/b.txt", {'b'});
    EXPECT_EQ(open(onedrive_id, "quillmere-restored/u1/b.txt"), nullptr);
    // Two addresses in total: one from each drive's success, and none from the two refused Google
    // keys in between.
    ASSERT_EQ(opener_.urls.size(), 2u);
    EXPECT_EQ(opener_.urls[1], "https://onedrive.live.com/quillmere-restored/u1/b.txt");
    EXPECT_EQ(
        open(onedrive_id, "quillmere-restored/u1/../b.txt"),
        failed("internal",
               "Microsoft OneDrive error: invalid OneDrive object key `quillmere-restored/u1/../b.txt`: "
               "unsafe path segment"));

    // Google rejects the stored refresh token: the storage must be re-authorised.
    google_.revoke_refresh_tokens();
    EXPECT_EQ(open(drive_id, "quillmere-restored/u1/docs/a.txt"),
              failed("unauthorized", "Auth token expired for storage " + drive_id.to_string()));
}

}  // namespace
}  // namespace shell::commands
