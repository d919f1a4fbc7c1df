/*
 * Carries out the account commands: signing up and in, confirming an email address, setting up and
 * unlocking encryption, and replacing recovery keys and passwords. register_account ties each body
 * to its command. The bodies meet in the key slots of the application state: login empties the
 * data key, while set-up and both ways of unlocking fill the data key and the derived keys through
 * unlock_with. Making a recovery key and changing the password after recovery read the data key
 * and fail while it is absent, so an unlock has to come first.
 */
#include "shell/commands/account_commands.hpp"

#include <openssl/crypto.h>

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/applications/user/application.hpp"
#include "foundation/log/log.hpp"
#include "shell/app_handle.hpp"
#include "shell/commands/auto_backup_commands.hpp"
#include "shell/dispatcher/commands.hpp"
#include "shell/models/results.hpp"

namespace shell::commands {
namespace {

// The recovery key text as the interface receives it; the command's own copy is wiped once it is written.
struct ShownRecoveryKey {
    models::ExportRecoveryKeyResponse response;

    explicit ShownRecoveryKey(std::string text) : response{std::move(text)} {}
    ShownRecoveryKey(ShownRecoveryKey&& other) noexcept : response{std::move(other.response.recovery_key)} {
        wipe_text(other.response.recovery_key);
    }
    // Copying is ruled out so that no second holder of the key text can arise by accident; the
    // object can only be moved along to the place that writes it out.
    ShownRecoveryKey(const ShownRecoveryKey&) = delete;
    ShownRecoveryKey& operator=(const ShownRecoveryKey&) = delete;
    ShownRecoveryKey& operator=(ShownRecoveryKey&&) = delete;
    // Runs once the response has been written or dropped, so the text held here is also
    // overwritten when an error cuts the command short.
    ~ShownRecoveryKey() { wipe_text(response.recovery_key); }
};

}  // namespace
}  // namespace shell::commands

// A specialization has to stand in a namespace that encloses the template, which is why
// shell::commands is closed above and opened again below. It must also be declared before
// register_account first makes use of it.
template <>
struct foundation::json::Codec<shell::commands::ShownRecoveryKey> {
    // Writes the inner response alone, so the wrapper leaves no trace in the JSON.
    static nlohmann::ordered_json write(const shell::commands::ShownRecoveryKey& shown) {
        return foundation::json::to_json_value(shown.response);
    }
};

