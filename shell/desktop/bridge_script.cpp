/*
 * Builds the JavaScript that gives a page its bridge object, by joining three fixed pieces around
 * two JSON values, the settings and the token. The pieces are cut in mid-statement, so they form a
 * script only in this order. In the page, invoke posts a command and awaits its answer, listen
 * registers through invoke and keeps callbacks in a map, and _deliver looks them up there.
 */
#include "shell/desktop/bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace shell::desktop {

std::string bridge_script(std::string_view token, const nlohmann::json& settings) {
    // Returns early when the global already exists, so a second run in the same page leaves the
    // first bridge and its callbacks in place.
    static constexpr std::string_view kBefore = R"js((() => {
  if (window.__QUILLMERE__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillmere;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const settings = Object.freeze()js";
    static constexpr std::string_view kMiddle = R"js();
  const token = )js";
    // listen stores its callback before it asks the program, so an event that overtakes the answer
    // still finds an entry, with listener undefined, and is delivered. Once known, the number must
    // match: if callback 1 here has listener 9, an event for callback 1 with id 7 is dropped.
    static constexpr std::string_view kAfter = R"js(;
  const callbacks = new Map();
  let nextCallback = 1;
  async function invoke(cmd, args) {
    const text = await post({ token, cmd: String(cmd), payload: JSON.stringify(args === undefined ? {} : args) });
    const answer = JSON.parse(text);
    if (answer.ok) return answer.value;
    throw answer.value;
  }
  async function listen(event, callback) {
    const id = nextCallback++;
    const entry = { callback, listener: undefined };
    callbacks.set(id, entry);
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: id });
    } catch (e) {
      callbacks.delete(id);
      throw e;
    }
    entry.listener = eventId;
    entry.event = event;
    return async () => {
      callbacks.delete(id);
      await invoke('plugin:event|unlisten', { event, eventId });
    };
  }
  // A page that goes (a reload among them) takes its listeners with it; the program hears so before the
  // next page listens, as the page's messages keep their order.
  window.addEventListener('pagehide', () => {
    for (const entry of callbacks.values())
      if (entry.listener !== undefined)
        post({ token, cmd: 'plugin:event|unlisten', payload: JSON.stringify({ event: entry.event, eventId: entry.listener }) });
    callbacks.clear();
  });
  // Callback numbers start again with every page of the window, listener numbers never do: an event of
  // an earlier page's listener is not this page's, even when its callback number is taken here.
  function deliver(id, message) {
    const entry = callbacks.get(id);
    if (!entry || (entry.listener !== undefined && (!message || message.id !== entry.listener))) return;
    entry.callback(message);
  }
  Object.defineProperty(window, '__QUILLMERE__', {
    value: Object.freeze({ invoke, listen, settings, _deliver: deliver }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)js";
    std::string script(kBefore);
    // Anything but an object becomes {}, so settings is an object in the page whatever the caller
    // passed.
    script += settings.is_object() ? settings.dump() : "{}";
    script += kMiddle;
    // Dumping as JSON adds the quotes and escapes that make the token a JavaScript literal; dump
    // throws on text that is not valid UTF-8.
    script += nlohmann::json(std::string(token)).dump();
    script += kAfter;
    return script;
}

}  // namespace shell::desktop
