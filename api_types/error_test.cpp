/*
 * Follows a refusal body on its way to the words a user sees: JSON text is decoded into an
 * ApiError, and the alternative it holds then decides both kind() and to_string(). A table pairs
 * each body with the expected value or with the exact refusal message, so a change in the codec's
 * wording shows up here. Bodies that are not JSON are only required to fail, whatever the message.
 * The display test builds its errors directly and then sends one body through both steps.
 */
#include "api_types/error.hpp"

#include <gtest/gtest.h>

#include "api_types/reading_table.hpp"

namespace api_types::error {
namespace {

using foundation::json::from_json_text;

// Unit variants accept absent or null data but refuse {}, which is a map. Variants with a payload
// need the key: without it the message is about `data`, while an explicit null gets as far as the
// payload's reader and fails as "expected struct NotFound". The array form is stricter, since even
// a unit variant needs both elements: ["Unauthorized"] fails with length 1.
TEST(ApiError, ReadingForms) {
    const std::vector<testing::ReadCase<ApiError>> cases = {
        {R"({"type":"Unauthorized"})", ApiError(Unauthorized{}), ""},
        {R"({"type":"Unauthorized","data":null})", ApiError(Unauthorized{}), ""},
        {R"({"data":null,"type":"Forbidden"})", ApiError(Forbidden{}), ""},
        {R"({"type":"Internal","trace":[1,{"x":2}]})", ApiError(Internal{}), ""},
        {R"({"type":"NotFound","data":{"resource":"backup configuration"}})",
         ApiError(NotFound{"backup configuration"}), ""},
        {R"({"type":"Validation","data":{"message":"Name is required","field":"name"}})",
         ApiError(Validation{"Name is required"}), ""},
        {R"({"data":{"message":"Already exists"},"type":"Conflict"})", ApiError(Conflict{"Already exists"}),
         ""},
        {R"({"type":"Conflict","data":["Already exists"]})", ApiError(Conflict{"Already exists"}), ""},
        {R"(["NotFound",{"resource":"file"}])", ApiError(NotFound{"file"}), ""},
        {R"(["Unauthorized",null])", ApiError(Unauthorized{}), ""},
        // numbers beyond a double's range under keys the record does not have are skipped
        {R"({"type":"NotFound","trace":1e400,"data":{"resource":"file","score":-1E+999}})",
         ApiError(NotFound{"file"}), ""},
        // refusals
        {R"({"type":"Unauthorized","data":{}})", std::nullopt, "invalid type: map, expected unit"},
        {R"({"data":"x","type":"Internal"})", std::nullopt, "invalid type: string \"x\", expected unit"},
        {R"({"type":"NotFound"})", std::nullopt, "missing field `data`"},
        {R"({"type":"NotFound","data":null})", std::nullopt, "invalid type: null, expected struct NotFound"},
        {R"({"type":"NotFound","data":{}})", std::nullopt, "missing field `resource`"},
        {R"({"type":"Validation","data":{"message":5}})", std::nullopt,
         "invalid type: integer `5`, expected a string"},
        {R"({"type":"Validation","data":[]})", std::nullopt,
         "invalid length 0, expected struct Validation with 1 element"},
        {R"({"type":"notfound","data":{"resource":"x"}})", std::nullopt,
         "unknown variant `notfound`, expected one of `NotFound`, `Unauthorized`, `Forbidden`, `Validation`, "
         "`Conflict`, `Internal`"},
        {R"({"type":5})", std::nullopt, "invalid type: integer `5`, expected variant identifier"},
        {R"({"data":null})", std::nullopt, "missing field `type`"},
        {R"({})", std::nullopt, "missing field `type`"},
        {R"({"type":"Internal","type":"Internal"})", std::nullopt, "duplicate field `type`"},
        {R"({"data":null,"type":"Internal","data":null})", std::nullopt, "duplicate field `data`"},
        {R"(["Unauthorized"])", std::nullopt, "invalid length 1, expected adjacently tagged enum ApiError"},
        {R"([])", std::nullopt, "invalid length 0, expected adjacently tagged enum ApiError"},
        {R"(["Internal",null,null])", std::nullopt, "invalid length 3, expected fewer elements in array"},
        {R"("Internal")", std::nullopt,
         "invalid type: string \"Internal\", expected adjacently tagged enum ApiError"},
        {R"({"type":"Internal"}{})", std::nullopt, "trailing characters"},
    };
    // Rows with data ahead of type matter because the payload cannot be judged until the tag is
    // known: {"data":"x","type":"Internal"} must still end in the unit check and name the string.
    testing::expect_reading_table(cases);
}

TEST(ApiError, BodiesThatAreNotJsonNeverYieldAnError) {
    for (const char* body : {"", "<html>Bad Gateway</html>", "Internal Server Error", "{\"type\":"}) {
        EXPECT_FALSE(from_json_text<ApiError>(body)) << body;
    }
}

// kind() casts the variant index, so Kind and the variant must list their alternatives in the same
// order; moving one in a single list breaks a row here. The {} in the conflict message has to come
// out untouched, which it would not if the message were used as a format string.
TEST(ApiError, DisplayTexts) {
    struct Case {
        ApiError error;
        ApiError::Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {NotFound{"backup job"}, ApiError::Kind::NotFound, "The requested backup job was not found."},
        {Unauthorized{}, ApiError::Kind::Unauthorized, "Your session has expired. Please sign in again."},
        {Forbidden{}, ApiError::Kind::Forbidden, "You don't have permission to perform this action."},
        {Validation{"Password too short"}, ApiError::Kind::Validation, "Password too short"},
        {Conflict{"Email already registered: {}"}, ApiError::Kind::Conflict, "Email already registered: {}"},
        {Internal{}, ApiError::Kind::Internal, "Something went wrong. Please try again."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.to_string(), c.text);
    }
    // Data before type reads and displays like the usual order.
    auto swapped =
        from_json_text<ApiError>(R"({"data":{"message":"Configuration exists"},"type":"Conflict"})");
    // Stops the test here on a failed read, before the next line dereferences the result.
    ASSERT_TRUE(swapped);
    EXPECT_EQ(swapped->to_string(), "Configuration exists");
}

}  // namespace
}  // namespace api_types::error
