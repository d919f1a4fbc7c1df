#pragma once

// The program's own page in its real web view, driven as a person would drive it, against the service
// stand-in over HTTP on loopback: what the journey tests share. Inputs are filled and buttons clicked
// through scripts run in the page; every step waits for what the page shows. The folder dialog is the
// test's: it answers the folder the test has prepared. Run as a phase of a longer journey, the stand-in,
// the folders and the computer it plays are its parent's. Header-only; for the journey test programs.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/applications/config/tasks.hpp"
#include "shell/desktop/app_context.hpp"
#include "shell/desktop/desktop_app.hpp"
#include "shell/dispatcher/commands.hpp"
#include "shell/platform/folder_picker.hpp"
#include "shell/platform/gtk_folder_picker.hpp"
#include "shell/testing/desktop/gui_test_support.hpp"
#include "shell/testing/desktop/journey_phases.hpp"
#include "testing/fixtures.hpp"
#include "testing/service_standin_launcher.hpp"

namespace shell::desktop::gui_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Generous: a checked build under a virtual X server on a busy machine; the waits end as soon as the
// page shows the step's outcome.
constexpr int kStepTimeoutMs = 120000;

// The folder dialog, answering whatever folder the test chose last, as a person would pick it; or, from
// use_the_dialog() on, the program's own dialog, which the test drives.
class PreparedFolderPicker final : public platform::FolderPicker {
  public:
    void answer(fs::path folder) {
        std::lock_guard lock(mutex_);
        folder_ = std::move(folder);
    }
    void use_the_dialog() {
        std::lock_guard lock(mutex_);
        dialog_ = true;
    }
    void pick_folder(std::function<void(std::optional<std::string>)> done) override {
        std::optional<std::string> chosen;
        {
            std::lock_guard lock(mutex_);
            if (dialog_) return the_dialog_.pick_folder(std::move(done));
            if (!folder_.empty()) chosen = folder_.string();
        }
        done(std::move(chosen));
    }

  private:
    std::mutex mutex_;
    fs::path folder_;
    bool dialog_ = false;
    platform::GtkFolderPicker the_dialog_;
};

inline std::string js(const std::string& text) {
    return json(text).dump();
}

// The program names this computer `host()` and tells the service it is the machine `machine_id()`, read
// at each call: another computer than the one the test runs on. Before start().
inline void play_computer(DesktopApp& app, std::function<std::string()> host,
                          std::function<std::string()> machine_id) {
    app.command_table().set_body(ipc::get_hostname,
                                 [host]() -> error::CommandResult<std::string> { return host(); });
    app.command_table().set_body(
        ipc::get_or_create_device,
        [machine_id](state::AppState& state, AppHandle&, std::string name)
            -> error::CommandResult<api_types::local_device::GetOrCreateLocalDeviceResponse> {
            auto device = quillmere_core::applications::config::tasks::get_or_create_device(
                *state.env, std::move(name), machine_id());
            if (!device) return std::unexpected(error::CommandError::from(std::move(device.error())));
            state.identify_device(device->id);
            return std::move(*device);
        });
}

// In a phase, the stand-in its parent runs; otherwise one of the test's own.
inline quillmere_testing::ServiceStandin journey_standin() {
    if (auto url = phase_setting(kPhaseStandin))
        return quillmere_testing::ServiceStandin(quillmere_testing::RunningStandin{*url});
    return quillmere_testing::ServiceStandin();
}

// In a phase, the computer's folders its parent keeps; otherwise fresh ones for this test.
inline TempDesktopFolders journey_folders() {
    if (auto home = phase_setting(kPhaseHome)) return TempDesktopFolders(fs::path(*home));
    return TempDesktopFolders();
}

