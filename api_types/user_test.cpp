/*
 * Checks the user records by a table of texts: a row's function reads its input as one record type
 * and gives back the rewritten JSON or the error text, compared as a plain string. Role names and
 * the redacted debug form are checked directly.
 */
#include "api_types/user.hpp"

#include <gtest/gtest.h>

#include "api_types/record_test_support.hpp"

namespace api_types::user {
namespace {

using testing::ids;
using testing::rewrite;
using testing::rewrite_value;
using testing::RewriteCase;

// The rows pin that keys come back in record order, that unlisted keys are dropped, that an empty
// password counts as present and that null is not taken for false. In "ann" the "a" is a hex
// digit, so the error points at "n", position 2 counted from 1.
TEST(UserRecords, ReadingAndWritingTable) {
    const RewriteCase cases[] = {
        {rewrite<UserCreateRequest>, R"({"password":"pw","email":"a@b.example","name":"Ann"})",
         R"({"name":"Ann","email":"a@b.example","password":"pw"})"},
        {rewrite<UserCreateRequest>, R"({"name":"Ann","email":"a@b.example"})",
         "error: missing field `password`"},
        {rewrite_value<UserCreateRequest>, R"({"name":"Ann","email":"e","password":"","remember":true})",
         R"({"name":"Ann","email":"e","password":""})"},
        {rewrite<UserCreateResponse>,
         ids(R"({"id":"@1","name":"Ann","email":"e","email_verified":false,"x":1})"),
         ids(R"({"id":"@1","name":"Ann","email":"e","email_verified":false})")},
        {rewrite<UserCreateResponse>, R"({"id":"ann","name":"Ann","email":"e","email_verified":true})",
         "error: UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed "
         "by "
         "[0-9a-fA-F-], found `n` at 2"},
        {rewrite<UserCreateResponse>, ids(R"({"id":"@1","name":"Ann","email":"e","email_verified":null})"),
         "error: invalid type: null, expected a boolean"},
        {rewrite<UserCreateResponse>, R"([])",
         "error: invalid length 0, expected struct UserCreateResponse with 4 elements"},
    };
    for (const RewriteCase& c : cases) {
        // Names the failing row's input.
        SCOPED_TRACE(c.input);
        EXPECT_EQ(c.read(c.input), c.expected);
    }
    EXPECT_EQ(to_string(UserRole::User), "USER");
    EXPECT_EQ(to_string(UserRole::SuperAdmin), "SUPER_ADMIN");
}

TEST(UserRecords, DebugFormNeverShowsThePassword) {
    const UserCreateRequest request{"Ann", "a@b.example", "correct horse"};
    EXPECT_EQ(request.debug(),
              R"(UserCreateRequest { name: "Ann", email: "a@b.example", password: <redacted> })");
    // Test failure messages print values this way.
    EXPECT_EQ(::testing::PrintToString(request), request.debug());
}

}  // namespace
}  // namespace api_types::user
