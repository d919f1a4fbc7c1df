/*
 * Tests the message reader and the script builder through their public functions, with no web
 * view. One test sends a well-formed message and then a table of spoiled ones, each with the page
 * it claims to come from and a piece of the expected refusal. The other builds scripts from
 * awkward texts and looks for the exact JavaScript that must come out.
 */
#include <string>

#include <gtest/gtest.h>

#include "shell/desktop/bridge_message.hpp"
#include "shell/desktop/bridge_script.hpp"

namespace shell::desktop {
namespace {

constexpr std::string_view kToken = "5f1c0e";
constexpr std::string_view kPage = "quillmere://app/index.html";

TEST(BridgeMessage, OnlyOurPageWithThisRunsTokenAndTheExactShapeGetsThrough) {
    // The payload is JSON inside a JSON string: the outer parse yields the text {"a":1}, and a
    // second parse turns that into the object compared below.
    auto ok = read_bridge_message(R"({"token":"5f1c0e","cmd":"get_platform","payload":"{\"a\":1}"})", kPage,
                                  kToken);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->command, "get_platform");
    EXPECT_EQ(ok->payload, nlohmann::json::parse(R"({"a":1})"));

    struct Case {
        std::string message;
        std::string page;
        std::string refusal;
    } cases[] = {
        {R"({"token":"5f1c0e","cmd":"get_platform","payload":"{}"})", "https://evil.example/",
         "not the program's own"},
        {R"({"token":"5f1c0e","cmd":"get_platform","payload":"{}"})", "quillmere://application/",
         "not the program's own"},
        {R"({"token":"guessed","cmd":"get_platform","payload":"{}"})", std::string(kPage),
         "not from the program's page"},
        {R"({"cmd":"get_platform","payload":"{}"})", std::string(kPage), "unexpected shape"},
        {R"({"token":"5f1c0e","cmd":"get_platform","payload":"{}","extra":1})", std::string(kPage),
         "unexpected shape"},
        {R"({"token":"5f1c0e","cmd":"","payload":"{}"})", std::string(kPage), "unexpected shape"},
        {R"({"token":"5f1c0e","cmd":7,"payload":"{}"})", std::string(kPage), "unexpected shape"},
        {R"({"token":"5f1c0e","cmd":"x","payload":{}})", std::string(kPage), "unexpected shape"},
        {R"({"token":"5f1c0e","cmd":"x","payload":"[1]"})", std::string(kPage), "not an object"},
        {R"({"token":"5f1c0e","cmd":"x","payload":"{"})", std::string(kPage), "not JSON"},
        {R"(["5f1c0e","x","{}"])", std::string(kPage), "unexpected shape"},
        {"not json", std::string(kPage), "not JSON"},
        // Nesting past the reader's bound is refused, never built.
        {R"({"token":"5f1c0e","cmd":"x","payload":")" + std::string(200, '[') + std::string(200, ']') +
             R"("})",
         std::string(kPage), "recursion limit exceeded"},
        {R"({"token":"5f1c0e","cmd":"x","payload":"{}","deep":)" + std::string(200, '[') +
             std::string(200, ']') + "}",
         std::string(kPage), "not JSON"},
        // Refused by its length before it is read.
        {R"({"token":"5f1c0e","cmd":"x","payload":"{"a":")" + std::string(kMaxBridgeMessageBytes, 'a') +
             R"("}"})",
         std::string(kPage), "too large"},
    };
    for (const auto& c : cases) {
        auto refused = read_bridge_message(c.message, c.page, kToken);
        // Ends the test at the first message let through, because error() may not be called on a
        // result that holds a value.
        ASSERT_FALSE(refused) << c.message;
        EXPECT_NE(refused.error().find(c.refusal), std::string::npos) << c.message << ": " << refused.error();
    }
}

TEST(BridgeScript, CarriesTheTokenAsAJsonString) {
    const std::string script = bridge_script("ab\"c");
    // The token has one bare quote; without the added backslash the JavaScript literal would end
    // after ab.
    EXPECT_NE(script.find(R"(const token = "ab\"c";)"), std::string::npos);
    EXPECT_NE(script.find("__QUILLMERE__"), std::string::npos);
    // Settings are data, never code: a text that would close the object stays inside its string.
    const std::string with = bridge_script("t", {{"password_reset_service", "x\"}); alert(1); ({\""}});
    EXPECT_NE(with.find(R"(Object.freeze({"password_reset_service":"x\"}); alert(1); ({\""}))"),
              std::string::npos);
}

}  // namespace
}  // namespace shell::desktop
