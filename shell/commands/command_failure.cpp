/*
 * Maps each alternative of a command body's failure to the one shell conversion that fits it.
 */
#include "shell/commands/command_failure.hpp"

namespace shell::commands {

namespace {

// Codes match exactly, case included; anything else, such as "conflict" or an empty text, becomes
// Internal.
error::CommandError::Kind kind_of(std::string_view code) {
    using Kind = error::CommandError::Kind;
    if (code == "not_found") return Kind::NotFound;
    if (code == "unauthorized") return Kind::Unauthorized;
    if (code == "validation") return Kind::Validation;
    return Kind::Internal;
}

}  // namespace

error::CommandError to_command_error(CommandFailure failure) {
    return std::visit(
        [](auto&& f) -> error::CommandError {
            using F = std::decay_t<decltype(f)>;
            // The final branch takes `AppError`, the one alternative left. An alternative added to
            // the variant also lands there, and compiles if `CommandError::from` accepts it.
            if constexpr (std::is_same_v<F, TextFailure>)
                return error::CommandError::from(std::move(f.message));
            else if constexpr (std::is_same_v<F, DirectFailure>)
                return error::CommandError::of(kind_of(f.kind), std::move(f.message));
            else if constexpr (std::is_same_v<F, JsonFailure>)
                return error::CommandError::from(foundation::json::Error{std::move(f.text)});
            else
                return error::CommandError::from(std::move(f));
        },
        std::move(failure));
}

}  // namespace shell::commands
