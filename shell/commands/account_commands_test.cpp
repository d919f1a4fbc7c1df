#include "shell/commands/account_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/encoding/encoding.hpp"
#include "shell/app_handle.hpp"
#include "shell/dispatcher/dispatcher.hpp"
#include "shell/scheduler/scheduler_control.hpp"
#include "shell/store/auto_backup_settings.hpp"
#include "shell/system/machine_id.hpp"
#include "shell/testing/platform/fakes.hpp"
#include "testing/standin_env.hpp"

namespace shell::commands {
namespace {

using nlohmann::json;

// One running program: its own state, stores and keychain over one service client, answering commands
// through the dispatcher as the interface calls them.
struct Program {
    Program(quillmere_core::app_env::AppEnv env, const std::filesystem::path& data_dir)
        : stores(data_dir), app(std::move(env)) {}

    // The answer's JSON, or the {"code", "message"} object of a failure under "error".
    json call(const std::string& name, const json& args = json::object()) {
        // The promise is shared with the callback because a command runs on another thread and may
        // answer after the wait below has given up; a promise on this stack frame would be gone by
        // then.
        auto answered = std::make_shared<std::promise<models::Answer>>();
        auto future = answered->get_future();
        dispatcher::Invocation invocation{name, dispatcher::Payload(args), [answered](models::Answer a) {
                                              answered->set_value(std::move(a));
                                          }};
        EXPECT_TRUE(dispatcher.dispatch_command(invocation)) << name;
        // A command that never answers yields a plain JSON string instead of hanging the run. It
        // equals neither a success value nor a failure object, so the caller's comparison fails.
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "<no answer>";
        const models::Answer answer = future.get();
        const json value = json::parse(answer.json);
        // Success and failure come back in one value, so a test can compare the whole answer.
        // Indexing "error" on a successful null answer gives null rather than throwing, and shows
        // up as an ordinary mismatch.
        return answer.ok ? value : json{{"error", value}};
    }
    // Wraps the arguments one level deeper, as {"request": {...}}, for the commands that take a
    // single request object; commands with plain arguments go through call directly.
    json with_request(const std::string& name, const json& request) {
        return call(name, {{"request", request}});
    }

    // Hands out the addresses of this object's own stores and keychain, so what a test changes in
    // them is what the commands see.
    DesktopServices services() {
        DesktopServices out;
        out.stores = &stores;
        out.keychain = &keychain;
        return out;
    }
    std::optional<state::DataKey> data_key() const { return app.data_key->get(); }

    // The member order matters. The handle's initialiser calls services(), so the stores and the
    // keychain come before it, and the hub needs the page. Destruction runs in reverse, so the
    // tasks finish while the state, handle, keychain and stores they use still exist.
    store::Stores stores;
    platform::fakes::FakeKeychain keychain;
    events::RecordingTarget page;
    events::EventHub hub{page};
    AppHandle handle{hub, services()};
    state::AppState app;
    dispatcher::CommandTable table = dispatcher::CommandTable::program();
    dispatcher::ThreadTasks tasks;  // destroyed first: waits for every command task
    dispatcher::Dispatcher dispatcher{table, tasks, &app, handle};
};

// Builds the exact shape that Program::call gives a failed answer, so comparing with it checks the
// code and the message together and also that nothing else is in the answer.
json failure(const std::string& code, const std::string& message) {
    return {{"error", {{"code", code}, {"message", message}}}};
}

class AccountCommandsTest : public quillmere_testing::StandinTest {
  protected:
    void SetUp() override {
        StandinTest::SetUp();
        program = std::make_unique<Program>(env().clone_env(), tmp_ / "app");
    }
    // Some tests leave a backup scheduler running; it is stopped here while the program's state
    // still exists. The pointer is null if the set-up stopped before creating the program.
    void TearDown() override {
        if (program) scheduler::stop_scheduler_internal(program->app);
    }

