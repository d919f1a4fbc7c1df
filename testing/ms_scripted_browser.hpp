#pragma once

// A browser for sign-in tests: given the authorization address, it asks the identity stand-in for the
// page (which answers with a redirect to the loopback callback), then follows that redirect to the
// callback and keeps the page it gets back. It runs on its own thread, as a browser would, so the opener
// returns at once; the destructor waits for it.

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quillmere_testing {

class MsScriptedBrowser {
  public:
    enum class Behaviour {
        Follow,          // authorize, then call the callback
        Ignore,          // open nothing (the user never signs in)
        ConnectSilently  // connect to the callback and close without a request
    };

    MsScriptedBrowser() = default;
    ~MsScriptedBrowser() { wait(); }
    MsScriptedBrowser(const MsScriptedBrowser&) = delete;
    MsScriptedBrowser& operator=(const MsScriptedBrowser&) = delete;

    void set_behaviour(Behaviour behaviour) { behaviour_ = behaviour; }
    // Rewrites the callback address before it is called (a forged state, an extra member ...).
    void set_callback_rewrite(std::function<std::string(std::string)> rewrite) {
        rewrite_ = std::move(rewrite);
    }
    // The opener fails with this text instead.
    void set_open_failure(std::string text) { open_failure_ = std::move(text); }

    // The opener: returns at once.
    std::expected<void, std::string> open(const std::string& url);

    void wait() {
        if (thread_.joinable()) thread_.join();
    }

    // After wait(): what the browser saw.
    std::optional<std::string> opened_url() const;
    std::optional<std::string> callback_url() const;
    std::optional<int> callback_status() const;
    std::optional<std::string> callback_page() const;
    std::optional<std::string> callback_content_length() const;

  private:
    void run(std::string url);

    Behaviour behaviour_ = Behaviour::Follow;
    std::function<std::string(std::string)> rewrite_;
    std::optional<std::string> open_failure_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::optional<std::string> opened_url_;
    std::optional<std::string> callback_url_;
    std::optional<int> callback_status_;
    std::optional<std::string> callback_page_;
    std::optional<std::string> callback_content_length_;
};

}  // namespace quillmere_testing
