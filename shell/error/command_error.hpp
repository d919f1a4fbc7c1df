#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/domain/error.hpp"
#include "core/ports/api/api_client_error.hpp"
#include "foundation/json/node.hpp"

// The one error every command answers with. Each conversion writes exactly one log event (target
// shell::error) and keeps nothing of its cause but the message.
namespace shell::error {

inline constexpr std::string_view kTarget = "shell::error";

class CommandError {
  public:
    enum class Kind { NotFound, Unauthorized, Validation, Internal };

    // Conversions; each logs its one event.
    static CommandError from(std::string_view text);
    static CommandError from(const char* text) { return from(std::string_view(text)); }
    static CommandError from(std::string text);
    static CommandError from(quillmere_core::AppError error);
    static CommandError from(quillmere_core::ports::api::ApiClientError error);
    // A file-system or socket error.
    static CommandError from(std::error_code io_error);
    // Errors of the JSON reader or writer: only the log sees their text.
    static CommandError from(const foundation::json::Error& json_error);
    static CommandError from(const nlohmann::json::exception& json_error);

    // Builders that log nothing, for tests and for errors made where nothing failed underneath.
    static CommandError of(Kind kind, std::string message) { return CommandError(kind, std::move(message)); }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // "not_found", "unauthorized", "validation" or "internal".
    std::string_view code() const;

    // The display form: the message alone.
    const std::string& to_string() const { return message_; }
    // {"code": ..., "message": ...}, in that order.
    nlohmann::ordered_json to_json() &&;
    // The same object as compact text.
    std::string to_json_text() &&;

    bool operator==(const CommandError&) const = default;

  private:
    CommandError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

// The display form.
std::ostream& operator<<(std::ostream& out, const CommandError& error);

template <class T>
using CommandResult = std::expected<T, CommandError>;

}  // namespace shell::error