    // A second computer of the same user: its own client, tokens and state.
    std::unique_ptr<Program> other_computer() {
        // Shares nothing with the first program but the service's address. The separate data
        // directory means a key that turns up here can only have come through the service.
        return std::make_unique<Program>(
            quillmere_core::app_env::AppEnv(*foundation::url::Url::parse(standin().url()), nullptr),
            tmp_ / "app2");
    }

    // Signs up, confirms the address and signs in, as the page does, and sets up the encryption with
    // `password`.
    static void new_account(Program& p, const std::string& password = "enc pw") {
        // The default of true is the opposite of what is expected, so an answer without the field
        // fails as well. A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(p.with_request("signup_and_login",
                                 {{"name", "Ada"}, {"email", "ada@example.com"}, {"password", "pw"}})
                      .value("email_verified", true),
                  false);
        confirm(p);
        ASSERT_TRUE(
            p.with_request("login", {{"email", "ada@example.com"}, {"password", "pw"}}).contains("user_id"));
        ASSERT_EQ(p.with_request("setup_encryption", {{"password", password}}), json());
    }

    static void confirm(Program& p) {
        ASSERT_EQ(p.with_request("verify_email", {{"email", "ada@example.com"},
                                                  {"code", standin().verification_code("ada@example.com")}})
                      .value("verified", false),
                  true);
    }

    // Counts log lines that contain the text anywhere, so a test can search for the fixed start of
    // a message whose ending varies.
    std::size_t lines_with(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& c : log_->captured()) n += c.line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    std::unique_ptr<Program> program;
};

TEST_F(AccountCommandsTest, NewAccountFromSignUpToUnlocked) {
    Program& p = *program;
    const json signed_up = p.with_request(
        "signup_and_login", {{"name", "Ada"}, {"email", "ada@example.com"}, {"password", "pw"}});
    EXPECT_EQ(signed_up["email_verified"], false);
    EXPECT_TRUE(signed_up.contains("user_id"));
    EXPECT_EQ(calls("auth/login"), 0u);  // an unverified address is not signed in
    // The password is right, yet the answer is the same code that a wrong password gets further
    // down: until the address is confirmed, signing in is refused.
    EXPECT_EQ(p.with_request("login", {{"email", "ada@example.com"}, {"password", "pw"}}),
              failure("unauthorized", "You don't have permission to perform this action."));

    EXPECT_EQ(p.with_request("resend_verification", {{"email", "ada@example.com"}}),
              json({{"message", "Verification code sent"}}));
    // Read after the resend, so the test uses the code the service holds by then. The wrong guess
    // that follows must not use it up, since the real code is still expected to work.
    const std::string code = standin().verification_code("ada@example.com");
    EXPECT_EQ(p.with_request("verify_email", {{"email", "ada@example.com"}, {"code", "000000"}}),
              failure("validation", "Invalid verification code"));
    EXPECT_EQ(p.with_request("verify_email", {{"email", "ada@example.com"}, {"code", code}}),
              json({{"message", "Email verified successfully"}, {"verified", true}}));

    EXPECT_EQ(p.with_request("login", {{"email", "ada@example.com"}, {"password", "wrong"}})["error"]["code"],
              "unauthorized");
    const json signed_in = p.with_request("login", {{"email", "ada@example.com"}, {"password", "pw"}});
    EXPECT_EQ(signed_in["user_id"], signed_up["user_id"]);
    // No encryption has been set up for this account yet. After setup_encryption the same field
    // must turn false, which the next sign-in checks.
    EXPECT_EQ(signed_in["encryption_setup_required"], true);
    // The client keeps the tokens; the interface gets the record without them.
    EXPECT_EQ(signed_in["access_token"], "");
    EXPECT_EQ(signed_in["refresh_token"], "");
    EXPECT_EQ(p.call("has_recovery_key"), false);

    ASSERT_EQ(p.with_request("setup_encryption", {{"password", "enc pw"}}), json());
    const auto key = p.data_key();
    ASSERT_TRUE(key);
    EXPECT_TRUE(p.app.derived_keys->has_value());

    // Signing in again locks: the data key goes, the derived keys stay.
    EXPECT_EQ(p.with_request("login",
                             {{"email", "ada@example.com"}, {"password", "pw"}})["encryption_setup_required"],
              false);
    EXPECT_FALSE(p.app.data_key->has_value());
    EXPECT_TRUE(p.app.derived_keys->has_value());
    ASSERT_EQ(p.with_request("unlock_encryption", {{"password", "enc pw"}}), json());
    // Equality with the key from the set-up shows that unlocking recovers the existing data key
    // instead of making a new one.
    EXPECT_EQ(p.data_key(), key);

    // A second set-up makes a new key; it is the one in force from then on.
    ASSERT_EQ(p.with_request("setup_encryption", {{"password", "second pw"}}), json());
    const auto second = p.data_key();
    EXPECT_NE(second, key);
    // Empties the slot by hand so that the unlock has to bring the key back; otherwise the
    // comparison below would pass on the key the set-up left there.
    p.app.data_key->clear();
    ASSERT_EQ(p.with_request("unlock_encryption", {{"password", "second pw"}}), json());
    EXPECT_EQ(p.data_key(), second);
    const std::string lines = all_log_lines();
    // The account password is searched for with its quotes, as it would appear inside logged JSON,
    // because the two bare letters could turn up in unrelated text.
    for (const char* secret : {"enc pw", "\"pw\"", code.c_str()})
        EXPECT_EQ(lines.find(secret), std::string::npos) << secret;
}

