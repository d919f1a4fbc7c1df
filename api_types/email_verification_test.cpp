/*
 * Checks the four verification records by reading a text and writing it out again, and checks that
 * the printable form of the request hides the code. Successes and refusals share one table because
 * a failed reading comes back as text starting with "error: ".
 */
#include "api_types/email_verification.hpp"

#include <gtest/gtest.h>

#include "api_types/record_test_support.hpp"

namespace api_types::email_verification {
namespace {

using testing::rewrite;
using testing::rewrite_value;
using testing::RewriteCase;

TEST(EmailVerificationRecords, ReadingAndWritingTable) {
    // Each row names the function for its record type, the input and the expected text. Inputs
    // with keys out of order must come out in field order, and unknown keys such as "retry_after"
    // disappear. A code given as a number is refused, not turned into a string.
    const RewriteCase cases[] = {
        {rewrite_value<VerifyEmailRequest>, R"({"code":"123456","email":"a@b.example"})",
         R"({"email":"a@b.example","code":"123456"})"},
        {rewrite_value<VerifyEmailRequest>, R"({"email":"a@b.example","code":123456})",
         "error: invalid type: integer `123456`, expected a string"},
        {rewrite<VerifyEmailResponse>, R"({"verified":true,"message":"Email verified"})",
         R"({"message":"Email verified","verified":true})"},
        {rewrite<VerifyEmailResponse>, R"({"message":"Email verified"})", "error: missing field `verified`"},
        {rewrite_value<ResendVerificationRequest>, R"({"email":"a@b.example"})",
         R"({"email":"a@b.example"})"},
        {rewrite_value<ResendVerificationRequest>, R"({})", "error: missing field `email`"},
        {rewrite<ResendVerificationResponse>, R"({"message":"Sent","retry_after":60})",
         R"({"message":"Sent"})"},
        {rewrite<ResendVerificationResponse>, R"({"message":"Sent","message":"Sent"})",
         "error: duplicate field `message`"},
    };
    for (const RewriteCase& c : cases) {
        // Adds the input to a failure message, which would otherwise not say which row failed.
        SCOPED_TRACE(c.input);
        EXPECT_EQ(c.read(c.input), c.expected);
    }
}

TEST(EmailVerificationRecords, DebugFormNeverShowsTheCode) {
    const VerifyEmailRequest request{"a@b.example", "918273"};
    EXPECT_EQ(request.debug(), R"(VerifyEmailRequest { email: "a@b.example", code: <redacted> })");
    // GoogleTest prints values through operator<< where one exists, so this covers the stream
    // operator and the text a failed assertion would show.
    EXPECT_EQ(::testing::PrintToString(request).find("918273"), std::string::npos);
}

}  // namespace
}  // namespace api_types::email_verification
