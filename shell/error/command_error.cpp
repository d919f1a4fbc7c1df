/*
 * Maps the failures commands run into onto one error with four kinds and a message. The `from`
 * overloads log the cause first, then choose the kind and the text the page may see; several
 * causes share a kind, so detail survives only in the message or the log. The error leaves as JSON
 * through `to_json`, which takes the kind's name from `code`.
 */
#include "shell/error/command_error.hpp"

#include <array>

#include "foundation/json/codec.hpp"
#include "foundation/log/log.hpp"

namespace shell::error {
namespace {

namespace log = foundation::log;
using quillmere_core::AppError;
using quillmere_core::ports::api::ApiClientError;

// States a command meets before the user has unlocked or set up; refusing to run there is no failure.
constexpr std::array<std::string_view, 3> kExpectedStates = {
    "Encryption not unlocked", "Derived keys not available", "Device not registered"};

// Matches a phrase anywhere in the text, case included: "backup: Device not registered" counts,
// "device not registered" does not. Rewording such a message where it is raised moves it to the
// error level.
bool is_expected_state(std::string_view text) {
    for (const auto phrase : kExpectedStates)
        if (text.find(phrase) != std::string_view::npos) return true;
    return false;
}

}  // namespace

// The explicit `std::string` selects the overload below; passing the view on would call this
// function again.
CommandError CommandError::from(std::string_view text) {
    return from(std::string(text));
}

CommandError CommandError::from(std::string text) {
    // Only the log level depends on this test; the kind is internal either way.
    if (is_expected_state(text)) {
        log::debug(kTarget, "Command skipped (expected state)", {{"message", text}});
    } else {
        log::error(kTarget, "Command failed", {{"message", text}});
    }
    return CommandError(Kind::Internal, std::move(text));
}

CommandError CommandError::from(AppError error) {
    log::error(kTarget, "Command failed", {{"error", error.debug()}});
    switch (error.kind()) {
        case AppError::Kind::NotFound:
            return CommandError(Kind::NotFound, error.message());
        case AppError::Kind::PermissionDenied:
            return CommandError(Kind::Unauthorized, error.message());
        case AppError::Kind::Validation:
            return CommandError(Kind::Validation, error.message());
        // Network failures share the internal code, so the page can tell them apart by message
        // alone.
        case AppError::Kind::Network:
        case AppError::Kind::Internal:
            return CommandError(Kind::Internal, error.message());
        case AppError::Kind::AuthTokenExpired:
            // The display text is exactly this message; it has no prefix to strip.
            return CommandError(Kind::Unauthorized, error.to_string());
    }
    // The switch has no default, which lets the compiler warn about a new kind without a case;
    // this line covers a value outside the enumerators.
    return CommandError(Kind::Internal, error.message());
}

CommandError CommandError::from(ApiClientError error) {
    namespace api = api_types::error;
    log::error(kTarget, "API client error", {{"error", error.debug()}});
    // Must come before the `std::get` below, which throws when the variant holds another
    // alternative.
    if (error.kind() != ApiClientError::Kind::Api) return CommandError(Kind::Internal, error.to_string());
    const api::ApiError& service = std::get<quillmere_core::ports::api::Api>(error).error;
    switch (service.kind()) {
        case api::ApiError::Kind::NotFound:
            return CommandError(Kind::NotFound, service.to_string());
        case api::ApiError::Kind::Unauthorized:
        case api::ApiError::Kind::Forbidden:
            return CommandError(Kind::Unauthorized, service.to_string());
        case api::ApiError::Kind::Validation:
            return CommandError(Kind::Validation, service.to_string());
        // A conflict reaches the page as "internal"; only its text says what it was.
        case api::ApiError::Kind::Conflict:
        case api::ApiError::Kind::Internal:
            return CommandError(Kind::Internal, service.to_string());
    }
    return CommandError(Kind::Internal, service.to_string());
}

// The caller must pass a real failure, since a zero code would also become an error here. On Linux
// a missing file gives "File operation failed: No such file or directory".
CommandError CommandError::from(std::error_code io_error) {
    const std::string text = io_error.message();
    log::error(kTarget, "IO operation failed", {{"error", text}});
    return CommandError(Kind::Internal, "File operation failed: " + text);
}

namespace {

// Built with `of` because `from` would log a second event. The page gets the fixed sentence, and
// the parser's text stays in the log.
CommandError json_failure(std::string_view text) {
    log::error(kTarget, "Serialization failed", {{"error", text}});
    return CommandError::of(CommandError::Kind::Internal, "Failed to process data. Please try again.");
}

}  // namespace

CommandError CommandError::from(const foundation::json::Error& json_error) {
    return json_failure(json_error.message);
}

CommandError CommandError::from(const nlohmann::json::exception& json_error) {
    return json_failure(json_error.what());
}

std::string_view CommandError::code() const {
    switch (kind_) {
        case Kind::NotFound:
            return "not_found";
        case Kind::Unauthorized:
            return "unauthorized";
        case Kind::Validation:
            return "validation";
        case Kind::Internal:
            return "internal";
    }
    return "internal";
}

// Moves the message out, so the error is spent afterwards; `code` reads only the kind.
nlohmann::ordered_json CommandError::to_json() && {
    auto out = nlohmann::ordered_json::object();
    out["code"] = std::string(code());
    out["message"] = std::move(message_);
    return out;
}

// Inside the function `*this` is an lvalue, so the move is needed to reach the `&&` form of
// `to_json`. A result looks like {"code":"not_found","message":"No such job"}.
std::string CommandError::to_json_text() && {
    return foundation::json::dump(std::move(*this).to_json());
}

std::ostream& operator<<(std::ostream& out, const CommandError& error) {
    return out << error.message();
}

}  // namespace shell::error