TEST_F(AccountCommandsTest, WrongPasswordLeavesTheProgramLockedAndAsksNothingMore) {
    Program& p = *program;
    new_account(p);
    const auto key = p.data_key();
    // A refused sign-in locks as well.
    EXPECT_EQ(p.with_request("login", {{"email", "ada@example.com"}, {"password", "nope"}})["error"]["code"],
              "unauthorized");
    EXPECT_FALSE(p.app.data_key->has_value());
    EXPECT_TRUE(p.app.derived_keys->has_value());
    // A baseline rather than zero, since earlier steps may already have made this call. A failed
    // unlock must leave the count unchanged and a successful one must raise it by exactly one.
    const std::size_t abandons = calls("api/backup_job/abandon_stale");

    EXPECT_EQ(p.with_request("unlock_encryption", {{"password", "not it"}}),
              failure("internal", "Encryption failed"));
    EXPECT_FALSE(p.app.data_key->has_value());
    EXPECT_EQ(calls("api/backup_job/abandon_stale"), abandons);

    ASSERT_EQ(p.with_request("unlock_encryption", {{"password", "enc pw"}}), json());
    EXPECT_EQ(p.data_key(), key);
    EXPECT_EQ(calls("api/backup_job/abandon_stale"), abandons + 1);
}

TEST_F(AccountCommandsTest, UnlockWithoutAPasswordCopyIsNotFound) {
    Program& p = *program;
    p.with_request("signup_and_login", {{"name", "Ada"}, {"email", "ada@example.com"}, {"password", "pw"}});
    confirm(p);
    ASSERT_TRUE(
        p.with_request("login", {{"email", "ada@example.com"}, {"password", "pw"}}).contains("user_id"));
    // The account was never given an encryption password, so there is no copy to try this one
    // against. That must stay distinguishable from a wrong password, which answers "internal" with
    // "Encryption failed".
    EXPECT_EQ(p.with_request("unlock_encryption", {{"password", "enc pw"}})["error"]["code"], "not_found");
    EXPECT_FALSE(p.app.data_key->has_value());
}

TEST_F(AccountCommandsTest, SecondComputerUnlocksTheSameKey) {
    new_account(*program);
    auto other = other_computer();
    other->with_request("login", {{"email", "ada@example.com"}, {"password", "pw"}});
    ASSERT_EQ(other->with_request("unlock_encryption", {{"password", "enc pw"}}), json());
    EXPECT_EQ(other->data_key(), program->data_key());
    // The derived keys must match too, not just the data key, or the two computers would work with
    // different keys for the same account.
    EXPECT_EQ(other->app.derived_keys->get(), program->app.derived_keys->get());
}

