/*
 * Exercises the callback receiver over real loopback sockets, and the query and state functions as
 * plain calls. The socket tests mostly bind a port the system picks, read its number before the
 * listener moves to a std::async thread, and play the browser from the test thread; the future
 * then brings back the outcome. Short limits keep a stuck exchange from lasting the default 300
 * seconds.
 */
#include "shell/oauth/loopback_callback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace shell::oauth {
namespace {

using namespace std::chrono_literals;

// A refused connection comes back as a closed Socket and not as a test failure, so a test can also
// assert that nobody listens on the port.
Socket connect_to(std::uint16_t port) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0)
        return Socket();
    return socket;
}

// Reads until the peer closes or an error occurs, so it returns only once the other side is done;
// a connection closed without an answer gives an empty string.
std::string read_all(const Socket& socket) {
    std::string out;
    char buffer[1024];
    ssize_t got = 0;
    while ((got = ::recv(socket.fd(), buffer, sizeof buffer, 0)) > 0)
        out.append(buffer, static_cast<std::size_t>(got));
    return out;
}

// ASSERT_EQ needs a function returning void, and on failure it leaves only this helper: the
// calling test goes on.
void send_text(const Socket& socket, std::string_view text) {
    ASSERT_EQ(::send(socket.fd(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

CallbackWait quick_wait() {
    CallbackWait wait;
    wait.wait = 2s;
    wait.poll = 10ms;
    wait.read_timeout = 2s;
    // Differs from the default text, so a test that expects it shows that the message is taken
    // from the wait passed in.
    wait.timeout_text = "Timed out waiting for Test OAuth callback";
    return wait;
}

// Serves one callback whose decision is the query's code; the answer the browser saw and the outcome.
struct Served {
    std::expected<std::string, std::string> outcome;
    std::string answer;
};

Served serve_one(std::string_view request, CallbackWait wait = quick_wait()) {
    auto listener = LoopbackListener::bind().value();
    const std::uint16_t port = listener.local_port().value();
    // The lambda is mutable because the captured listener is moved on into serve_callback.
    auto pending = std::async(std::launch::async, [listener = std::move(listener), wait]() mutable {
        return serve_callback(std::move(listener), wait,
                              [](std::string_view target) -> std::expected<std::string, std::string> {
                                  auto query = parse_callback_query(target);
                                  if (!query) return std::unexpected(query.error());
                                  if (!query->code)
                                      return std::unexpected("No authorization code in callback");
                                  return *query->code;
                              });
    });
    Socket client = connect_to(port);
    EXPECT_TRUE(client.is_open());
    if (!request.empty()) send_text(client, request);
    ::shutdown(client.fd(), SHUT_WR);
    // Braced initialisers are evaluated from left to right: the server has finished before the
    // answer is read, and the bytes it sent are still waiting in the client's socket.
    Served served{pending.get(), read_all(client)};
    return served;
}

std::string page_answer(std::string_view page) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(page);
}

TEST(LoopbackCallback, AnswersTheSuccessOrFailurePage) {
    // page_answer derives Content-Length from the same constants, so only these fixed numbers
    // notice a change in the length of a page.
    EXPECT_EQ(kSuccessPage.size(), 114u);
    EXPECT_EQ(kFailurePage.size(), 96u);
    // "%2F" decodes to "/", so the code 4%2F0Ab comes back as 4/0Ab.
    const auto ok = serve_one("GET /callback?code=4%2F0Ab&state=s HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(ok.outcome, "4/0Ab");
    EXPECT_EQ(ok.answer, page_answer(kSuccessPage));

    // The line has a target but no query, so the decision fails and the browser still gets a page.
    const auto icon = serve_one("GET /favicon.ico HTTP/1.1\r\n\r\n");
    EXPECT_EQ(icon.outcome, std::unexpected(std::string("No query parameters in callback")));
    EXPECT_EQ(icon.answer, page_answer(kFailurePage));

    // A connection closed before its line feed is judged on what it sent.
    const auto cut = serve_one("GET /callback?code=xyz");
    EXPECT_EQ(cut.outcome, "xyz");
}

TEST(LoopbackCallback, ALineWithoutATargetGetsNoAnswer) {
    // The empty request sends nothing at all: shutting down the client's write side ends the
    // stream, and the server finds an empty line.
    for (const char* request : {"", "\r\n", "GET\r\n", "   \n"}) {
        const auto served = serve_one(request);
        EXPECT_EQ(served.outcome, std::unexpected(std::string("Invalid HTTP request"))) << request;
        EXPECT_EQ(served.answer, "") << request;
    }
    // The bytes FF and FE never occur in UTF-8, so the line is refused before its second word is
    // looked for.
    const auto binary = serve_one("GET /\xFF\xFE HTTP/1.1\r\n");
    EXPECT_EQ(binary.outcome,
              std::unexpected(std::string("Failed to read request: stream did not contain valid UTF-8")));
    EXPECT_EQ(binary.answer, "");
}

TEST(LoopbackCallback, ServesOneConnectionAndReleasesThePort) {
    auto listener = LoopbackListener::bind().value();
    const std::uint16_t port = listener.local_port().value();
    auto pending = std::async(std::launch::async, [listener = std::move(listener)]() mutable {
        return accept_callback(std::move(listener), quick_wait());
    });
    Socket first = connect_to(port);
    ASSERT_TRUE(first.is_open());
    send_text(first, "GET /one HTTP/1.1\r\n");
    auto accepted = pending.get();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->target, "/one");
    // The listener was closed before the future became ready, so this refusal does not depend on
    // timing. `accepted` still holds the first connection, which shows that it is the listener
    // that has gone.
    EXPECT_FALSE(connect_to(port).is_open());
}

// accept_callback on a fresh listener, on a thread of its own.
struct Accepting {
    std::uint16_t port;
    // The destructor of a future from std::async waits for its thread, so a test that leaves early
    // is still held until accept_callback returns within its limits.
    std::future<std::expected<AcceptedCallback, std::string>> outcome;
};
Accepting accept_in_background(const CallbackWait& wait) {
    auto listener = LoopbackListener::bind().value();
    const std::uint16_t port = listener.local_port().value();
    return {port, std::async(std::launch::async, [l = std::move(listener), wait]() mutable {
                return accept_callback(std::move(l), wait);
            })};
}

TEST(LoopbackCallback, TimesOutWhenNobodyConnectsOrSpeaks) {
    CallbackWait wait = quick_wait();
    // With a 10 ms poll, this allows roughly fifteen looks before the wait gives up.
    wait.wait = 150ms;
    auto listener = LoopbackListener::bind().value();
    const std::uint16_t port = listener.local_port().value();
    EXPECT_EQ(accept_callback(std::move(listener), wait),
              std::unexpected(std::string("Timed out waiting for Test OAuth callback")));
    // The port is free again.
    EXPECT_TRUE(LoopbackListener::bind(port));

    wait = quick_wait();
    wait.read_timeout = 100ms;
    auto accepting = accept_in_background(wait);
    // Must stay open until the outcome is in: closing it would end the stream, and the failure
    // would be "Invalid HTTP request" instead of a read time-out.
    Socket silent = connect_to(accepting.port);
    const auto outcome = accepting.outcome.get();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("Failed to read request: ")) << outcome.error();
}

// A local peer that sends a byte at a time, each well within the limit, is still held to one deadline
// for the whole line.
TEST(LoopbackCallback, ATrickledRequestLineIsBoundByOneDeadline) {
    CallbackWait wait = quick_wait();
    wait.read_timeout = 300ms;
    auto accepting = accept_in_background(wait);
    auto& pending = accepting.outcome;
    Socket peer = connect_to(accepting.port);
    ASSERT_TRUE(peer.is_open());
    // The line has 41 bytes, so at 50 ms each it takes about 2 s against a limit of 300 ms. A
    // time-out counted afresh for each read would never expire here, as no gap comes near 300 ms.
    const std::string line = "GET /callback?code=abc&state=s HTTP/1.1\r\n";
    std::future_status status = std::future_status::timeout;
    for (std::size_t i = 0; i < line.size() && status != std::future_status::ready; ++i) {
        // Once the receiver has given up and closed, sending may fail; that ends the loop, and the
        // outcome is judged below.
        if (::send(peer.fd(), &line[i], 1, MSG_NOSIGNAL) != 1) break;
        // This wait both sets the pace of the bytes and notices when the receiver has finished.
        status = pending.wait_for(50ms);
    }
    const auto outcome = pending.get();
    ASSERT_FALSE(outcome) << "a line trickled over " << line.size() * 50 << " ms was read whole";
    EXPECT_TRUE(outcome.error().starts_with("Failed to read request: ")) << outcome.error();
}

TEST(LoopbackCallback, ABoundPortCannotBeBoundTwice) {
    auto listener = LoopbackListener::bind().value();
    // `listener` is still alive here, so the second bind meets a port in use.
    const auto again = LoopbackListener::bind(listener.local_port().value());
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("Failed to bind local listener: ")) << again.error();
}

TEST(ParseCallbackQuery, ReadsCodeStateAndErrors) {
    struct Case {
        const char* target;
        std::optional<std::string> code;
        std::optional<std::string> state;
        std::vector<std::string> errors;
    };
    // Decoding follows the split, so `code=%26x` gives "&x" and is not cut at the encoded "&". A
    // bare `code` leaves the member absent, while `code=` gives an empty string.
    const std::vector<Case> cases = {
        {"/callback?code=a&state=b", "a", "b", {}},
        {"/callback?code=first&code=second&state=s", "second", "s", {}},
        {"/callback?error=access_denied&error=other&state=s", std::nullopt, "s", {"access_denied", "other"}},
        {"/callback?code=a+b%2Fc&state=x%3Dy", "a b/c", "x=y", {}},
        {"/callback?code&state=s", std::nullopt, "s", {}},
        {"/callback?code=&state=s", "", "s", {}},
        {"/callback?code=a?state=s", "a", std::nullopt, {}},
        {"/callback?Code=a&STATE=s&scope=x", std::nullopt, std::nullopt, {}},
        {"/elsewhere?code=a=b&state=s", "a=b", "s", {}},
        // Found by fuzzing: a raw "=" that ends a value is part of it.
        {"/callback?code=abc=&state=s%3D=", "abc=", "s==", {}},
        {"/callback?code=%26x&error=a%3D", "&x", std::nullopt, {"a="}},
        {"?", std::nullopt, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        const auto query = parse_callback_query(c.target);
        ASSERT_TRUE(query) << c.target;
        EXPECT_EQ(query->code, c.code) << c.target;
        EXPECT_EQ(query->state, c.state) << c.target;
        EXPECT_EQ(query->errors, c.errors) << c.target;
    }
    EXPECT_EQ(parse_callback_query("/callback").error(), "No query parameters in callback");
}

TEST(CheckState, ComparesByteForByte) {
    // "abd" has the right length and differs in its last byte; "abcd" and the empty string already
    // fail on length, so both halves of the comparison are covered.
    EXPECT_TRUE(check_state(std::string("abc"), "abc"));
    EXPECT_EQ(check_state(std::nullopt, "abc").error(), "No state in callback");
    EXPECT_EQ(check_state(std::string("abd"), "abc").error(), "OAuth state mismatch — possible CSRF");
    EXPECT_EQ(check_state(std::string("abcd"), "abc").error(), "OAuth state mismatch — possible CSRF");
    EXPECT_EQ(check_state(std::string(""), "abc").error(), "OAuth state mismatch — possible CSRF");
}

}  // namespace
}  // namespace shell::oauth
