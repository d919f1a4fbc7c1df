/*
 * Checks how each sort of failure becomes a CommandError, and which log event the conversion
 * writes on the way. Most tests convert an error while a capturing sink is installed, compare the
 * kind and message the user would get, then read back the one event and compare its level, text
 * and single field. The capture keeps everything until it is cleared, so tests that convert
 * several errors clear it between conversions. The last test needs no log: it builds errors
 * directly and checks their display and JSON forms.
 */
#include "shell/error/command_error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/log/log.hpp"

namespace shell::error {
namespace {

namespace log = foundation::log;
namespace api = api_types::error;
using quillmere_core::AppError;
using quillmere_core::ports::api::ApiClientError;
using Kind = CommandError::Kind;

// The one event a conversion wrote.
struct Logged {
    log::Level level;
    std::string message;
    std::string field_name;
    std::string field_value;
};

class CommandErrorTest : public ::testing::Test {
  protected:
    // Installed before the test body runs, so that the first conversion of each test is already
    // recorded.
    void SetUp() override { capture = log::install_capture(); }

    // Runs one conversion and checks it wrote exactly one event, under shell::error.
    Logged only_event() const {
        // Counts everything recorded since the last clear, so two conversions without a clear
        // between them fail here. The checks are EXPECT because a function that returns a value
        // cannot use ASSERT; the early returns keep front() from being called on an empty list.
        const auto records = capture->records();
        EXPECT_EQ(records.size(), 1u);
        if (records.empty()) return {};
        const auto& r = records.front();
        EXPECT_EQ(r.target, "shell::error");
        EXPECT_EQ(r.fields.size(), 1u);
        // Without a field the level and message still go back, so the caller's own comparisons of
        // them remain meaningful.
        if (r.fields.empty()) return {r.level, r.message, {}, {}};
        return {r.level, r.message, r.fields.front().name, r.fields.front().value};
    }

