#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/acl/acl_tables.hpp"
#include "shell/dispatcher/dispatcher.hpp"
#include "shell/events/event_hub.hpp"

// The native side of the page's bridge, without the web view: every message the page sends comes in
// here as a command name and its JSON text. Plugin commands meet the access-control tables and, when
// granted, the few plugin commands this layer implements (listening to events); every other name goes
// to the dispatcher.
namespace shell::dispatcher {

class IpcBridge {
  public:
    IpcBridge(const acl::Tables& acl, Dispatcher& dispatcher, events::EventHub& events)
        : acl_(acl), dispatcher_(dispatcher), events_(events) {}

    // `respond` is called exactly once, on this thread or on a command's task.
    void invoke(std::string command, Payload payload, const acl::Caller& caller, Responder respond);
    // The payload as the page sent it, JSON text. Throws nothing: what fails is answered.
    void invoke(std::string command, std::string_view payload_json, const acl::Caller& caller,
                Responder respond) noexcept;

  private:
    models::Answer run_plugin_command(std::string_view command, const Payload& payload);

    const acl::Tables& acl_;
    Dispatcher& dispatcher_;
    events::EventHub& events_;
};

// Parses the page's payload text; a key given twice keeps its last value. Bounded in size and depth; the
// error says what failed and never quotes the text.
std::expected<Payload, std::string> parse_payload(std::string_view text);

}  // namespace shell::dispatcher