TEST_F(AccountCommandsTest, RecoveryKeyAfterTheForgottenPasswordAndPasswordChanges) {
    Program& p = *program;
    new_account(p);
    const auto key = p.data_key();
    const json exported = p.call("export_recovery_key");
    const std::string recovery = exported.value("recovery_key", "");
    ASSERT_EQ(recovery.size(), 73u) << exported;
    EXPECT_TRUE(recovery.starts_with("QMRK-"));
    EXPECT_EQ(p.call("has_recovery_key"), true);

    // The password is forgotten; a fresh start on another computer, the key typed loosely.
    auto other = other_computer();
    other->with_request("login", {{"email", "ada@example.com"}, {"password", "pw"}});
    // Exporting needs the data key in its slot, and this second program has signed in but not
    // unlocked.
    EXPECT_EQ(other->call("export_recovery_key"), failure("internal", "Encryption not unlocked."));
    // Rebuilds the key the way a person might type it: no dashes, lower case, and a space and line
    // break dropped in after 20 characters. The prefix changes too, so "QMRK-" arrives as "qmrk"
    // and must still be accepted. The cast to unsigned char is needed because tolower is undefined
    // for negative values.
    std::string typed;
    for (char c : recovery)
        if (c != '-') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    typed.insert(20, " \n");
    ASSERT_EQ(other->with_request("unlock_with_recovery_key", {{"recovery_key", typed}}), json());
    EXPECT_EQ(other->data_key(), key);
    // No current password is asked for here; the data key that the recovery key has just unlocked
    // stands in for it.
    ASSERT_EQ(other->with_request("change_password_after_recovery", {{"new_password", "new pw"}}), json());

    // The change was made on the other computer, so this refusal shows that the password copy in
    // force is the service's, not something this program kept from its own set-up.
    EXPECT_EQ(p.with_request("unlock_encryption", {{"password", "enc pw"}}),
              failure("internal", "Encryption failed"));
    ASSERT_EQ(p.with_request("unlock_encryption", {{"password", "new pw"}}), json());

    // A change needs the current password, and works while locked.
    p.with_request("login", {{"email", "ada@example.com"}, {"password", "pw"}});
    EXPECT_EQ(p.with_request("change_encryption_password",
                             {{"current_password", "enc pw"}, {"new_password", "third"}}),
              failure("internal", "Current password is incorrect."));
    ASSERT_EQ(p.with_request("change_encryption_password",
                             {{"current_password", "new pw"}, {"new_password", "third"}}),
              json());
    EXPECT_FALSE(p.app.data_key->has_value());
    ASSERT_EQ(p.with_request("unlock_encryption", {{"password", "third"}}), json());
    // Two password changes later the data key is still the original one: a change re-protects the
    // key and does not replace it, so data encrypted under it stays readable.
    EXPECT_EQ(p.data_key(), key);
    // The recovery copy was never touched by the password changes.
    ASSERT_EQ(p.with_request("unlock_with_recovery_key", {{"recovery_key", recovery}}), json());

    const std::string lines = all_log_lines();
    for (const std::string& secret : {recovery, typed, std::string("new pw"), std::string("third")})
        EXPECT_EQ(lines.find(secret), std::string::npos) << secret;
}

