/*
 * Decides whether a message from the web view may become a command, and turns it into a name and
 * an arguments object. The checks run in a fixed order: the sender's address, the size, the JSON
 * shape, the token, then the command and its arguments. The first failure ends the reading with a
 * reason, so nothing of a refused message is passed on.
 */
#include "shell/desktop/bridge_message.hpp"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "foundation/json/parse_value.hpp"
#include "shell/desktop/asset_resolver.hpp"
#include "shell/dispatcher/ipc_bridge.hpp"

namespace shell::desktop {
namespace {

constexpr std::size_t kMaxCommandName = 256;

// The sizes are compared first because CRYPTO_memcmp reads the same length from both. Its running
// time does not depend on where the bytes differ, unlike that of ==.
bool same_token(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::expected<BridgeMessage, std::string> read_bridge_message(std::string_view message_json,
                                                              std::string_view page_uri,
                                                              std::string_view token) {
    const std::string own_prefix = std::string(kOrigin) + "/";
    if (!page_uri.starts_with(own_prefix) && page_uri != kOrigin)
        return std::unexpected("message refused: the page is not the program's own");
    // Checked before parsing, so an oversized text costs no parsing work.
    if (message_json.size() > kMaxBridgeMessageBytes) return std::unexpected("message refused: too large");
    auto parsed = foundation::json::parse_value(message_json);
    if (!parsed) return std::unexpected("message refused: not JSON");
    nlohmann::json& message = *parsed;
    // Exactly three members with all three names present leaves no room for an extra one.
    if (!message.is_object() || message.size() != 3 || !message.contains("token") ||
        !message.contains("cmd") || !message.contains("payload"))
        return std::unexpected("message refused: unexpected shape");
    const auto& sent_token = message["token"];
    if (!sent_token.is_string() || !same_token(sent_token.get_ref<const std::string&>(), token))
        return std::unexpected("message refused: not from the program's page");
    const auto& cmd = message["cmd"];
    // The length counts bytes: 256 passes, 257 is refused.
    if (!cmd.is_string() || cmd.get_ref<const std::string&>().empty() ||
        cmd.get_ref<const std::string&>().size() > kMaxCommandName)
        return std::unexpected("message refused: unexpected shape");
    const auto& payload = message["payload"];
    if (!payload.is_string()) return std::unexpected("message refused: unexpected shape");
    // The payload is a string that itself holds the arguments as text, so it is parsed a second
    // time.
    auto arguments = dispatcher::parse_payload(payload.get_ref<const std::string&>());
    if (!arguments)
        return std::unexpected("message refused: the arguments are not JSON: " + arguments.error());
    // The parsed payload can hold something other than JSON, and then get_if gives null. JSON
    // arrays, numbers and the like are refused as well.
    auto* object = std::get_if<nlohmann::json>(&*arguments);
    if (object == nullptr || !object->is_object())
        return std::unexpected("message refused: the arguments are not an object");
    return BridgeMessage{cmd.get<std::string>(), std::move(*object)};
}

}  // namespace shell::desktop
