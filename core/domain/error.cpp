/*
 * Builds the application's errors and turns them into text. The named constructors go through one
 * private constructor that stores the kind; the from_* conversions all end in `internal` and
 * differ in whether the lower layer's text goes into the message, the source or both. For the
 * kinds with a message, `to_string` leaves the source out, while `debug` prints it too.
 */
#include "core/domain/error.hpp"

#include <fmt/format.h>

namespace quillmere_core {

AppError AppError::not_found(std::string message, std::optional<ErrorSource> source) {
    return AppError(Kind::NotFound, std::move(message), std::move(source));
}
AppError AppError::permission_denied(std::string message, std::optional<ErrorSource> source) {
    return AppError(Kind::PermissionDenied, std::move(message), std::move(source));
}
AppError AppError::network(std::string message, std::optional<ErrorSource> source) {
    return AppError(Kind::Network, std::move(message), std::move(source));
}
AppError AppError::validation(std::string message, std::optional<ErrorSource> source) {
    return AppError(Kind::Validation, std::move(message), std::move(source));
}
AppError AppError::internal(std::string message, std::optional<ErrorSource> source) {
    return AppError(Kind::Internal, std::move(message), std::move(source));
}
// The shared constructor takes no storage id, so it is set afterwards. It must be set: `to_string`
// and `debug` dereference it for this kind without a check.
AppError AppError::auth_token_expired(foundation::Uuid storage_id) {
    AppError error(Kind::AuthTokenExpired, {}, std::nullopt);
    error.storage_id_ = storage_id;
    return error;
}

AppError AppError::from_io(const std::error_code& code) { return from_io(code, code.message()); }

// The text is stored twice, for display and as the source; the code stays beside it so that a
// caller can compare it instead of the wording.
AppError AppError::from_io(const std::error_code& code, const std::string& what) {
    return internal(what, ErrorSource{"io", what, code});
}
AppError AppError::from_json(const std::string& json_error_text) {
    return internal(fmt::format("JSON serialization error: {}", json_error_text),
                    ErrorSource{"json", json_error_text});
}
// The cause goes only into the source, so the display text is the same for each Argon2 failure.
AppError AppError::from_argon2(const std::string& argon2_error_text) {
    return internal("Key derivation failed", ErrorSource{"argon2", argon2_error_text});
}
AppError AppError::from_salt(const std::string& salt_error_text) {
    return internal(fmt::format("Password hash error: {}", salt_error_text));
}
AppError AppError::from_random(const std::string& random_error_text) {
    return internal("Random number generation failed", ErrorSource{"random", random_error_text});
}

namespace {
const char* kind_name(AppError::Kind kind) {
    switch (kind) {
        case AppError::Kind::NotFound: return "NotFound";
        case AppError::Kind::PermissionDenied: return "PermissionDenied";
        case AppError::Kind::Network: return "Network";
        case AppError::Kind::Validation: return "Validation";
        case AppError::Kind::Internal: return "Internal";
        case AppError::Kind::AuthTokenExpired: return "AuthTokenExpired";
    }
    // Reached only by a value outside the enumerators; without a default case the compiler can
    // warn when a new kind is not handled.
    return "?";
}
}  // namespace

std::string AppError::to_string() const {
    switch (kind_) {
        case Kind::NotFound: return "Not found: " + message_;
        case Kind::PermissionDenied: return "Permission denied: " + message_;
        case Kind::Network: return "Network error: " + message_;
        case Kind::Validation: return "Validation error: " + message_;
        case Kind::Internal: return "Internal error: " + message_;
        case Kind::AuthTokenExpired: return "Auth token expired for storage " + storage_id_->to_string();
    }
    return message_;
}

std::string AppError::debug() const {
    if (kind_ == Kind::AuthTokenExpired) {
        // Doubled braces are fmt's escape for a literal one.
        return fmt::format("AuthTokenExpired {{ storage_id: {} }}", storage_id_->to_string());
    }
    std::string source = "None";
    // `{:?}` quotes and escapes the text, so from_random("no entropy") gives Some(random: "no
    // entropy").
    if (source_) source = fmt::format("Some({}: {:?})", source_->kind, source_->text);
    return fmt::format("{} {{ message: {:?}, source: {} }}", kind_name(kind_), message_, source);
}

std::ostream& operator<<(std::ostream& out, const AppError& error) { return out << error.to_string(); }

}  // namespace quillmere_core
