/*
 * Turns one message from the page, a command name with its JSON text, into a single answer. The
 * text overload of `invoke` parses the payload and hands it to the typed overload, which splits on
 * the command name: plugin commands pass the access check and run here at once, while other names
 * travel to the dispatcher inside an `Invocation` that carries the responder. Failures go back as
 * a rejection whose body is a JSON string.
 */
#include "shell/dispatcher/ipc_bridge.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "foundation/json/codec.hpp"
#include "foundation/json/parse_value.hpp"
#include "foundation/log/log.hpp"

namespace shell::dispatcher {
namespace {

constexpr std::string_view kLogTarget = "shell::dispatcher";
// Far above what any command takes (a restore of a hundred thousand versions is a few MiB).
constexpr std::size_t kMaxPayloadBytes = 16 * 1024 * 1024;

// The page's text may be anything, a command name too: bytes that are not UTF-8 are written replaced.
models::Answer rejection(const std::string& text) {
    // The text becomes a JSON string, so quotes in it are escaped: no "x" goes out as "no \"x\"".
    // The false marks the answer as a failure.
    return {false, foundation::json::dump(nlohmann::ordered_json(text))};
}

}  // namespace

std::expected<Payload, std::string> parse_payload(std::string_view text) {
    // Measured before parsing, so an oversized text never becomes a tree. The limit is 16777216
    // bytes: a text of exactly that size is still parsed, one byte more is refused.
    if (text.size() > kMaxPayloadBytes) return std::unexpected(std::string("payload too large"));
    auto value = foundation::json::parse_value(text);
    if (!value) return std::unexpected(std::move(value.error().message));
    return Payload(std::move(*value));
}

void IpcBridge::invoke(std::string command, std::string_view payload_json, const acl::Caller& caller,
                       Responder respond) noexcept {
    // Called from the web view's main-loop callback, which nothing may be thrown out of; the page still
    // gets one answer.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // Copies of this responder share one flag. `exchange` returns the old value: the first call
    // reads false and answers, a second reads true and its answer is dropped.
    Responder once = [answered, respond = std::move(respond)](models::Answer answer) {
        if (!answered->exchange(true)) respond(std::move(answer));
    };
    try {
        auto payload = parse_payload(payload_json);
        if (!payload) {
            once(rejection(fmt::format("invalid payload for command {}: {}", command, payload.error())));
            return;
        }
        // `once` is passed as a copy, not moved, because the handler below may still need it if
        // this call throws.
        invoke(std::move(command), std::move(*payload), caller, once);
    } catch (const std::exception& e) {
        foundation::log::error(kLogTarget, "Bridge call failed", {{"error", e.what()}});
        try {
            once(rejection("the command could not be taken"));
        } catch (...) {
        }
    } catch (...) {
        foundation::log::error(kLogTarget, "Bridge call failed");
    }
}

void IpcBridge::invoke(std::string command, Payload payload, const acl::Caller& caller, Responder respond) {
    if (acl::is_plugin_command(command)) {
        // A refusal ends here with the check's own text, before any argument is read.
        if (auto access = acl::check(acl_, command, caller); !access) {
            respond(rejection(access.error()));
            return;
        }
        respond(run_plugin_command(command, payload));
        return;
    }
    // `command` and `respond` are moved from after this line, so the fallback must use the
    // invocation's members. That relies on the dispatcher leaving them in place when it returns
    // false.
    Invocation invocation{std::move(command), std::move(payload), std::move(respond)};
    if (!dispatcher_.dispatch_command(invocation)) invocation.respond(command_not_found(invocation.command));
}

models::Answer IpcBridge::run_plugin_command(std::string_view command, const Payload& payload) {
    if (command == "plugin:event|listen") {
        auto event = read_argument(command, payload, text("event"));
        if (!event) return rejection(event.error());
        auto target = read_argument(command, payload, record<foundation::json::Node>("target", "target"));
        if (!target) return rejection(target.error());
        auto handler = read_argument(command, payload, Arg<std::uint32_t>{"handler", "callback id"});
        if (!handler) return rejection(handler.error());
        // The checked `target` only proves the argument readable; the hub receives the raw JSON
        // value from the payload.
        const std::uint32_t id =
            events_.listen(std::move(*event), std::get<nlohmann::json>(payload).at("target"), *handler);
        // The id goes out as a bare number, 7 as 7, and the page hands it back as `eventId` to
        // unlisten.
        return {true, nlohmann::json(id).dump()};
    }
    if (command == "plugin:event|unlisten") {
        auto event = read_argument(command, payload, text("event"));
        if (!event) return rejection(event.error());
        auto id = read_argument(command, payload, Arg<std::uint32_t>{"eventId", "listener id"});
        if (!id) return rejection(id.error());
        events_.unlisten(*event, *id);
        return {true, "null"};
    }
    // Reached by a plugin command that was granted but has no branch above; it gets the same
    // answer as a name the dispatcher does not take.
    return command_not_found(command);
}

}  // namespace shell::dispatcher
