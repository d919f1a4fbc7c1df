// Accounts and sign-in under "auth/", and the wrapped data keys under "api/encrypted_dek/".
#include <regex>

#include "testing/service_standin/standin.hpp"

namespace standin {

namespace {

// Looks for the "Password" copy alone; a stored "Recovery" copy does not count as finished setup.
bool has_password_key(const std::string& user_id) {
    return state.store.wrapped_keys.contains({user_id, "Password"});
}

void signup(Call& call) {
    const std::string name = call.body.text("name");
    const std::string email = call.body.text("email");
    const std::string password = call.body.text("password");
    // The handlers rely on the refuse functions not returning: the code after them goes on as if
    // the check had passed, and login() would otherwise read through an end iterator.
    if (state.users.contains(email)) refuse_conflict("An account with this e-mail address already exists.");
    // Braces are evaluated left to right, so next_id() runs before the counter is read. The code
    // has six digits, from 100000 to 999999: a counter of 5 gives 100005.
    User user{state.next_id(), name, email, password, false, std::to_string(100000 + state.counter % 900000)};
    state.users[email] = user;
    changed(state.users, email);
    call.ok({{"id", user.id}, {"name", user.name}, {"email", user.email}, {"email_verified", false}});
}

void login(Call& call) {
    const std::string email = call.body.text("email");
    const std::string password = call.body.text("password");
    const auto it = state.users.find(email);
    // An unknown address and a wrong password get the same refusal. The end test comes first
    // because the second half reads through the iterator.
    if (it == state.users.end() || it->second.password != password) refuse_unauthorized();
    const User& user = it->second;
    // The service signs in only an account that has confirmed its address.
    if (!user.verified) refuse_forbidden();
    call.ok({{"access_token", state.issue_access(user)},
             {"refresh_token", state.issue_refresh(user)},
             {"user_id", user.id},
             {"name", user.name},
             {"email", user.email},
             {"role", "USER"},
             {"encryption_setup_required", !has_password_key(user.id)}});
}

void refresh(Call& call) {
    const std::string token = call.body.text("refresh_token");
    const auto it = state.refresh_tokens.find(token);
    if (it == state.refresh_tokens.end()) refuse_unauthorized();
    // The user must be looked up before the erase, which invalidates the iterator. The reference
    // stays good, as it points into users and not into the token map.
    const User& user = state.users.at(it->second);
    // Presenting the same token again is refused as unauthorized, so the client has to keep the
    // new one from this answer.
    state.refresh_tokens.erase(it);  // refresh tokens rotate
    call.ok({{"access_token", state.issue_access(user)}, {"refresh_token", state.issue_refresh(user)}});
}

void verify_email(Call& call) {
    const std::string email = call.body.text("email");
    const std::string code = call.body.text("code");
    const auto it = state.users.find(email);
    if (it == state.users.end()) refuse_not_found("user");
    // The code is compared with the latest one stored, so a code replaced by resend_verification()
    // no longer works.
    if (it->second.code != code) refuse_validation("Invalid verification code");
    it->second.verified = true;
    changed(state.users, email);
    call.ok({{"message", "Email verified successfully"}, {"verified", true}});
}

void resend_verification(Call& call) {
    const std::string email = call.body.text("email");
    const auto it = state.users.find(email);
    if (it == state.users.end()) refuse_not_found("user");
    // The counter is raised first so that the new code differs from one made at the old value: 7
    // becomes 8 and gives 100008. After 999999 the codes start again at 100000.
    it->second.code = std::to_string(100000 + (++state.counter) % 900000);
    changed(state.users, email);
    call.ok({{"message", "Verification code sent"}});
}

// Sent by the page itself, not the client; it never says whether the address has an account.
void request_password_reset(Call& call) {
    call.body.text("email");
    call.ok({{"message", "If an account uses this address, a link to choose a new password is on its way."}});
}

// Reads call.user without a check, so it needs a call that already has a signed-in user attached.
void whoami(Call& call) {
    call.ok({{"user_id", call.user->id}, {"email", call.user->email}});
}

const std::vector<std::string> kKeyTypes = {"Password", "Recovery"};

void store_key(Call& call) {
    const std::string key_type = call.body.choice("key_type", kKeyTypes);
    const json& sealed = call.body.member("encrypted_key");
    // Must come before the size test, which reads the ciphertext as a string without checking its
    // shape.
    check_sealed(sealed, "encrypted_key");
    // A wrapped 32-byte key: 48 bytes of ciphertext and tag.
    if (sealed["ciphertext"].get<std::string>().size() != 64)
        refuse_validation("encrypted_key does not hold a 32-byte key");
    const std::string salt = call.body.text("salt");
    // 16 bytes are 128 bits, and at 6 bits a character that takes 22 Base64 characters once the
    // padding is left off. Being static, the patterns are compiled once.
    static const std::regex password_salt("^[A-Za-z0-9+/]{22}$");
    static const std::regex recovery_salt("^[a-z]{8}$");
    if (key_type == "Password" && !std::regex_match(salt, password_salt))
        refuse_validation("salt is not 16 bytes of unpadded Base64");
    if (key_type == "Recovery" && !std::regex_match(salt, recovery_salt))
        refuse_validation("salt of a recovery copy is not 8 lower-case letters");
    WrappedKey key{state.next_id(), sealed, salt};
    // The user and the key type form the map key, so the password and recovery copies exist side
    // by side, and storing a type again replaces the former copy under a new id. All checks come
    // earlier, so a refused request leaves the old copy in place.
    state.store.wrapped_keys[{call.uid(), key_type}] = key;
    changed(state.store.wrapped_keys, {call.uid(), key_type});
    call.ok({{"id", key.id}});
}

void get_key(Call& call) {
    const std::string key_type = call.body.choice("key_type", kKeyTypes);
    // The user id comes from the call and not from the body, so a request cannot name another
    // user's key.
    const auto it = state.store.wrapped_keys.find({call.uid(), key_type});
    if (it == state.store.wrapped_keys.end()) refuse_not_found("encryption key");
    call.ok({{"encrypted_key", it->second.encrypted_key}, {"salt", it->second.salt}});
}

}  // namespace

// The handlers are local to this file, so a route added here is what makes one reachable. Those
// that read call.body are registered with Input::Object, and whoami, which takes no body, with
// Input::None for both methods.
void register_accounts() {
    add_route("POST", "auth/signup", Input::Object, signup);
    add_route("POST", "auth/login", Input::Object, login);
    add_route("POST", "auth/refresh", Input::Object, refresh);
    add_route("POST", "auth/verify-email", Input::Object, verify_email);
    add_route("POST", "auth/resend-verification", Input::Object, resend_verification);
    add_route("POST", "password-reset/request", Input::Object, request_password_reset);
    add_route("GET", "api/standin/whoami", Input::None, whoami);
    add_route("POST", "api/standin/whoami", Input::None, whoami);
    add_route("POST", "api/encrypted_dek/store", Input::Object, store_key);
    add_route("POST", "api/encrypted_dek/get", Input::Object, get_key);
}

}  // namespace standin
