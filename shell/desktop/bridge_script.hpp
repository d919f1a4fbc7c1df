#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The page's side of the bridge, injected at document start into the top frame of our own pages only:
//
//     await window.__QUILLMERE__.invoke("get_platform", {});      // the result, or throws the rejection
//     const stop = await window.__QUILLMERE__.listen("scheduler-event", (e) => e.payload);
//     await stop();
//     window.__QUILLMERE__.settings.password_reset_service;     // the page's build settings
//
// Every message carries the token of this run, which only this script knows, so that a frame the
// script was not given cannot pass as the page.
namespace shell::desktop {

inline constexpr std::string_view kMessageHandler = "quillmere";
inline constexpr std::string_view kGlobalName = "__QUILLMERE__";

// `settings` is a JSON object handed to the page as it is (frozen).
std::string bridge_script(std::string_view token, const nlohmann::json& settings = nlohmann::json::object());

}  // namespace shell::desktop
