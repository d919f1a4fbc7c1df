/*
 * Pins down two sets of texts: what a client error says of itself, and what it becomes after
 * conversion. The second test walks a table with at least one row for each mapping and compares
 * kind, message, display text and the presence of a source. A changed wording or mapping therefore
 * fails here first.
 */
#include "core/domain/api_client_error_conversion.hpp"

#include <gtest/gtest.h>

namespace quillmere_core {
namespace {

using api_types::error::ApiError;
using ports::api::ApiClientError;

// A failed connection with fixed text, so the expected strings can be written out in full.
foundation::http::TransportError refused() {
    foundation::http::TransportError error;
    error.kind = foundation::http::TransportError::Kind::Connect;
    error.text = "Couldn't connect to server";
    return error;
}

// The client error's own text for a transport failure is a bare "transport error" that hides the
// cause. The conversion does not use it and takes the text of the inner error, as the last row of
// the table below shows.
TEST(ApiClientError, DisplayTexts) {
    EXPECT_EQ(ApiClientError::transport(refused()).to_string(), "transport error");
    EXPECT_EQ(ApiClientError::undecodable_body("missing field `refresh_token`").to_string(),
              "transport error");
    EXPECT_EQ(ApiClientError::invalid_url("Not authenticated").to_string(), "Invalid Url Not authenticated");
    EXPECT_EQ(ApiClientError::api(api_types::error::NotFound{"user"}).to_string(),
              "The requested user was not found.");
    EXPECT_EQ(ApiClientError::api(api_types::error::Unauthorized{}).to_string(),
              "Your session has expired. Please sign in again.");
}

TEST(ApiClientErrorConversion, FixedMappingIntoAppError) {
    struct Case {
        ApiClientError from;
        AppError::Kind kind;
        std::string message;
        std::string display;
    };
    // The row with line breaks shows the folding: the break and the indent after it become one
    // space, and the break at the end disappears.
    const std::vector<Case> cases = {
        {ApiClientError::api(api_types::error::NotFound{"backup job"}), AppError::Kind::NotFound,
         "The requested backup job was not found.", "Not found: The requested backup job was not found."},
        {ApiClientError::api(api_types::error::Unauthorized{}), AppError::Kind::PermissionDenied,
         "Your session has expired. Please sign in again.",
         "Permission denied: Your session has expired. Please sign in again."},
        {ApiClientError::api(api_types::error::Forbidden{}), AppError::Kind::PermissionDenied,
         "You don't have permission to perform this action.",
         "Permission denied: You don't have permission to perform this action."},
        {ApiClientError::api(api_types::error::Validation{"Name too long"}), AppError::Kind::Validation,
         "Name too long", "Validation error: Name too long"},
        {ApiClientError::api(api_types::error::Conflict{"Already exists"}), AppError::Kind::Internal,
         "Already exists", "Internal error: Already exists"},
        // the service's words on one line
        {ApiClientError::api(api_types::error::Validation{"Name too long\r\n  at most 64 characters\n"}),
         AppError::Kind::Validation, "Name too long at most 64 characters",
         "Validation error: Name too long at most 64 characters"},
        {ApiClientError::api(api_types::error::Internal{}), AppError::Kind::Internal,
         "Something went wrong. Please try again.",
         "Internal error: Something went wrong. Please try again."},
        {ApiClientError::invalid_url("Not authenticated"), AppError::Kind::Internal,
         "Invalid URL: Not authenticated", "Internal error: Invalid URL: Not authenticated"},
        {ApiClientError::transport(refused()), AppError::Kind::Network,
         "connect error: Couldn't connect to server",
         "Network error: connect error: Couldn't connect to server"},
    };
    for (const auto& c : cases) {
        // The display text names the failing row in the test output.
        SCOPED_TRACE(c.display);
        // The row is const, so the by-value parameter receives a copy and c.from can still be
        // asked for its kind below.
        const AppError e = from_api_client_error(c.from);
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.to_string(), c.display);
        // Only a transport failure keeps its cause.
        EXPECT_EQ(e.source().has_value(), c.from.kind() == ApiClientError::Kind::Transport);
    }
    EXPECT_EQ(from_api_client_error(ApiClientError::transport(refused())).source()->text,
              "connect error: Couldn't connect to server");
}

}  // namespace
}  // namespace quillmere_core