class PageJourney : public ::testing::Test {
  protected:
    void SetUp() override {
        auto context = build_context(AssetSet(embedded_asset_table()));
        ASSERT_TRUE(context) << context.error();
        // The page's own forgotten-password request goes to the stand-in too.
        use_password_reset_service(*context, standin_.url());
        auto url = foundation::url::Url::parse(standin_.url());
        ASSERT_TRUE(url);
        app_ = std::make_unique<DesktopApp>(std::move(*context), std::move(*url), QM_PROGRAM);
        app_->use_folder_picker(picker_);
        if (auto host = phase_setting(kPhaseHost)) {
            const std::string machine = phase_setting(kPhaseMachine).value_or(*host);
            play_computer(
                *app_, [host = *host] { return host; }, [machine] { return machine; });
        }
        prepare(*app_);
        ASSERT_TRUE(app_->start()) << app_->failure().value_or("not the primary instance");
        ASSERT_NE(app_->main_window(), nullptr);
    }

    void TearDown() override {
        if (app_ && app_->main_window() != nullptr) {
            // The window as the person sees it at the end, and the whole page for the record.
            const std::string name = artifact_name() + (HasFailure() ? "_failed" : "");
            const fs::path folder = QM_ARTIFACT_DIR;
            EXPECT_TRUE(gui_test::save_snapshot(view(), folder / (name + ".png")));
            EXPECT_TRUE(gui_test::save_snapshot(view(), folder / (name + "_page.png"),
                                                WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT));
        }
        app_.reset();
    }

    // Points the program at the test's other stand-ins, before it starts.
    virtual void prepare(DesktopApp&) {}

    // The name of this test's pictures in the artefacts folder: the test's own name.
    virtual std::string artifact_name() const {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::string(info->test_suite_name()) + "_" + info->name();
    }

    // A picture of the window as it is now, for the record ("NAME.png" in the artefacts folder).
    void snapshot(const std::string& name) {
        EXPECT_TRUE(gui_test::save_snapshot(view(), fs::path(QM_ARTIFACT_DIR) / (name + ".png"))) << name;
    }

    WebKitWebView* view() { return app_->main_window()->web_view(); }
    json page(const std::string& expression) { return page_value(view(), expression); }

    // What the page says in its message line, for the record of a failed step.
    std::string page_message() {
        const json text = page(
            "document.getElementById('message').hidden ? '' : "
            "document.getElementById('message').className + ': ' + "
            "document.getElementById('message').textContent");
        return text.is_string() ? text.get<std::string>() : std::string("(no answer from the page)");
    }

    // Waits until the page expression holds; a page that reports an error meanwhile ends the wait.
    bool wait_for(const std::string& expression, const std::string& step) {
        const std::string test = "(" + expression +
                                 ") ? 'yes' : (document.getElementById('message').className === 'error' && "
                                 "!document.getElementById('message').hidden) ? 'error' : 'no'";
        json state;
        const bool ended = gui_test::pump_until(
            [&] {
                state = page(test);
                if (state == "yes" || state == "error") return true;
                gui_test::pump_until([] { return false; }, 50);  // the page's work goes on meanwhile
                return false;
            },
            kStepTimeoutMs);
        if (state == "yes") return true;
        ADD_FAILURE() << step << ": " << (ended ? "the page reports " : "timed out; the page says ")
                      << page_message();
        return false;
    }

    // Types into an input (or chooses in a select) as a person would, with the events that follow.
    void fill(const std::string& id, const std::string& text) {
        const json done = page(
            "(() => { const e = document.getElementById(" + js(id) + "); e.focus(); e.value = " + js(text) +
            "; e.dispatchEvent(new Event('input', { bubbles: true })); "
            "e.dispatchEvent(new Event('change', { bubbles: true })); return e.value; })()");
        EXPECT_EQ(done, text) << "filling #" << id;
    }

    // Clicks the button that the selector finds, as long as a person could: shown and enabled.
    void click(const std::string& selector) {
        const json done = page("(() => { const b = document.querySelector(" + js(selector) +
                               "); if (!b || b.disabled || !b.offsetParent) return false; "
                               "b.click(); return true; })()");
        EXPECT_EQ(done, true) << "no button to click at " << selector;
    }