TEST_F(AccountCommandsTest, RotatedRecoveryKeyMakesTheOldOneUseless) {
    Program& p = *program;
    new_account(p);
    // The four characters after the prefix decode to only two bytes, so the key is turned down for
    // its length and the checksum is not what gets reported.
    EXPECT_EQ(p.with_request("unlock_with_recovery_key", {{"recovery_key", "QMRK-AAAA"}}),
              failure("internal", "Invalid recovery key length: expected 34 bytes, got 2"));
    EXPECT_EQ(p.call("has_recovery_key"), false);
    // Rotation also works when there is no recovery key yet: the first call creates one and the
    // second replaces it.
    const std::string first = p.call("rotate_recovery_key").value("recovery_key", "");
    const std::string second = p.call("rotate_recovery_key").value("recovery_key", "");
    ASSERT_FALSE(first.empty());
    ASSERT_NE(first, second);

    // Signing in again empties the data key slot, so the later checks on the slot tell whether a
    // recovery key really unlocked anything.
    p.with_request("login", {{"email", "ada@example.com"}, {"password", "pw"}});
    // The replaced key is still well formed, so it passes the prefix, length and checksum checks
    // and fails only when it is used to decrypt.
    EXPECT_EQ(p.with_request("unlock_with_recovery_key", {{"recovery_key", first}}),
              failure("internal", "Encryption failed"));
    EXPECT_FALSE(p.app.data_key->has_value());
    std::string mistyped = second;
    // Position 10 lies beyond the five characters of the prefix. An 'A' there becomes 'B' and
    // anything else becomes 'A', so the character is certain to change while the length stays the
    // same. The checksum catches this before any decryption.
    mistyped[10] = mistyped[10] == 'A' ? 'B' : 'A';
    EXPECT_EQ(p.with_request("unlock_with_recovery_key", {{"recovery_key", mistyped}}),
              failure("internal", "Recovery key checksum verification failed"));
    EXPECT_EQ(p.with_request("unlock_with_recovery_key", {{"recovery_key", second.substr(5)}}),
              failure("internal", "Recovery key must start with QMRK prefix"));
    ASSERT_EQ(p.with_request("unlock_with_recovery_key", {{"recovery_key", second}}), json());
    EXPECT_TRUE(p.app.data_key->has_value());
}

TEST_F(AccountCommandsTest, PasswordUnlockRestartsTheSavedSchedulerOnlyWithADeviceId) {
    Program& p = *program;
    new_account(p);
    ASSERT_TRUE(store::save_auto_backup_settings(p.stores, {true, 60}));
    // Makes the clean-up of stale jobs fail on the coming unlock. Together with the missing device
    // id this gives two failing follow-up steps, and the unlock must still succeed with both
    // failures only logged.
    standin().answer_next("api/backup_job/abandon_stale", 500, R"({"error":"down"})");

    ASSERT_EQ(p.with_request("unlock_encryption", {{"password", "enc pw"}}), json());
    EXPECT_EQ(events("Failed to auto-start backup scheduler: Device not registered for scheduler.").size(),
              1u);
    EXPECT_FALSE(p.app.scheduler->has_value());
    EXPECT_EQ(lines_with("Failed to abandon stale backup jobs on unlock: "), 1u);

    // The skip ends the test here, so the checks above still run on a computer without a machine
    // identifier; only starting the scheduler needs one.
    if (!system::read_machine_id()) GTEST_SKIP() << "no machine identifier on this computer";
    // A random id put straight into the slot is enough for the start; the device does not have to
    // be registered with the service first.
    p.app.local_device_id->set(foundation::Uuid::new_v4());
    ASSERT_EQ(p.with_request("unlock_encryption", {{"password", "enc pw"}}), json());
    EXPECT_TRUE(p.app.scheduler->has_value());
    EXPECT_EQ(events("Auto-backup scheduler started (interval: 60 min)").size(), 1u);

    ASSERT_TRUE(store::save_auto_backup_settings(p.stores, {false, 60}));
    ASSERT_EQ(p.with_request("unlock_encryption", {{"password", "enc pw"}}), json());
    EXPECT_EQ(events("Auto-backup scheduler stopped").size(), 0u);  // a disabled setting makes no call
}