    std::shared_ptr<log::CaptureSink> capture;
};

// A plain text becomes an Internal error with the text unchanged; its content only decides how it
// is logged. The rows pin the match: a known phrase counts anywhere in the text, but with its
// exact case and spacing, so a leading blank still matches while a doubled blank inside the phrase
// does not. The empty text is an ordinary failure.
TEST_F(CommandErrorTest, TextsAreInternalAndExpectedStatesAreLoggedAtDebug) {
    const struct {
        std::string text;
        bool expected_state;
    } cases[] = {
        {"Encryption not unlocked. Please enter your encryption password first.", true},
        {"Derived keys not available for scheduler.", true},
        {"Scheduler refused: Device not registered for scheduler.", true},  // after other words
        {"device not registered", false},                                   // case matters
        {" Encryption not unlocked", true},
        {"Encryption not  unlocked", false},
        {"Dialog cancelled", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Must come before the conversion: from the second row on, only_event() would otherwise
        // find the earlier rows' events too.
        capture->clear();
        const CommandError e = CommandError::from(c.text);
        EXPECT_EQ(e.kind(), Kind::Internal);
        EXPECT_EQ(e.message(), c.text);
        const Logged event = only_event();
        if (c.expected_state) {
            EXPECT_EQ(event.level, log::Level::Debug);
            EXPECT_EQ(event.message, "Command skipped (expected state)");
        } else {
            EXPECT_EQ(event.level, log::Level::Error);
            EXPECT_EQ(event.message, "Command failed");
        }
        EXPECT_EQ(event.field_name, "message");
        EXPECT_EQ(event.field_value, c.text);
    }
    // A borrowed text and a literal behave like an owned one.
    capture->clear();
    EXPECT_EQ(CommandError::from(std::string_view("Dialog cancelled")),
              CommandError::of(Kind::Internal, "Dialog cancelled"));
    EXPECT_EQ(CommandError::from("Device not registered. Please complete setup first.").kind(),
              Kind::Internal);
    // Two conversions ran since the clear, one ordinary failure and one expected state, so each
    // message is found once. The count of failures also shows that CommandError::of, used for the
    // comparison above, writes no such event itself.
    EXPECT_EQ(capture->with_message("Command skipped (expected state)").size(), 1u);
    EXPECT_EQ(capture->with_message("Command failed").size(), 1u);
}

// Unlike plain texts, core errors are logged at error level whatever they say, and under the field
// "error" in their debug form instead of "message". Network and internal errors share the kind
// Internal, and both a refused permission and an expired token become Unauthorized.
TEST_F(CommandErrorTest, CoreErrorsKeepTheirOwnMessageAndAreAlwaysFailures) {
    // Given in upper case, while the expected message below has it in lower case, so the row also
    // pins how the id is printed.
    const auto storage = *foundation::Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    const struct {
        AppError error;
        Kind kind;
        std::string code;
        std::string message;
    } cases[] = {
        {AppError::not_found("Backup config"), Kind::NotFound, "not_found", "Backup config"},
        {AppError::permission_denied("nope"), Kind::Unauthorized, "unauthorized", "nope"},
        {AppError::network("connection refused"), Kind::Internal, "internal", "connection refused"},
        {AppError::validation("bad name"), Kind::Validation, "validation", "bad name"},
        {AppError::internal("boom"), Kind::Internal, "internal", "boom"},
        // An expected-state phrase inside a core error is still a failure.
        {AppError::internal("Encryption not unlocked"), Kind::Internal, "internal",
         "Encryption not unlocked"},
        {AppError::auth_token_expired(storage), Kind::Unauthorized, "unauthorized",
         "Auth token expired for storage 6f9619ff-8b86-d011-b42d-00c04fc964ff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        capture->clear();
        // Converts from a const element of the table, so c.error is still whole when its debug
        // form is compared below.
        CommandError e = CommandError::from(c.error);
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.code(), c.code);
        const Logged event = only_event();
        EXPECT_EQ(event.level, log::Level::Error);
        EXPECT_EQ(event.message, "Command failed");
        EXPECT_EQ(event.field_name, "error");
        EXPECT_EQ(event.field_value, c.error.debug());
    }
    // "Auth token expired for storage " has 31 characters and the printed id 36, which makes 67.
    EXPECT_EQ(CommandError::from(AppError::auth_token_expired(storage)).message().size(), 67u);
}

// The kinds are coarser than the service's errors: Unauthorized and Forbidden share one kind but
// keep different texts, and a conflict becomes Internal yet still shows its own message. The event
// text differs from that of core errors, so the two sources can be told apart in the log.
TEST_F(CommandErrorTest, ServiceClientErrorsUseTheirDisplayTexts) {
    foundation::http::TransportError transport;
    transport.kind = foundation::http::TransportError::Kind::Connect;
    // This detail must not reach the user: the transport row expects the plain "transport error"
    // as the message.
    transport.text = "Couldn't connect to server";
    const struct {
        ApiClientError error;
        Kind kind;
        std::string message;
    } cases[] = {
        {ApiClientError::api(api::NotFound{"backup job"}), Kind::NotFound,
         "The requested backup job was not found."},
        {ApiClientError::api(api::Unauthorized{}), Kind::Unauthorized,
         "Your session has expired. Please sign in again."},
        {ApiClientError::api(api::Forbidden{}), Kind::Unauthorized,
         "You don't have permission to perform this action."},
        {ApiClientError::api(api::Validation{"page_size too large"}), Kind::Validation,
         "page_size too large"},
        {ApiClientError::api(api::Conflict{"already accepted"}), Kind::Internal, "already accepted"},
        {ApiClientError::api(api::Internal{}), Kind::Internal, "Something went wrong. Please try again."},
        {ApiClientError::transport(transport), Kind::Internal, "transport error"},
        {ApiClientError::invalid_url("Not authenticated"), Kind::Internal, "Invalid Url Not authenticated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        capture->clear();
        const CommandError e = CommandError::from(c.error);
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.message(), c.message);
        const Logged event = only_event();
        EXPECT_EQ(event.level, log::Level::Error);
        EXPECT_EQ(event.message, "API client error");
        EXPECT_EQ(event.field_name, "error");
        EXPECT_EQ(event.field_value, c.error.debug());
    }
}

TEST_F(CommandErrorTest, IoAndJsonErrors) {
    const auto io = CommandError::from(std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(io.kind(), Kind::Internal);
    // The user's message puts a prefix before the system's text, while the log field further down
    // holds the system's text alone.
    EXPECT_EQ(io.message(), "File operation failed: Permission denied");
    auto event = only_event();
    EXPECT_EQ(event.level, log::Level::Error);
    EXPECT_EQ(event.message, "IO operation failed");
    EXPECT_EQ(event.field_name, "error");
    EXPECT_EQ(event.field_value, "Permission denied");

    // Whatever the JSON error said, the user sees one fixed text; its own text reaches only the log.
    capture->clear();
    const auto ours = CommandError::from(foundation::json::Error{"missing field `nonce`"});
    EXPECT_EQ(ours, CommandError::of(Kind::Internal, "Failed to process data. Please try again."));
    event = only_event();
    EXPECT_EQ(event.message, "Serialization failed");
    EXPECT_EQ(event.field_value, "missing field `nonce`");

    capture->clear();
    // Declared outside the try block because the error is made in the handler and checked after
    // it.
    std::optional<CommandError> theirs;
    try {
        // An object that is opened and not closed makes the parser throw, so the next line runs
        // only if it wrongly accepts the text.
        const auto parsed = nlohmann::json::parse("{");
        ADD_FAILURE() << parsed.dump();
    } catch (const nlohmann::json::exception& e) {
        theirs = CommandError::from(e);
    }
    // Stops the test here if nothing was caught; the lines below dereference the optional.
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->message(), "Failed to process data. Please try again.");
    event = only_event();
    EXPECT_EQ(event.level, log::Level::Error);
    EXPECT_EQ(event.message, "Serialization failed");
    // Only part of the text is compared, because the library puts its own error id and the
    // position around these words.
    EXPECT_THAT(event.field_value, ::testing::HasSubstr("parse error"));
}

TEST_F(CommandErrorTest, TheErrorIsTheSameWhenNothingIsRecorded) {
    // Takes the place of the capture that SetUp installed. The checks below look only at the
    // returned errors, which must not depend on whether the log keeps anything.
    log::install(log::Config{log::Filter(log::Level::Error)}, {});
    EXPECT_EQ(CommandError::from("Device not registered"),
              CommandError::of(Kind::Internal, "Device not registered"));
    EXPECT_EQ(CommandError::from(AppError::validation("x")), CommandError::of(Kind::Validation, "x"));
}

TEST(CommandErrorForms, DisplayIsTheMessageAndJsonHasCodeThenMessage) {
    const struct {
        CommandError error;
        std::string json;
    } cases[] = {
        {CommandError::of(Kind::NotFound, ""), R"({"code":"not_found","message":""})"},
        {CommandError::of(Kind::Unauthorized, "Your session has expired. Please sign in again."),
         R"({"code":"unauthorized","message":"Your session has expired. Please sign in again."})"},
        {CommandError::of(Kind::Validation, "line\nbreak \"quoted\" é"),
         "{\"code\":\"validation\",\"message\":\"line\\nbreak \\\"quoted\\\" é\"}"},
        {CommandError::of(Kind::Internal, "boom"), R"({"code":"internal","message":"boom"})"},
    };
    for (const auto& c : cases) {
        // A copy, because the table is const and the last check of the row moves the error into
        // to_json_text().
        CommandError copy = c.error;
        EXPECT_EQ(copy.to_string(), c.error.message());
        std::ostringstream shown;
        shown << copy;
        EXPECT_EQ(shown.str(), c.error.message());
        // Converts a temporary, which leaves `copy` untouched for the check at the end of the row.
        const auto value = CommandError(c.error).to_json();
        ASSERT_TRUE(value.is_object());
        // An ASSERT, since std::next below would step past the end of an object with fewer than
        // two members.
        ASSERT_EQ(value.size(), 2u);
        EXPECT_EQ(value.begin().key(), "code");
        EXPECT_EQ(std::next(value.begin()).key(), "message");
        EXPECT_EQ(std::move(copy).to_json_text(), c.json);
    }
}

}  // namespace
}  // namespace shell::error
