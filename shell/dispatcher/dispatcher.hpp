#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "shell/dispatcher/arguments.hpp"
#include "shell/dispatcher/command_table.hpp"
#include "shell/dispatcher/command_tasks.hpp"
#include "shell/models/answer.hpp"

// The one door from the interface to the program's own commands.
namespace shell::dispatcher {

// Settles the web view's pending call: a success value or a rejection value, each as JSON text.
using Responder = std::function<void(models::Answer)>;

struct Invocation {
    std::string command;
    Payload payload;
    Responder respond;
};

class Dispatcher {
  public:
    // `state` may be null until the setup step has registered it; commands that need it then refuse.
    Dispatcher(const CommandTable& table, TaskRunner& tasks, state::AppState* state, AppHandle& handle)
        : table_(table), tasks_(tasks), injected_{state, &handle} {}

    void set_state(state::AppState* state) { injected_.state = state; }

    // A name in the table: takes the invocation over, starts its task and returns true at once; the
    // task reads the arguments, runs the body and answers exactly once. Any other name: returns false
    // and leaves the invocation untouched and unanswered, for the caller to refuse.
    bool dispatch_command(Invocation& invocation);

  private:
    const CommandTable& table_;
    TaskRunner& tasks_;
    Injected injected_;
};

// The refusal of a name the table does not know, as the page receives it: a JSON string.
models::Answer command_not_found(std::string_view name);

}  // namespace shell::dispatcher
