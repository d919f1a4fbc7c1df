/*
 * Looks a command name up in the table and hands its body to the task runner, so the answer comes
 * later through the invocation's responder. The responder sits in an object shared by the task and
 * the dispatching thread, and the first of them to answer uses it up. A body that throws, or a
 * task that cannot start, is logged and answered with a general failure.
 */
#include "shell/dispatcher/dispatcher.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "foundation/json/codec.hpp"
#include "foundation/log/log.hpp"

namespace shell::dispatcher {
namespace {

constexpr std::string_view log_target = "shell::dispatcher";

// Answers at most once, whoever gets there first: the task, or the dispatcher when no task could start.
class Once {
  public:
    explicit Once(Responder respond) : respond_(std::move(respond)) {}

    void answer(models::Answer answer) {
        Responder respond;
        {
            std::lock_guard lock(mutex_);
            respond = std::move(respond_);
            // A moved-from std::function is left in an unspecified state, so this reset is what
            // makes a second answer find nothing to call.
            respond_ = nullptr;
        }
        if (respond) respond(std::move(answer));
    }

  private:
    std::mutex mutex_;
    Responder respond_;
};

models::Answer failed(std::string_view command) {
    return models::answer(error::CommandResult<void>(
        std::unexpected(error::CommandError::from(fmt::format("Command {} failed unexpectedly", command)))));
}

}  // namespace

models::Answer command_not_found(std::string_view name) {
    return {false, foundation::json::dump(nlohmann::ordered_json(fmt::format("Command {} not found", name)))};
}

bool Dispatcher::dispatch_command(Invocation& invocation) {
    const CommandTable::Run* run = table_.find(invocation.command);
    if (!run) return false;
    auto once = std::make_shared<Once>(std::move(invocation.respond));
    std::string name = std::move(invocation.command);
    // Copied for this call, so a later set_state does not change a task already made.
    const Injected injected = injected_;
    auto task = [run, once, name, injected, payload = std::move(invocation.payload)]() {
        try {
            once->answer((*run)(payload, injected));
        } catch (const std::exception& e) {
            foundation::log::error(log_target, "Command threw", {{"command", name}, {"error", e.what()}});
            once->answer(failed(name));
        } catch (...) {
            foundation::log::error(log_target, "Command threw", {{"command", name}});
            once->answer(failed(name));
        }
    };
    if (auto started = tasks_.start("cmd " + name, std::move(task)); !started) {
        foundation::log::error(log_target, "Command task could not start",
                               {{"command", name}, {"error", started.error()}});
        once->answer(failed(name));
    }
    return true;
}

}  // namespace shell::dispatcher