namespace shell::commands {

namespace {

namespace user = quillmere_core::applications::user;
namespace ed = api_types::encrypted_dek;
namespace log = foundation::log;
using error::CommandError;
using error::CommandResult;
using quillmere_core::AppError;
using quillmere_core::domain::Dek;
using quillmere_core::domain::DerivedKeys;

// The two slot writes of one unlock happen together; the locks of the slots are still taken one at a
// time, so no reader ever waits for both.
std::mutex unlock_writes;

// Gives back the error half of a result, which converts to a CommandResult of any value type. That
// lets bodies with different results share one return form.
std::unexpected<CommandError> failed(AppError error) {
    return std::unexpected(CommandError::from(std::move(error)));
}

// For refusals decided here, with no AppError behind them.
std::unexpected<CommandError> failed(std::string_view text) {
    return std::unexpected(CommandError::from(text));
}

// The slot's key as a Dek of its own, or none when locked.
std::optional<Dek> copy_data_key(const state::AppState& app) {
    auto key = app.data_key->get();
    if (!key) return std::nullopt;
    return Dek(std::move(*key));
}

// Derives the working keys and fills both slots; a failed derivation changes nothing.
CommandResult<void> unlock_with(state::AppState& app, const Dek& dek) {
    // The keys are derived into a local first and handed over only when complete, so an error
    // returns before either slot is touched.
    auto keys = DerivedKeys::derive(dek);
    if (!keys) return failed(std::move(keys.error()));
    fill_key_slots(app, dek, std::move(*keys));
    return {};
}

// ---- account ----

CommandResult<api_types::auth::LoginResponse> login(state::AppState& app,
                                                    api_types::auth::LoginRequest request) {
    log::Span span(kAccountTarget, "login", {{"email", request.email}});
    // The address has to be logged before the request is moved into user::login below.
    log::info(kAccountTarget, fmt::format("Login attempt for email: {}", request.email));
    // Every sign-in attempt, even one that fails, leaves the program locked.
    app.data_key->clear();
    auto signed_in = user::login(*app.env, std::move(request));
    if (!signed_in) return failed(std::move(signed_in.error()));
    // The service client keeps the tokens; the interface has no use for them, so they are not handed out.
    wipe_text(signed_in->access_token);
    wipe_text(signed_in->refresh_token);
    // Wiping zeroes the characters but keeps the length, so without this the interface would
    // receive a run of zero bytes. The order matters too: wipe_text skips an empty string, so
    // clearing first would leave the old bytes in memory.
    signed_in->access_token.clear();
    signed_in->refresh_token.clear();
    return std::move(*signed_in);
}

CommandResult<api_types::user::UserCreateResponse> create_user(state::AppState& app,
                                                               api_types::user::UserCreateRequest request) {
    log::Span span(kAccountTarget, "create_user", {{"email", request.email}});
    log::info(kAccountTarget, fmt::format("Received create_user command for email: {}", request.email));
    // Creates the account and no more: nobody is signed in and the key slots stay as they are.
    auto created = user::create_user(*app.env, std::move(request));
    if (!created) return failed(std::move(created.error()));
    return std::move(*created);
}

CommandResult<models::SignupAndLoginResponse> signup_and_login(state::AppState& app,
                                                               models::SignupAndLoginRequest request) {
    log::Span span(kAccountTarget, "signup_and_login", {{"email", request.email}});
    log::info(kAccountTarget, fmt::format("Signup+login for email: {}", request.email));
    // The password is needed twice, once to create the account and once to sign in, so a second
    // copy is taken before the first call.
    std::string password = request.password;
    WipeOnExit wipe_password(password);
    WipeOnExit wipe_request(request.password);
    auto created = user::create_user(*app.env, {request.name, request.email, request.password});
    if (!created) return failed(std::move(created.error()));
    // An unconfirmed address ends the command as a success with the flag false and no sign-in
    // attempt. The caller has to have the address confirmed and then sign in separately.
    if (!created->email_verified) return models::SignupAndLoginResponse{created->id, false};
    // If this fails the error is returned although the account now exists; nothing here takes it
    // back.
    auto signed_in = user::login(*app.env, {request.email, std::move(password)});
    if (!signed_in) return failed(std::move(signed_in.error()));
    // Only the account's id and a flag are returned, so the tokens need wiping but, unlike in
    // login, no clearing.
    wipe_text(signed_in->access_token);
    wipe_text(signed_in->refresh_token);
    return models::SignupAndLoginResponse{created->id, true};
}

CommandResult<api_types::email_verification::VerifyEmailResponse> verify_email(
    state::AppState& app, api_types::email_verification::VerifyEmailRequest request) {
    // The code is as good as a password until it is used: only the address is written.
    log::Span span(kAccountTarget, "verify_email", {{"request", request.email}});
    log::info(kAccountTarget, fmt::format("Verifying email: {}", request.email));
    auto verified = app.env->user_api.verify_email(std::move(request));
    if (!verified) return std::unexpected(CommandError::from(std::move(verified.error())));
    return std::move(*verified);
}

CommandResult<api_types::email_verification::ResendVerificationResponse> resend_verification(
    state::AppState& app, api_types::email_verification::ResendVerificationRequest request) {
    log::Span span(kAccountTarget, "resend_verification", {{"request", request.email}});
    log::info(kAccountTarget, fmt::format("Resending verification to: {}", request.email));
    // The request is given away here, so the address has to be logged before this line.
    auto sent = app.env->user_api.resend_verification(std::move(request));
    if (!sent) return std::unexpected(CommandError::from(std::move(sent.error())));
    return std::move(*sent);
}

// ---- encryption set-up and unlock ----

CommandResult<void> setup_encryption(state::AppState& app, models::SetupEncryptionRequest request) {
    log::Span span(kAccountTarget, "setup_encryption");
    WipeOnExit wipe_password(request.password);
    log::info(kAccountTarget, "Setting up encryption (generating DEK)");
    // The order is generate, store, then fill the slots. If storing fails the slots are untouched,
    // and nothing can be encrypted under a key that was never stored.
    auto dek = Dek::generate();
    if (!dek) return failed(std::move(dek.error()));
    if (auto stored = user::update_dek(*app.env, *dek, request.password, ed::DekKeyType::Password); !stored)
        return failed(std::move(stored.error()));
    return unlock_with(app, *dek);
}

CommandResult<void> unlock_encryption(state::AppState& app, AppHandle& handle,
                                      models::UnlockEncryptionRequest request) {
    log::Span span(kAccountTarget, "unlock_encryption");
    WipeOnExit wipe_password(request.password);
    log::info(kAccountTarget, "Unlocking encryption (decrypting DEK)");
    // A wrong password or a failed derivation ends the command here or on the lines just below.
    // What follows after the slots are filled cannot fail it any more.
    auto dek = user::unlock_dek(*app.env, request.password, ed::DekKeyType::Password);
    if (!dek) return failed(std::move(dek.error()));
    if (auto unlocked = unlock_with(app, *dek); !unlocked) return unlocked;

    // A failure here is only logged: the keys are already in place, and leftover jobs are no
    // reason to report the unlock as failed.
    if (auto abandoned = app.env->backup_job_api.abandon_stale_jobs(); !abandoned)
        log::warn(kAccountTarget, fmt::format("Failed to abandon stale backup jobs on unlock: {}",
                                              abandoned.error().to_string()));

    // The key passed on is built from the local copy and not read back from the slot, which a
    // sign-in running at the same time could have emptied by now.
    start_saved_auto_backup(app, handle, state::DataKey(dek->bytes()));
    return {};
}

CommandResult<bool> has_recovery_key(state::AppState& app) {
    log::Span span(kAccountTarget, "has_recovery_key");
    // Asks for the copy of the key stored under the recovery type. Its content is not used; that
    // the request succeeds is the answer.
    auto copy = app.env->encrypted_dek_api.get(ed::GetEncryptedDekRequest{ed::DekKeyType::Recovery});
    if (copy) return true;
    // get_if gives null when the error is of another kind, so that has to be tested before the
    // kind is read. Only "not found" means there is no recovery key; any other error is passed on,
    // so that a failed request is not mistaken for a missing key.
    const auto* refused = std::get_if<quillmere_core::ports::api::Api>(&copy.error());
    if (refused && refused->error.kind() == api_types::error::ApiError::Kind::NotFound) return false;
    return std::unexpected(CommandError::from(std::move(copy.error())));
}

// ---- recovery key and password ----

CommandResult<ShownRecoveryKey> new_recovery_key(state::AppState& app, std::string_view span_name,
                                                 std::string_view done_message) {
    // Exporting and rotating both run this code and differ only in the span name and the closing
    // log message. Each asks for a newly generated text, and neither looks up an earlier one.
    log::Span span(kAccountTarget, span_name);
    auto dek = copy_data_key(app);
    if (!dek) return failed("Encryption not unlocked.");
    auto text = user::generate_recovery_key(*app.env, *dek);
    if (!text) return failed(std::move(text.error()));
    ShownRecoveryKey shown(std::move(*text));
    wipe_text(*text);
    log::info(kAccountTarget, done_message);
    // The conversion to the result type moves the object, as it has no copy constructor.
    return shown;
}

CommandResult<void> unlock_with_recovery_key(state::AppState& app,
                                             models::UnlockWithRecoveryKeyRequest request) {
    log::Span span(kAccountTarget, "unlock_with_recovery_key");
    WipeOnExit wipe_key(request.recovery_key);
    log::info(kAccountTarget, "Attempting DEK unlock via recovery key");
    // Fills the slots like unlock_encryption but stops there: stale jobs are not abandoned and the
    // saved automatic backup is not started.
    auto dek = user::unlock_with_recovery_key(*app.env, request.recovery_key);
    if (!dek) return failed(std::move(dek.error()));
    if (auto unlocked = unlock_with(app, *dek); !unlocked) return unlocked;
    log::info(kAccountTarget, "DEK unlocked via recovery key");
    return {};
}

CommandResult<void> change_password_after_recovery(state::AppState& app,
                                                   models::ChangePasswordAfterRecoveryRequest request) {
    log::Span span(kAccountTarget, "change_password_after_recovery");
    WipeOnExit wipe_password(request.new_password);
    // No old password is asked for. The data key in the slot, normally put there by
    // unlock_with_recovery_key, takes its place, so a sign-in between the two commands empties the
    // slot and makes this one fail.
    auto dek = copy_data_key(app);
    if (!dek) return failed("Encryption not unlocked.");
    if (auto changed = user::change_password(*app.env, *dek, request.new_password); !changed)
        return failed(std::move(changed.error()));
    log::info(kAccountTarget, "Password changed after recovery");
    return {};
}

CommandResult<void> change_encryption_password(state::AppState& app,
                                               models::ChangeEncryptionPasswordRequest request) {
    log::Span span(kAccountTarget, "change_encryption_password");
    WipeOnExit wipe_current(request.current_password);
    WipeOnExit wipe_new(request.new_password);
    // The key is obtained with the current password and not from the slot. That puts the password
    // to the test and lets the command work while the program is locked.
    auto dek = user::unlock_dek(*app.env, request.current_password, ed::DekKeyType::Password);
    // Whatever went wrong, the user is told the one thing they can act on; the cause is not kept.
    if (!dek) return failed("Current password is incorrect.");
    // The same data key is stored under the new password, so the key slots remain valid and need
    // no refilling.
    if (auto changed = user::change_password(*app.env, *dek, request.new_password); !changed)
        return failed(std::move(changed.error()));
    log::info(kAccountTarget, "Encryption password changed");
    return {};
}

}  // namespace

// Overwrites the characters in place and leaves the length alone: "abc" becomes three zero bytes.
// OPENSSL_cleanse is used because a compiler may drop an ordinary memset on memory that is not
// read again.
void wipe_text(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

void fill_key_slots(state::AppState& app, const Dek& dek, DerivedKeys keys) {
    // Without this lock two unlocks at once could interleave and leave the data key of one beside
    // the derived keys of the other.
    std::lock_guard together(unlock_writes);
    app.data_key->set(state::DataKey(dek.bytes()));
    app.derived_keys->set(std::move(keys));
}

// The bodies take different parameters: most take the state and a request, has_recovery_key takes
// the state alone, and unlock_encryption also takes the application handle.
void register_account(dispatcher::CommandTable& table) {
    table.set_body(ipc::login, login);
    table.set_body(ipc::create_user, create_user);
    table.set_body(ipc::signup_and_login, signup_and_login);
    table.set_body(ipc::verify_email, verify_email);
    table.set_body(ipc::resend_verification, resend_verification);
    table.set_body(ipc::setup_encryption, setup_encryption);
    table.set_body(ipc::unlock_encryption, unlock_encryption);
    table.set_body(ipc::has_recovery_key, has_recovery_key);
    // The wrapper supplies the span name and message, which are not part of a command's request.
    // The rotating command below does the same with its own texts.
    table.set_body(ipc::export_recovery_key, [](state::AppState& app) {
        return new_recovery_key(app, "export_recovery_key", "Recovery key exported");
    });
    table.set_body(ipc::rotate_recovery_key, [](state::AppState& app) {
        return new_recovery_key(app, "rotate_recovery_key", "Recovery key rotated");
    });
    table.set_body(ipc::unlock_with_recovery_key, unlock_with_recovery_key);
    table.set_body(ipc::change_password_after_recovery, change_password_after_recovery);
    table.set_body(ipc::change_encryption_password, change_encryption_password);
    register_biometric(table);
}

}  // namespace shell::commands