TEST_F(AccountCommandsTest, ASavedScheduleStartsWhenTheDeviceIsIdentifiedAfterTheUnlock) {
    if (!system::read_machine_id()) GTEST_SKIP() << "no machine identifier on this computer";
    Program& p = *program;
    new_account(p);
    ASSERT_TRUE(store::save_auto_backup_settings(p.stores, {true, 30}));
    const std::string started = "Auto-backup scheduler started (interval: 30 min)";

    // A program start: the unlock comes before the page has identified the device.
    ASSERT_EQ(p.with_request("unlock_encryption", {{"password", "enc pw"}}), json());
    EXPECT_EQ(events("Failed to auto-start backup scheduler: Device not registered for scheduler.").size(),
              1u);
    EXPECT_FALSE(p.app.scheduler->has_value());
    // "enabled" tells whether the scheduler is running, not what was saved: the store says true,
    // but nothing has started. The interval does come from the saved settings.
    EXPECT_EQ(p.call("get_auto_backup_settings"), json({{"enabled", false}, {"interval_minutes", 30}}));

    ASSERT_TRUE(p.call("get_or_create_device", {{"display_name", "ada-laptop"}}).contains("id"));
    EXPECT_TRUE(p.app.scheduler->has_value());
    EXPECT_EQ(events(started).size(), 1u);
    EXPECT_EQ(p.call("get_auto_backup_settings"), json({{"enabled", true}, {"interval_minutes", 30}}));

    // Only the first identification after that unlock starts it.
    ASSERT_TRUE(p.call("get_or_create_device", {{"display_name", "ada-laptop"}}).contains("id"));
    EXPECT_EQ(events(started).size(), 1u);

    // A choice switched off before the device is identified stays off.
    ASSERT_EQ(p.call("disable_auto_backup"), json());
    ASSERT_TRUE(store::save_auto_backup_settings(p.stores, {true, 30}));
    p.app.local_device_id->clear();
    ASSERT_EQ(p.with_request("unlock_encryption", {{"password", "enc pw"}}), json());
    // Comes between the unlock and the identification on purpose: it has to cancel the start that
    // is still waiting, even though no scheduler is running at this moment.
    ASSERT_EQ(p.call("disable_auto_backup"), json());
    ASSERT_TRUE(p.call("get_or_create_device", {{"display_name", "ada-laptop"}}).contains("id"));
    EXPECT_FALSE(p.app.scheduler->has_value());
    EXPECT_EQ(events(started).size(), 1u);
}

// ---- biometric unlock, on the computer alone ----

class BiometricCommandsTest : public AccountCommandsTest {
  protected:
    void SetUp() override {
        AccountCommandsTest::SetUp();
        // A non-zero first byte sets this key apart from a default-constructed one, so a slot
        // filled with an empty key would not pass for it.
        key.mutable_bytes()[0] = 42;
        program->app.data_key->set(key);
        // A computer whose secret store asks for the user's presence before it releases an item.
        program->keychain.status_value =
            platform::BiometryStatus{true, platform::BiometryType::TouchID, std::nullopt, std::nullopt};
    }
    // Gives null both when the store cannot be opened and when the entry is missing, so tests can
    // compare with json() to check that nothing is stored. The value is dumped and parsed again to
    // turn it into this file's JSON type.
    json stored(const std::string& name) {
        auto store = program->stores.open("biometric.json");
        if (!store) return json();
        auto value = (*store)->get(name);
        return value ? json::parse(value->dump()) : json();
    }
    // Overwrites the keychain item that the biometric commands read, so a test can hand them a
    // damaged or foreign wrapping key.
    void put_item(const std::string& text) {
        program->keychain.put_text("app.quillmere.biometric", "biometric_key", text);
    }
    state::DataKey key;
};

