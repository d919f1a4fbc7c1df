#pragma once

#include <expected>
#include <string>
#include <string_view>

// The checks every message from the page meets before it reaches the dispatcher.
namespace shell::desktop {

struct BridgeMessage {
    std::string command;
    std::string payload_json;  // the arguments object, as JSON text
};

// `message_json` is the posted value as JSON; `page_uri` the address of the web view's top document.
// Refused unless the page is one of ours and the message is exactly {token, cmd, payload} with this
// run's token, a command name and an object's JSON text.
std::expected<BridgeMessage, std::string> read_bridge_message(std::string_view message_json,
                                                              std::string_view page_uri,
                                                              std::string_view token);

}  // namespace shell::desktop
