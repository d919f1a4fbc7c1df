#pragma once

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <variant>

#include "foundation/uuid/uuid.hpp"

namespace quillmere_core {

// The cause behind an error, kept for diagnostics only; never part of the display text.
struct ErrorSource {
    std::string kind;  // what failed underneath, e.g. "io", "json", "argon2", "random"
    std::string text;
    std::error_code code{};  // set for operating-system errors

    bool operator==(const ErrorSource&) const = default;
};

class AppError {
public:
    enum class Kind { NotFound, PermissionDenied, Network, Validation, Internal, AuthTokenExpired };

    static AppError not_found(std::string message, std::optional<ErrorSource> source = std::nullopt);
    static AppError permission_denied(std::string message, std::optional<ErrorSource> source = std::nullopt);
    static AppError network(std::string message, std::optional<ErrorSource> source = std::nullopt);
    static AppError validation(std::string message, std::optional<ErrorSource> source = std::nullopt);
    static AppError internal(std::string message, std::optional<ErrorSource> source = std::nullopt);
    static AppError auth_token_expired(foundation::Uuid storage_id);

    // The fixed conversions from the errors of the layers beneath.
    static AppError from_io(const std::error_code& code);  // message: the error's own text
    static AppError from_io(const std::error_code& code, const std::string& what);
    static AppError from_json(const std::string& json_error_text);
    static AppError from_argon2(const std::string& argon2_error_text);
    static AppError from_salt(const std::string& salt_error_text);
    static AppError from_random(const std::string& random_error_text);

    Kind kind() const { return kind_; }
    // Empty for AuthTokenExpired.
    const std::string& message() const { return message_; }
    const std::optional<ErrorSource>& source() const { return source_; }
    // Set only for AuthTokenExpired.
    const std::optional<foundation::Uuid>& storage_id() const { return storage_id_; }

    std::string to_string() const;  // the display text
    std::string debug() const;      // variant name and fields, for diagnostics

    bool operator==(const AppError&) const = default;

private:
    AppError(Kind kind, std::string message, std::optional<ErrorSource> source)
        : kind_(kind), message_(std::move(message)), source_(std::move(source)) {}

    Kind kind_;
    std::string message_;
    std::optional<ErrorSource> source_;
    std::optional<foundation::Uuid> storage_id_;
};

std::ostream& operator<<(std::ostream& out, const AppError& error);

template <typename T>
using Result = std::expected<T, AppError>;

// Shorthand for returning an error from a function of Result<T>.
inline std::unexpected<AppError> fail(AppError error) { return std::unexpected<AppError>(std::move(error)); }

}  // namespace quillmere_core