TEST_F(BiometricCommandsTest, EnableThenUnlockWhileSignedOutAndDisable) {
    Program& p = *program;
    EXPECT_EQ(p.call("is_biometric_available"), json({{"is_available", true}, {"biometry_type", "TouchID"}}));
    EXPECT_EQ(p.call("is_biometric_enabled"), false);

    ASSERT_EQ(p.call("enable_biometric_unlock"), json());
    ASSERT_EQ(p.call("enable_biometric_unlock"), json());  // the second key replaces the first
    EXPECT_EQ(p.call("is_biometric_enabled"), true);
    ASSERT_TRUE(stored("biometric_dek").is_string());
    // The record is kept as a string that itself holds JSON, hence the second parse. The byte
    // fields are arrays, so size() counts bytes: 48 is the 32-byte data key plus the 16-byte tag
    // that AES-GCM appends.
    const json record = json::parse(stored("biometric_dek").get<std::string>());
    EXPECT_EQ(record["nonce"].size(), 12u);
    EXPECT_EQ(record["ciphertext"].size(), 48u);
    EXPECT_EQ(record["algorithm"], "Aes256Gcm");

    // Empties both slots as after a fresh start, so the unlock has to recover the data key from
    // the keychain item and the stored record and then derive the other keys again.
    p.app.data_key->clear();
    p.app.derived_keys->clear();
    ASSERT_EQ(p.call("biometric_unlock"), json());
    EXPECT_EQ(p.data_key(), key);
    EXPECT_TRUE(p.app.derived_keys->has_value());
    EXPECT_EQ(p.keychain.reasons.back(), "Unlock your Quillmere encryption");
    EXPECT_EQ(standin().requests().size(), 0u);  // nothing reached the service

    ASSERT_EQ(p.call("disable_biometric_unlock"), json());
    ASSERT_EQ(p.call("disable_biometric_unlock"), json());
    EXPECT_EQ(p.call("is_biometric_enabled"), false);
    EXPECT_EQ(stored("biometric_dek"), json());
    // With the item gone, the failure is reported from the keychain step, before the missing
    // record comes into play.
    EXPECT_EQ(p.call("biometric_unlock")["error"]["message"],
              "Biometric authentication failed: The specified item could not be found");
}

TEST_F(BiometricCommandsTest, RefusalsNameTheirStepAndLeaveTheSlotsAlone) {
    Program& p = *program;
    p.app.data_key->clear();
    EXPECT_EQ(p.call("enable_biometric_unlock"), failure("internal", "Encryption not unlocked."));
    EXPECT_TRUE(p.keychain.items.empty());
    p.app.data_key->set(key);
    ASSERT_EQ(p.call("enable_biometric_unlock"), json());
    const json good_record = json::parse(stored("biometric_dek").get<std::string>());
    p.app.data_key->clear();

    // Keys of 31, 32 and 33 bytes all encode to 44 base64 characters, so only a check on the
    // decoded length can tell them apart. The 32-byte key ends in one "=", and removing it leaves
    // 43 characters, which fails as bad encoding rather than bad length.
    std::vector<std::uint8_t> bytes(33, 1);
    const std::string too_long = foundation::encoding::base64_encode(bytes);
    bytes.resize(31);
    const std::string too_short = foundation::encoding::base64_encode(bytes);
    bytes.resize(32);
    std::string unpadded = foundation::encoding::base64_encode(bytes);
    unpadded.pop_back();
    json short_nonce = good_record;
    // Drops one element, leaving an 11-byte nonce: the record still parses and fails only at
    // decryption.
    short_nonce["nonce"].erase(0);

    struct Case {
        std::string item;  // empty: the item as enabled
        json blob;         // null: the blob as enabled
        std::string message;
    };
    // The cases follow the unlock's steps: decode the item, find the record, parse it, decrypt. An
    // object where a string belongs counts as no record at all. By the last case the bytes are 32
    // ones again, a key of valid form that is simply the wrong one.
    const std::vector<Case> cases = {
        {too_short, nullptr, "Invalid biometric key length."},
        {too_long, nullptr, "Invalid biometric key length."},
        {unpadded, nullptr, "Invalid biometric key encoding: "},
        {"", json::object({{"nonce", 1}}), "No biometric DEK blob found in local store."},
        {"", "{\"nonce\":", "Failed to parse encrypted DEK blob: "},
        {"", short_nonce.dump(), "Failed to decrypt DEK with biometric key: "},
        {foundation::encoding::base64_encode(bytes), nullptr, "Failed to decrypt DEK with biometric key: "},
    };
    // Each case starts from this copy of the enabled state, so damage done for one case cannot
    // cause the failure seen in the next.
    const auto item = p.keychain.items;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        p.keychain.items = item;
        if (!c.item.empty()) put_item(c.item);
        auto store = *p.stores.open("biometric.json");
        store->set("biometric_dek", c.blob.is_null() ? json(good_record.dump()) : c.blob);
        const json answer = p.call("biometric_unlock");
        EXPECT_EQ(answer["error"]["code"], "internal");
        // Only the start is compared, because some of these messages go on with details from the
        // decoder, parser or cipher.
        EXPECT_TRUE(answer["error"]["message"].get<std::string>().starts_with(c.message)) << answer;
        EXPECT_FALSE(p.app.data_key->has_value());
    }

    p.keychain.items = item;
    p.keychain.refuse_read = "User canceled the operation";
    EXPECT_EQ(p.call("biometric_unlock"),
              failure("internal", "Biometric authentication failed: User canceled the operation"));
    p.keychain.status_value = std::unexpected(std::string("no session bus"));
    EXPECT_EQ(p.call("is_biometric_available"),
              failure("internal", "Biometry status check failed: no session bus"));
    (*p.stores.open("biometric.json"))->set("biometric_enabled", "true");
    // The flag was just stored as the text "true" rather than a boolean, and only a real boolean
    // counts as enabled.
    EXPECT_EQ(p.call("is_biometric_enabled"), false);
}

