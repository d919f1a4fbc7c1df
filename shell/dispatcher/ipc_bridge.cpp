#include "shell/dispatcher/ipc_bridge.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace shell::dispatcher {
namespace {

models::Answer rejection(const std::string& text) {
    return {false, nlohmann::json(text).dump()};
}

}  // namespace

std::expected<Payload, std::string> parse_payload(std::string_view text) {
    try {
        return Payload(nlohmann::json::parse(text));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

void IpcBridge::invoke(std::string command, std::string_view payload_json, const acl::Caller& caller,
                       Responder respond) {
    auto payload = parse_payload(payload_json);
    if (!payload) {
        respond(rejection(fmt::format("invalid payload for command {}: {}", command, payload.error())));
        return;
    }
    invoke(std::move(command), std::move(*payload), caller, std::move(respond));
}

void IpcBridge::invoke(std::string command, Payload payload, const acl::Caller& caller, Responder respond) {
    if (acl::is_plugin_command(command)) {
        if (auto access = acl::check(acl_, command, caller); !access) {
            respond(rejection(access.error()));
            return;
        }
        respond(run_plugin_command(command, payload));
        return;
    }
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
        const std::uint32_t id =
            events_.listen(std::move(*event), std::get<nlohmann::json>(payload).at("target"), *handler);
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
    return command_not_found(command);
}

}  // namespace shell::dispatcher
