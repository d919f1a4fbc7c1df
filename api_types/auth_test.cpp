/*
 * Checks the JSON form of the sign-in and renewal records, then their redacted text. The first
 * test is a table: each row names a reader, an input and the text expected back, which is either
 * the record written again or "error: " and the reader's message. The second test fills the
 * records with recognisable secrets and searches everything printed for them.
 */
#include "api_types/auth.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "api_types/record_test_support.hpp"

namespace api_types::auth {
namespace {

using foundation::json::from_json_text;
using testing::ids;
using testing::rewrite;
using testing::rewrite_value;
using testing::RewriteCase;

// role_member goes between two fixed members, so it must be empty or end with a comma. It is added
// after ids() has run, so an "@1" inside it would stay as it is.
std::string login_answer(const std::string& role_member) {
    return ids(R"({"access_token":"at","refresh_token":"rt","user_id":"@1","name":"Ann","email":"e",)") +
           role_member + R"("encryption_setup_required":true})";
}

TEST(AuthRecords, ReadingAndWritingTable) {
    const std::string as_user = login_answer(R"("role":"USER",)");
    // Comparing rewritten text also shows what reading drops or normalises: "plan" and
    // "expires_in" vanish, the map form of a role becomes a plain string, and token keys return to
    // their declared order. A repeated key is refused even when both values agree, and an empty
    // password is accepted because the record checks only shape.
    const RewriteCase cases[] = {
        // the role defaults to USER only when the key is missing
        {rewrite<LoginResponse>, login_answer(""), as_user},
        {rewrite<LoginResponse>, as_user, as_user},
        {rewrite<LoginResponse>, login_answer(R"("role":{"SUPER_ADMIN":null},"plan":"pro",)"),
         login_answer(R"("role":"SUPER_ADMIN",)")},
        {rewrite<LoginResponse>, login_answer(R"("role":null,)"),
         "error: invalid type: null, expected string or map"},
        {rewrite<LoginResponse>, login_answer(R"("role":"user",)"),
         "error: unknown variant `user`, expected `USER` or `SUPER_ADMIN`"},
        {rewrite<LoginResponse>, login_answer(R"("role":"ADMIN",)"),
         "error: unknown variant `ADMIN`, expected `USER` or `SUPER_ADMIN`"},
        {rewrite<LoginResponse>, login_answer(R"("role":"USER","role":"USER",)"),
         "error: duplicate field `role`"},
        {rewrite<LoginResponse>,
         ids(R"({"access_token":"at","refresh_token":"rt","user_id":"@1","name":"n",)"
             R"("email":"e","role":"USER"})"),
         "error: missing field `encryption_setup_required`"},
        {rewrite<LoginResponse>, R"(false)",
         "error: invalid type: boolean `false`, expected struct LoginResponse"},
        // token renewal
        {rewrite<Tokens>, R"({"refresh_token":"r2","access_token":"a2","expires_in":900})",
         R"({"access_token":"a2","refresh_token":"r2"})"},
        {rewrite<Tokens>, R"({"access_token":"a2"})", "error: missing field `refresh_token`"},
        {rewrite<Tokens>, R"({"access_token":"a2","refresh_token":null})",
         "error: invalid type: null, expected a string"},
        {rewrite<Tokens>, R"({"access_token":1,"refresh_token":"r"})",
         "error: invalid type: integer `1`, expected a string"},
        // sign-in arguments from the interface
        {rewrite_value<LoginRequest>, R"({"email":"e","password":""})", R"({"email":"e","password":""})"},
        {rewrite_value<LoginRequest>, R"({"email":"e"})", "error: missing field `password`"},
        {rewrite<RefreshRequest>, R"({"refresh_token":"rt"})", R"({"refresh_token":"rt"})"},
    };
    for (const RewriteCase& c : cases) {
        // All rows share one assertion, so the input is attached to a failure to tell which row
        // broke.
        SCOPED_TRACE(c.input);
        EXPECT_EQ(c.read(c.input), c.expected);
    }
    EXPECT_EQ(from_json_text<LoginResponse>(login_answer(""))->role, user::UserRole::User);
}

TEST(AuthRecords, DebugFormsNeverShowPasswordsOrTokens) {
    // The tokens carry "SECRET" in capitals while the password carries it in small letters. A
    // search for "SECRET" alone would therefore miss the password, which is why "hunter2" is
    // searched for separately.
    const LoginRequest login{"a@b.example", "hunter2-secret"};
    const LoginResponse answer{"access-SECRET",
                               "refresh-SECRET",
                               foundation::Uuid::parse(ids("@1")).value(),
                               "Ann",
                               "a@b.example",
                               user::UserRole::SuperAdmin,
                               false};
    const RefreshRequest refresh{"refresh-SECRET"};
    const Tokens tokens{"access-SECRET", "refresh-SECRET"};

    EXPECT_EQ(login.debug(), R"(LoginRequest { email: "a@b.example", password: <redacted> })");
    EXPECT_EQ(answer.debug(), ids(R"(LoginResponse { access_token: <redacted>, refresh_token: <redacted>, )"
                                  R"(user_id: @1, name: "Ann", email: "a@b.example", role: SUPER_ADMIN, )"
                                  R"(encryption_setup_required: false })"));
    EXPECT_EQ(refresh.debug(), "RefreshRequest { refresh_token: <redacted> }");
    EXPECT_EQ(tokens.debug(), "Tokens { access_token: <redacted>, refresh_token: <redacted> }");

    // streaming, and what a failing test would print, go through the same redacted forms
    std::ostringstream out;
    out << login << answer << refresh << tokens;
    // PrintToString uses a type's stream operator when it has one. Without the operators
    // GoogleTest would fall back to dumping the object's raw bytes, which could show parts of a
    // secret.
    const std::string printed = out.str() + ::testing::PrintToString(login) +
                                ::testing::PrintToString(answer) + ::testing::PrintToString(refresh) +
                                ::testing::PrintToString(tokens);
    EXPECT_EQ(printed.find("SECRET"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("hunter2"), std::string::npos) << printed;
}

}  // namespace
}  // namespace api_types::auth