    // Clicks the button labelled `label` inside the element that `scope` finds.
    void click_labelled(const std::string& scope, const std::string& label) {
        const json done = page("(() => { const s = document.querySelector(" + js(scope) +
                               "); const b = s && Array.from(s.querySelectorAll('button')).find((b) => "
                               "b.textContent.trim() === " +
                               js(label) +
                               "); if (!b || b.disabled || !b.offsetParent) return false; "
                               "b.click(); return true; })()");
        EXPECT_EQ(done, true) << "no button \"" << label << "\" in " << scope;
    }

    // The texts of the elements that the selector finds, in document order.
    std::vector<std::string> texts(const std::string& selector) {
        const json all =
            page("Array.from(document.querySelectorAll(" + js(selector) + ")).map((e) => e.textContent)");
        return all.is_array() ? all.get<std::vector<std::string>>() : std::vector<std::string>{};
    }

    static std::string shown(const std::string& id) {
        return "!document.getElementById(" + js(id) + ").hidden";
    }

    // The form with this id where a person can use it: not hidden itself, in a part of the page that
    // shows, its submit button enabled. A form shown before stays unhidden while its view is away.
    static std::string ready(const std::string& id) {
        return "(() => { const f = document.getElementById(" + js(id) +
               "); const b = f.querySelector('button[type=submit]'); return !f.hidden && "
               "f.offsetParent !== null && !!b && !b.disabled; })()";
    }

    // Waits until the message line shows `text` as an outcome of this kind ("ok" or "error"), where a
    // person sees it (not inside a part of the page that is hidden).
    bool says(const std::string& kind, const std::string& text, const std::string& step) {
        return wait_for("document.getElementById('message').className === " + js(kind) +
                            " && document.getElementById('message').textContent === " + js(text) +
                            " && document.getElementById('message').offsetParent !== null",
                        step);
    }

    // Waits for a failure the page reports that holds `text`, in sight (wait_for ends early on any error).
    bool reports(const std::string& text, const std::string& step) {
        const bool seen = gui_test::pump_until(
            [&] {
                return page(
                           "document.getElementById('message').className === 'error' && "
                           "!document.getElementById('message').hidden && "
                           "document.getElementById('message').offsetParent !== null && "
                           "document.getElementById('message').textContent.includes(" +
                           js(text) + ")") == true;
            },
            kStepTimeoutMs);
        EXPECT_TRUE(seen) << step << ": the page says " << page_message();
        return seen;
    }

    // The next start of the page, as after the program started again: signed out, at the sign-in.
    bool restart_page() {
        page(
            "(() => { document.getElementById('views').dataset.old = 'yes'; "
            "document.getElementById('message').hidden = true; location.reload(); return true; "
            "})()");
        return wait_for(
            "document.getElementById('views') && !document.getElementById('views').dataset.old && "
            "document.getElementById('view-sign-in') && " +
                shown("view-sign-in") +
                " && !document.querySelector('#login-form button[type=submit]').disabled",
            "page restart");
    }

    // Ticks a checkbox as a person would: by clicking it.
    void tick(const std::string& id) {
        click("#" + id);
        EXPECT_EQ(page("document.getElementById(" + js(id) + ").checked"), true) << "ticking #" << id;
    }

