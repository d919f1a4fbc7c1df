#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The checks every message from the page meets before it reaches the dispatcher.
namespace shell::desktop {

// The largest message taken: room for the largest arguments the dispatcher takes (16 MiB), each byte
// of which the message may carry escaped in two.
inline constexpr std::size_t kMaxBridgeMessageBytes = 32 * 1024 * 1024 + 4096;

struct BridgeMessage {
    std::string command;
    nlohmann::json payload;  // the arguments object, parsed once, within the dispatcher's bounds
};

// `message_json` is the posted value as JSON; `page_uri` the address of the web view's top document.
// Refused unless the page is one of ours and the message is exactly {token, cmd, payload} with this
// run's token, a command name and an object's JSON text. A message longer than kMaxBridgeMessageBytes
// is refused before anything of it is parsed; nothing nested deeper than the JSON reader's bound is
// parsed at all.
std::expected<BridgeMessage, std::string> read_bridge_message(std::string_view message_json,
                                                              std::string_view page_uri,
                                                              std::string_view token);

}  // namespace shell::desktop
