#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/dispatcher/arguments.hpp"
#include "shell/error/command_error.hpp"
#include "shell/models/answer.hpp"
#include "shell/state/app_state.hpp"

namespace shell {
class AppHandle;
}  // namespace shell

// The program's own commands: each one's name, its arguments in reading order, what the shell supplies
// to its body beside them, and its body. A command's body is set by registering one function with
// `CommandTable::set_body`; until then the command reads its arguments and answers that it is not
// built yet.
namespace shell::dispatcher {

// What the shell hands a body beside the JSON arguments: the shared state, the application handle,
// both or neither. Never read from the payload.
enum class Given { None, State, Handle, StateAndHandle };

std::string_view given_text(Given given);  // "none", "AppState", "handle", "AppState, handle"

template <Given G, class... A>
struct Command {
    std::string_view name;
    std::string_view result;  // what the body answers, as the table names it
    std::tuple<Arg<A>...> args;
};

template <Given G, class... A>
constexpr Command<G, A...> command(std::string_view name, std::string_view result, Arg<A>... args) {
    return {name, result, {args...}};
}

// What the dispatcher supplies to a body; the state is missing only before the setup step has run.
struct Injected {
    state::AppState* state = nullptr;
    AppHandle* handle = nullptr;
};

struct CommandInfo {
    std::string_view name;
    std::vector<ArgInfo> args;
    Given given = Given::None;
    std::string_view result;
    bool has_body = false;  // set_body has given it one; without, it answers that it is not built yet
};

namespace detail {

// Each argument of the command in turn; the first failure is the answer, so no later argument is read
// and the body does not run.
template <std::size_t I, class Tuple, class Call, class... Read>
models::Answer read_then_call(std::string_view command, const Tuple& args, const Payload& payload, Call& call,
                              Read&&... read) {
    if constexpr (I == std::tuple_size_v<Tuple>) {
        return call(std::forward<Read>(read)...);
    } else {
        auto value = read_argument(command, payload, std::get<I>(args));
        if (!value) return models::Answer{false, nlohmann::json(value.error()).dump()};
        return read_then_call<I + 1>(command, args, payload, call, std::forward<Read>(read)...,
                                     std::move(*value));
    }
}

template <class R>
models::Answer answer_of(R&& outcome) {
    return models::answer(std::forward<R>(outcome));
}

models::Answer state_not_ready(std::string_view command);
models::Answer not_built(std::string_view command);

}  // namespace detail

class CommandTable {
  public:
    using Run = std::function<models::Answer(const Payload&, const Injected&)>;

    // Every command of the program, none with a body yet, except those whose bodies are trivial. Defined
    // with the program in shell/program/, above the commands it registers.
    static CommandTable program();
    // An empty table, for tests that declare their own commands.
    CommandTable() = default;

    // Adds a command whose body is not built yet; a name that is already declared is refused.
    template <Given G, class... A>
    bool declare(const Command<G, A...>& command) {
        return add(info_of(command), [command](const Payload& payload, const Injected&) {
            auto call = [&](auto&&...) { return detail::not_built(command.name); };
            return detail::read_then_call<0>(command.name, command.args, payload, call);
        });
    }

    // Gives a declared command its body: a function of the supplied arguments (the state, then the
    // handle, as the command declares them) followed by the JSON arguments in order, answering a
    // CommandResult. Returns false if the command is not declared.
    template <Given G, class... A, class F>
    bool set_body(const Command<G, A...>& command, F body) {
        return replace(
            command.name, [command, body = std::move(body)](const Payload& payload, const Injected& in) {
                auto call = [&](A&&... values) -> models::Answer {
                    if constexpr (G == Given::None) {
                        return detail::answer_of(body(std::move(values)...));
                    } else if constexpr (G == Given::Handle) {
                        if (!in.handle) return detail::state_not_ready(command.name);
                        return detail::answer_of(body(*in.handle, std::move(values)...));
                    } else {
                        if (!in.state || (G == Given::StateAndHandle && !in.handle))
                            return detail::state_not_ready(command.name);
                        if constexpr (G == Given::State)
                            return detail::answer_of(body(*in.state, std::move(values)...));
                        else
                            return detail::answer_of(body(*in.state, *in.handle, std::move(values)...));
                    }
                };
                return detail::read_then_call<0>(command.name, command.args, payload, call);
            });
    }

    // The command of exactly this name (case-sensitive, byte for byte), or null.
    const Run* find(std::string_view name) const;

    std::vector<CommandInfo> list() const;
    std::size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        CommandInfo info;
        Run run;
    };

    template <Given G, class... A>
    static CommandInfo info_of(const Command<G, A...>& command) {
        CommandInfo out{command.name, {}, G, command.result};
        std::apply([&](const auto&... arg) { (out.args.push_back(info(arg)), ...); }, command.args);
        return out;
    }

    bool add(CommandInfo info, Run run);
    bool replace(std::string_view name, Run run);

    std::vector<Entry> entries_;  // sorted by name
};

}  // namespace shell::dispatcher
