/*
 * Checks how failed cloud storage calls become error values, readable text and log records, for
 * Google Drive and Microsoft OneDrive. It starts with readable_failure_text, which builds the
 * message, then follows an error along its path: made from a status, a response or a transport
 * failure, given a kind, and turned into an AppError. The logging case captures the log and
 * compares its records with the calls made. The last case covers the helpers for the token form
 * and the bearer header.
 */
#include "core/adapters/storage/cloud_drive/backend_error.hpp"

#include <gtest/gtest.h>

#include "foundation/log/log.hpp"

namespace quillmere_core::adapters::storage::cloud_drive {
namespace {

// The body is trimmed and inner whitespace, line breaks included, shrinks to one space. With
// nothing left, or with markup in the body, the sentence ends in a full stop and has no detail.
// 240 characters pass whole; from the 241st on, the rest becomes three dots.
TEST(ReadableFailureText, BuildsTheDetailFromThePlainBody) {
    const std::string a240(240, 'a');
    struct Case {
        int status;
        std::string body;
        std::string text;
    };
    // For 429, 503 and 599 the body is ignored. 499 and 600 lie just outside the 5xx range, so
    // they go back to the general sentence with the body quoted, and a placeholder fills in for
    // the missing status phrase.
    const std::vector<Case> cases = {
        {403, "  quota exceeded \n", "Google Drive file create failed (403 Forbidden): quota exceeded"},
        {403, "", "Google Drive file create failed (403 Forbidden)."},
        // A body of several lines gives one line.
        {403, "quota \r\n  exceeded\n\nfor user",
         "Google Drive file create failed (403 Forbidden): quota exceeded for user"},
        {403, " \t\r\n\u00A0\u3000", "Google Drive file create failed (403 Forbidden)."},
        {403, "  <p>nope</p>", "Google Drive file create failed (403 Forbidden)."},
        {403, "Error: <HTML><body>x</body>", "Google Drive file create failed (403 Forbidden)."},
        {403, a240, "Google Drive file create failed (403 Forbidden): " + a240},
        {403, a240 + "b", "Google Drive file create failed (403 Forbidden): " + a240 + "..."},
        {429, "whatever", "Google Drive is rate limiting requests. Try again in a few minutes."},
        {503, "<html>", "Google Drive is temporarily unavailable. Try again in a few minutes."},
        {599, "", "Google Drive is temporarily unavailable. Try again in a few minutes."},
        {600, "odd", "Google Drive file create failed (600 <unknown status code>): odd"},
        {499, "odd", "Google Drive file create failed (499 <unknown status code>): odd"},
        {307, "", "Google Drive file create failed (307 Temporary Redirect)."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readable_failure_text("Google Drive", c.status, c.body, "file create"), c.text) << c.status;
    }
}

TEST(ReadableFailureText, CountsCharactersNotBytes) {
    std::string body;
    // 241 characters of two bytes make 482 bytes. The cut comes after 240 characters, at byte 480;
    // a limit counted in bytes would have kept only 120 of them.
    for (int i = 0; i < 241; ++i) body += "\u00E9";  // two bytes each
    const std::string kept = body.substr(0, 480);
    EXPECT_EQ(readable_failure_text("Microsoft OneDrive", 400, body, "file upload"),
              "Microsoft OneDrive file upload failed (400 Bad Request): " + kept + "...");
    // Bytes that are not UTF-8 count as one replacement character each and are never split.
    EXPECT_EQ(readable_failure_text("Google Drive", 400, "\xFF", "file list"),
              "Google Drive file list failed (400 Bad Request): \uFFFD");
}

TEST(GDriveBackendError, ConvertsIntoAppErrors) {
    const auto other = GDriveBackendError::from_status(403, " quota exceeded ", "file create");
    EXPECT_EQ(other.kind(), FailureKind::Other);
    // The source is compared too, so the conversion has to carry it into the AppError.
    EXPECT_EQ(other.to_app_error(),
              AppError::internal("Google Drive error: Google Drive file create failed (403 "
                                 "Forbidden): quota exceeded",
                                 other.source()));
    struct Case {
        GDriveBackendError error;
        std::string text;
    };
    // The kind picks the prefix: rate limiting and an unavailable service count as network errors,
    // like a failed connection. The text of the source given to network_failure stays out of the
    // message.
    const std::vector<Case> cases = {
        {GDriveBackendError::network_failure({"http", "Couldn't connect"}),
         "Network error: temporary Google Drive network failure"},
        {GDriveBackendError::object_not_found(), "Not found: Google Drive object not found"},
        {GDriveBackendError::auth_expired(),
         "Permission denied: Google Drive authentication failed (token expired or revoked)"},
        {GDriveBackendError::from_status(429, "x", "file list"),
         "Network error: Google Drive is rate limiting requests. Try again in a few minutes."},
        {GDriveBackendError::from_status(503, "x", "file list"),
         "Network error: Google Drive is temporarily unavailable. Try again in a few minutes."},
        {GDriveBackendError::other(), "Internal error: unexpected Google Drive error"},
        {GDriveBackendError::other("key", "invalid chunk key (expected {user_id}/{hash}): abc"),
         "Internal error: Google Drive error: invalid chunk key (expected {user_id}/{hash}): abc"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.to_app_error().to_string(), c.text) << c.error.debug();
    EXPECT_EQ(OneDriveBackendError::auth_expired().to_app_error().to_string(),
              "Permission denied: Microsoft OneDrive authentication failed");
    EXPECT_EQ(OneDriveBackendError::other().to_app_error().to_string(),
              "Internal error: unexpected Microsoft OneDrive error");
}

TEST(BackendError, EveryClientFailureIsANetworkFailure) {
    foundation::http::TransportError refused;
    refused.kind = foundation::http::TransportError::Kind::Connect;
    refused.text = "Couldn't connect to server";
    // A status that arrived before the body broke off must not decide the kind: this 404 would
    // otherwise read as a missing object.
    foundation::http::TransportError body_failed;
    body_failed.status = 404;
    body_failed.text = "Failure when receiving data from the peer";
    for (const auto& error : {refused, body_failed}) {
        const auto google = GDriveBackendError::from_transport(error);
        EXPECT_EQ(google.kind(), FailureKind::NetworkFailure);
        EXPECT_EQ(google.to_app_error().message(), "temporary Google Drive network failure");
        // ASSERT ends the test here if there is no source, as the next line dereferences it.
        ASSERT_TRUE(google.to_app_error().source());
        EXPECT_EQ(google.to_app_error().source()->text, error.to_string());
        EXPECT_EQ(OneDriveBackendError::from_transport(error).kind(), FailureKind::NetworkFailure);
    }
}

TEST(BackendError, LogsEveryFailedAnswerButThoseItClassifiesByStatus) {
    // Installed before any error is made, so the check for an empty log further down covers the
    // 401 and 404 answers.
    auto capture = foundation::log::install_capture();
    foundation::http::Response response;
    response.status = 401;
    EXPECT_EQ(OneDriveBackendError::from_response(response, "file download").kind(),
              FailureKind::AuthExpired);
    response.status = 404;
    EXPECT_EQ(OneDriveBackendError::from_response(response, "file download").kind(),
              FailureKind::ObjectNotFound);
    EXPECT_TRUE(capture->records().empty());

    response.status = 400;
    // The padding shows that the log keeps the raw body, while the message for users is trimmed.
    const std::string body = "  bad request  ";
    response.body.assign(body.begin(), body.end());
    EXPECT_EQ(OneDriveBackendError::from_response(response, "file upload").kind(), FailureKind::Other);
    (void)GDriveBackendError::from_status(401, body, "token refresh");
    const auto onedrive = capture->with_message("Microsoft OneDrive request failed");
    ASSERT_EQ(onedrive.size(), 1u);
    EXPECT_EQ(onedrive[0].level, foundation::log::Level::Warn);
    EXPECT_EQ(onedrive[0].target, OneDriveTraits::log_target);
    EXPECT_EQ(onedrive[0].field("status"), "400");
    EXPECT_EQ(onedrive[0].field("context"), "file upload");
    EXPECT_EQ(onedrive[0].field("body"), body);
    // from_status leaves a record for 401 where from_response left none, so a caller that wants
    // 401 kept out of the log has to sort it out first.
    const auto google = capture->with_message("Google Drive request failed");
    ASSERT_EQ(google.size(), 1u);
    EXPECT_EQ(google[0].target, GoogleDriveTraits::log_target);
    EXPECT_EQ(google[0].field("status"), "401");
}

TEST(FormPost, EncodesTheFieldsInOrderAndMarksNothingButTheType) {
    // Form encoding turns the space into a plus sign and each slash into %2F, so 1//x becomes
    // 1%2F%2Fx.
    const auto request =
        form_post("https://oauth.example/token",
                  {{"client_id", "id 1"}, {"refresh_token", "1//x"}, {"grant_type", "refresh_token"}});
    EXPECT_EQ(request.method, foundation::http::Method::Post);
    EXPECT_EQ(request.headers.get("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(std::string(request.body.begin(), request.body.end()),
              "client_id=id+1&refresh_token=1%2F%2Fx&grant_type=refresh_token");
    foundation::http::Headers headers;
    set_bearer(headers, "ya29.secret");
    EXPECT_EQ(headers.get("Authorization"), "Bearer ya29.secret");
    // The header still yields its full value through get, but the debug text must leave the token
    // out.
    EXPECT_EQ(headers.debug().find("ya29"), std::string::npos);
}

}  // namespace
}  // namespace quillmere_core::adapters::storage::cloud_drive
