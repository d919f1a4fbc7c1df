/*
 * Fixes the exact wording of both text forms and which conversions keep a cause. The texts are
 * compared whole, so a change of wording in the error code has to be made here as well.
 */
#include "core/domain/error.hpp"

#include <gtest/gtest.h>

namespace quillmere_core {
namespace {

TEST(AppError, DisplayTexts) {
    // Given in capitals but expected back in lower case below, so the text must come from the
    // parsed value, not from the input.
    const auto id = *foundation::Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    const struct {
        AppError error;
        const char* text;
    } cases[] = {
        {AppError::not_found("config"), "Not found: config"},
        {AppError::permission_denied("nope"), "Permission denied: nope"},
        {AppError::network("down"), "Network error: down"},
        {AppError::validation("bad"), "Validation error: bad"},
        {AppError::internal("boom"), "Internal error: boom"},
        {AppError::auth_token_expired(id),
         "Auth token expired for storage 6f9619ff-8b86-d011-b42d-00c04fc964ff"},
        {AppError::from_json("EOF while parsing"),
         "Internal error: JSON serialization error: EOF while parsing"},
        {AppError::from_argon2("Memory cost is too small"), "Internal error: Key derivation failed"},
        {AppError::from_salt("invalid Base64"), "Internal error: Password hash error: invalid Base64"},
        {AppError::from_random("no entropy"), "Internal error: Random number generation failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(AppError, ConversionsKeepTheirSourceOrNot) {
    const auto io = AppError::from_io(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(io.kind(), AppError::Kind::Internal);
    // `from_io` without a text of its own takes the error code's, so this wording belongs to the
    // C++ library and platform.
    EXPECT_EQ(io.message(), "No such file or directory");
    ASSERT_TRUE(io.source().has_value());
    EXPECT_EQ(io.source()->code, std::make_error_code(std::errc::no_such_file_or_directory));

    EXPECT_FALSE(AppError::from_salt("x").source().has_value());
    EXPECT_TRUE(AppError::from_argon2("x").source().has_value());
    EXPECT_EQ(AppError::from_argon2("mem").source()->text, "mem");
}

TEST(AppError, DebugFormNamesVariantAndFields) {
    EXPECT_EQ(AppError::validation("bad \"x\"").debug(),
              R"(Validation { message: "bad \"x\"", source: None })");
    const auto expired = AppError::auth_token_expired(foundation::Uuid{});
    // A value-initialised Uuid is expected to print as all zeros, still in the full form.
    EXPECT_EQ(expired.debug(), "AuthTokenExpired { storage_id: 00000000-0000-0000-0000-000000000000 }");
    // 36 is the length of a printed UUID: 32 hex digits and 4 hyphens.
    EXPECT_EQ(expired.to_string().size(), std::string("Auth token expired for storage ").size() + 36);
}

}  // namespace
}  // namespace quillmere_core
