#pragma once

// A scripted stand-in for the system browser behind the shell's opener: when the sign-in opens the
// consent page, it loads that page from the provider's stand-in on a thread of its own, takes the
// redirect the page answers with and follows it to the loopback listener, as a browser would. The script
// can change what reaches the listener, so that a test can play a user who denies, a forged redirect or
// a browser that asks for its icon first.

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmere_testing {

class ScriptedBrowser {
  public:
    using Opener = std::function<std::expected<void, std::string>(const std::string& url)>;

    struct Script {
        // The opener fails with this text instead of opening anything.
        std::optional<std::string> open_failure;
        // The browser never reaches the listener.
        bool never_follow = false;
        // A request for the page icon (no query) goes to the listener before the redirect.
        bool icon_first = false;
        // Connects to the listener, sends nothing for this long (zero: not at all), then hangs up.
        std::optional<std::chrono::milliseconds> silent_for;
        // Rewrites the redirect's target (path and query) before it is sent.
        std::function<std::string(const std::string& target)> rewrite;
    };

    // What the browser saw.
    struct Visit {
        std::string consent_url;
        int consent_status = 0;
        std::string redirect;         // the Location of the consent page's answer
        std::string sent_target;      // the request target sent to the listener
        std::string listener_answer;  // the raw answer of the listener
        // The listener's answer taken apart; status 0 when no answer came.
        int listener_status = 0;
        std::string listener_content_length;  // the header's value, empty when absent
        std::string listener_page;            // the body
    };

    ScriptedBrowser() = default;
    explicit ScriptedBrowser(Script script) : script_(std::move(script)) {}
    ~ScriptedBrowser();
    ScriptedBrowser(const ScriptedBrowser&) = delete;
    ScriptedBrowser& operator=(const ScriptedBrowser&) = delete;

    void set_script(Script script);
    // The callable to hand to a sign-in as its opener. Returns at once; the browser works on a thread.
    Opener opener();

    // Waits for the browser's threads.
    void wait();
    // Waits, then returns every visit so far.
    std::vector<Visit> visits();
    std::vector<std::string> opened();

  private:
    void browse(std::string url, Script script);

    std::mutex mutex_;
    Script script_;
    std::vector<std::string> opened_;
    std::vector<Visit> visits_;
    std::vector<std::thread> threads_;
};

}  // namespace quillmere_testing
