#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <variant>

#include "core/domain/error.hpp"
#include "shell/error/command_error.hpp"

// What a command body answers on failure, before the shell turns it into its command error. Each case
// says which of the shell's conversions applies, since that decides the kind and the log line.
namespace shell::commands {

// A plain text: kind "internal", logged by the text conversion.
struct TextFailure {
    std::string message;
    bool operator==(const TextFailure&) const = default;
};

// Built with its kind and message as they are; nothing is logged.
struct DirectFailure {
    std::string kind;
    std::string message;
    bool operator==(const DirectFailure&) const = default;
};

// A JSON reading failure: the interface sees only the fixed "Failed to process data" text.
struct JsonFailure {
    std::string text;  // for diagnosis only
    bool operator==(const JsonFailure&) const = default;
};

using CommandFailure = std::variant<TextFailure, DirectFailure, JsonFailure, quillmere_core::AppError>;

template <typename T>
using CommandOutcome = std::expected<T, CommandFailure>;

inline std::unexpected<CommandFailure> text_failure(std::string message) {
    return std::unexpected<CommandFailure>(TextFailure{std::move(message)});
}

// The shell's command error, by the conversion the failure names (which writes its one log line).
error::CommandError to_command_error(CommandFailure failure);

template <typename T>
error::CommandResult<T> to_command_result(CommandOutcome<T> outcome) {
    if (!outcome) return std::unexpected(to_command_error(std::move(outcome.error())));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*outcome);
}

}  // namespace shell::commands