    // The sign-in road for a new person, through the page: sign up, confirm the address with the code the
    // stand-in mailed, sign in, set up the encryption, confirm the recovery key was saved (kept in
    // `recovery_key_`) and register this computer, to the main layout (or the pending policies, when
    // the stand-in has some: then it ends on the policies view). With `new_code`, the person first asks
    // for a new code, and the first one no longer confirms the address.
    bool sign_up_and_unlock(const std::string& email, const std::string& password = "account password 1",
                            const std::string& encryption_password = "encryption password 1",
                            bool new_code = false) {
        if (!wait_for("!document.querySelector('#signup-form button[type=submit]').disabled", "page start"))
            return false;
        fill("signup-name", "Ada Lovelace");
        fill("signup-email", email);
        fill("signup-password", password);
        click("#signup-form button[type=submit]");
        if (!wait_for(shown("verify-form"), "sign up")) return false;
        if (new_code && !ask_for_new_code(email)) return false;
        fill("verify-code", standin_.verification_code(email));
        click("#verify-form button[type=submit]");
        if (!wait_for(shown("login-form") + " && document.getElementById('verify-form').hidden",
                      "email verification"))
            return false;
        fill("login-password", password);
        click("#login-form button[type=submit]");
        if (!wait_for(shown("setup-form"), "sign in")) return false;
        fill("setup-password", encryption_password);
        fill("setup-confirm", encryption_password);
        click("#setup-form button[type=submit]");
        if (!wait_for(shown("setup-recovery") + " && document.getElementById('setup-recovery-key-text')",
                      "encryption set-up"))
            return false;
        recovery_key_ =
            page("document.getElementById('setup-recovery-key-text').textContent").get<std::string>();
        tick("setup-recovery-saved");
        click("#setup-recovery-confirm");
        // This computer is named after its host without asking.
        return wait_for("!document.getElementById('nav').hidden || " + shown("view-policies"),
                        "recovery key confirmation and this computer");
    }

    // The sign-in road of a person who has an account and an encryption password: sign in and unlock,
    // to the main layout.
    bool sign_in_and_unlock(const std::string& email, const std::string& password = "account password 1",
                            const std::string& encryption_password = "encryption password 1") {
        if (!wait_for("!document.querySelector('#login-form button[type=submit]').disabled", "page start"))
            return false;
        fill("login-email", email);
        fill("login-password", password);
        click("#login-form button[type=submit]");
        if (!wait_for(ready("unlock-form"), "sign in")) return false;
        fill("unlock-password", encryption_password);
        click("#unlock-form button[type=submit]");
        return wait_for("!document.getElementById('nav').hidden", "unlock");
    }

    // "Send a new code" on the verification step: the stand-in mails another code, and the first one is
    // refused.
    bool ask_for_new_code(const std::string& email) {
        const std::string first = standin_.verification_code(email);
        click("#verify-resend");
        if (!says("ok", "A new code is on its way.", "a new code")) return false;
        EXPECT_NE(standin_.verification_code(email), first);
        snapshot("account_verify_new_code");
        fill("verify-code", first);
        click("#verify-form button[type=submit]");
        // The failure is shown as the button comes back: the form is ready for the new code.
        return reports("Invalid verification code", "the first code");
    }

    // Opens a view through the navigation, as a person would.
    // Opens a view as a person does, who acts on it once it has what it shows: a control changed while
    // the view is still loading would be set back by what the service answers. `loaded` false returns
    // as soon as the view shows, for a journey that looks at the loading itself.
    bool open_view(const std::string& name, bool loaded = true) {
        click("#nav button[data-view=" + js(name) + "]");
        const std::string root = "document.getElementById(" + js("view-" + name) + ")";
        return wait_for(shown("view-" + name) + (loaded ? " && !" + root + ".hasAttribute('aria-busy')" : ""),
                        "opening " + name);
    }

    // Adds a local folder as a storage through the storages view.
    bool add_local_storage(const std::string& name, const fs::path& folder) {
        if (!open_view("storages")) return false;
        fill("storage-name", name);
        fill("storage-root", folder.string());
        click("#storage-form button[type=submit]");
        return wait_for(
            "Array.from(document.querySelectorAll('#storage-list td.storage-name')).some((td) => "
            "td.textContent === " +
                js(name) + ")",
            "adding the storage " + name);
    }

    std::string recovery_key_;  // as the set-up showed it
    quillmere_testing::ServiceStandin standin_ = journey_standin();
    quillmere_testing::TempDir tmp_;
    // The person's folders and storage: the test's own, or in a phase its parent's, which outlive it.
    const fs::path shared_ = phase_setting(kPhaseShared).value_or(tmp_.path().string());
    gui_test::TempDesktopFolders folders_ = journey_folders();
    PreparedFolderPicker picker_;
    std::unique_ptr<DesktopApp> app_;
};

}  // namespace shell::desktop::gui_test