TEST_F(BiometricCommandsTest, WithoutAPresenceCheckNothingIsStoredOrReleased) {
    Program& p = *program;
    ASSERT_EQ(p.call("enable_biometric_unlock"), json());  // item and wrapped key in place
    // Drops what enabling may have recorded, so the list being empty later proves that the refused
    // unlocks did not read the item.
    p.keychain.reasons.clear();
    p.app.data_key->clear();
    p.app.derived_keys->clear();

    // The secret store of this desktop would hand the item back without asking anyone.
    const std::string unavailable = "biometric authentication is not available on this computer";
    // A default status means no biometry is available. The item and the record are both still in
    // place, so the refusal can only come from the presence check.
    p.keychain.status_value = platform::BiometryStatus{};
    EXPECT_EQ(p.call("is_biometric_available"), json({{"is_available", false}, {"biometry_type", "None"}}));
    EXPECT_EQ(p.call("biometric_unlock"),
              failure("internal", "Biometric authentication failed: " + unavailable));
    p.keychain.status_value = std::unexpected(std::string("no session bus"));
    EXPECT_EQ(p.call("biometric_unlock"),
              failure("internal", "Biometric authentication failed: no session bus"));
    EXPECT_TRUE(p.keychain.reasons.empty());  // the item was never read
    EXPECT_FALSE(p.app.data_key->has_value());
    EXPECT_FALSE(p.app.derived_keys->has_value());

    p.keychain.status_value = platform::BiometryStatus{};
    p.keychain.items.clear();
    (*p.stores.open("biometric.json"))->remove("biometric_dek");
    // The data key has to be back in its slot, or enabling would stop earlier with "Encryption not
    // unlocked." and never reach the presence check.
    p.app.data_key->set(key);
    EXPECT_EQ(p.call("enable_biometric_unlock"),
              failure("internal", "Failed to store biometric key in keychain: " + unavailable));
    EXPECT_TRUE(p.keychain.items.empty());
    // The record was removed before the attempt, so finding none now shows that a refused enable
    // writes neither the keychain item nor the wrapped key.
    EXPECT_EQ(stored("biometric_dek"), json());
}

}  // namespace
}  // namespace shell::commands
