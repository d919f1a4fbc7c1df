#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The loopback end of a browser sign-in: a TCP listener on 127.0.0.1 that serves exactly one
// connection, reads its request line, answers a small page and hands back the request target. Blocking;
// the sign-in flows run it on their own thread. Failure texts are the ones the sign-ins report.
namespace shell::oauth {

inline constexpr std::string_view kSuccessPage =
    "<html><body><h2>Authorization successful!</h2><p>You can close this tab and return to "
    "QuillMere.</p></body></html>";
inline constexpr std::string_view kFailurePage =
    "<html><body><h2>Authorization failed</h2><p>Return to QuillMere and try again.</p></body></html>";

// An owned socket descriptor, closed when dropped.
class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept;
    ~Socket() { close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close();

  private:
    int fd_ = -1;
};

class LoopbackListener {
  public:
    // Binds 127.0.0.1 on `port` (0: the system chooses) and listens.
    // Failure: "Failed to bind local listener: {system error}".
    static std::expected<LoopbackListener, std::string> bind(std::uint16_t port = 0);

    // The bound port; failure: the system's error text.
    std::expected<std::uint16_t, std::string> local_port() const;

    int fd() const { return socket_.fd(); }
    void close() { socket_.close(); }

  private:
    explicit LoopbackListener(Socket socket) : socket_(std::move(socket)) {}
    Socket socket_;
};

struct CallbackWait {
    // How long to wait for the browser to connect, and how often to look.
    std::chrono::milliseconds wait = std::chrono::seconds(300);
    std::chrono::milliseconds poll = std::chrono::milliseconds(100);
    // Limit on reading the whole request line once a connection is accepted.
    std::chrono::milliseconds read_timeout = std::chrono::seconds(300);
    // The failure when nobody connects in time.
    std::string timeout_text = "Timed out waiting for OAuth callback";
};

// The accepted connection and the second word of its request line.
struct AcceptedCallback {
    Socket connection;
    std::string target;
};

// Waits for the first connection (the listener is closed as soon as one is accepted, and in any case
// when this returns), reads one request line (to the first line feed or the end of the stream; at most
// 64 KiB) and takes its request target. Failures: the system's text when the listener's mode or the
// read time-out cannot be set, "Accept failed: {e}", the wait's time-out text, "Failed to read request:
// {e}" (read time-out, connection error, a line that is not UTF-8 or too long) and "Invalid HTTP
// request" (no second word); none of them writes anything to the browser.
std::expected<AcceptedCallback, std::string> accept_callback(LoopbackListener listener,
                                                             const CallbackWait& wait);

// "HTTP/1.1 200 OK" with Content-Type text/html, Content-Length and Connection: close, then the success
// or the failure page; then shuts the connection down both ways (a failure of that is ignored).
// Failure: "Failed to send response: {e}".
std::expected<void, std::string> write_callback_response(Socket& connection, bool success);

// The whole exchange: accept_callback, then `decide(target)` (a std::expected<T, std::string>), then the
// success page when it succeeded and the failure page otherwise. A failed write replaces the outcome.
template <class Decide>
auto serve_callback(LoopbackListener listener, const CallbackWait& wait, Decide&& decide)
    -> decltype(decide(std::string_view())) {
    using Outcome = decltype(decide(std::string_view()));
    auto accepted = accept_callback(std::move(listener), wait);
    if (!accepted) return Outcome(std::unexpect, std::move(accepted.error()));
    Outcome outcome = decide(std::string_view(accepted->target));
    if (auto written = write_callback_response(accepted->connection, outcome.has_value()); !written)
        return Outcome(std::unexpect, std::move(written.error()));
    return outcome;
}

// The members of a callback's query that a sign-in reads. Values are decoded once ("+" and "%HH"; an "="
// in a value is kept); code and state keep their last occurrence, errors are listed in order. Code and
// state are wiped when dropped.
struct CallbackQuery {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::vector<std::string> errors;

    CallbackQuery() = default;
    CallbackQuery(CallbackQuery&&) = default;
    CallbackQuery& operator=(CallbackQuery&&) = default;
    ~CallbackQuery();
};

// The query is the text after the first "?" up to a second "?" or the end; pieces are split at "&",
// the name before the first "=" compared as written, pieces without "=" skipped. The path is not looked
// at: the state is what ties the redirect to this sign-in. Failure: "No query parameters in callback".
std::expected<CallbackQuery, std::string> parse_callback_query(std::string_view target);

// "No state in callback" or "OAuth state mismatch — possible CSRF" unless `received` equals `expected`
// byte for byte (compared in constant time).
std::expected<void, std::string> check_state(const std::optional<std::string>& received,
                                             std::string_view expected);

}  // namespace shell::oauth
