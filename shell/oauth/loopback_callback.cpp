/*
 * Receives one browser redirect on a loopback TCP port and takes it apart. Control runs from a
 * bound listener through a polled accept and a read of the request line to the cut of its second
 * word, the target. The caller then parses the target's query, compares the state and answers with
 * a page on the same connection. Descriptors are held by Socket objects, so an early return closes
 * them.
 */
#include "shell/oauth/loopback_callback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "foundation/text/utf8.hpp"
#include "foundation/url/form.hpp"

namespace shell::oauth {

namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kMaxRequestLine = 64 * 1024;

std::string system_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

// Reads the flags first and changes the O_NONBLOCK bit alone, so the descriptor's other status
// flags survive.
std::expected<void, std::string> set_blocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return std::unexpected(system_text(errno));
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, wanted) < 0) return std::unexpected(system_text(errno));
    return {};
}

std::expected<void, std::string> set_read_timeout(int fd, std::chrono::steady_clock::duration limit) {
    // A zero time-out means none at all; the smallest one stands in for "nothing left".
    const auto micros = std::max<std::chrono::microseconds::rep>(
        1, std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
    timeval timeout{};
    // The option takes whole seconds and the remainder apart: 1,500,000 microseconds become 1 s
    // and 500,000 µs.
    timeout.tv_sec = static_cast<time_t>(micros / 1'000'000);
    timeout.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0)
        return std::unexpected(system_text(errno));
    return {};
}

// One deadline for the whole line: a peer that trickles bytes must not hold the receiver past it.
std::expected<std::string, std::string> read_request_line(int fd,
                                                          std::chrono::steady_clock::time_point deadline) {
    std::string line;
    char buffer[kReadBuffer];
    while (true) {
        const auto left = deadline - std::chrono::steady_clock::now();
        // EAGAIN is also what recv reports when its time-out expires, so a passed deadline reads
        // the same whether it is noticed here or inside recv.
        if (left <= std::chrono::steady_clock::duration::zero())
            return std::unexpected(fmt::format("Failed to read request: {}", system_text(EAGAIN)));
        // Set anew before each read with what is left: when 100 ms of a 300 ms limit have gone,
        // the next recv may wait 200 ms.
        if (auto limit = set_read_timeout(fd, left); !limit) return std::unexpected(limit.error());
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("Failed to read request: {}", system_text(errno)));
        }
        // The peer has finished sending; what has arrived so far counts as the line, even if it is
        // empty.
        if (got == 0) break;
        const std::string_view chunk(buffer, static_cast<std::size_t>(got));
        const auto newline = chunk.find('\n');
        // Keeps the line feed and drops what follows it in the chunk, so headers that arrived
        // together with the request line never enter the result.
        line.append(chunk.substr(0, newline == std::string_view::npos ? chunk.size() : newline + 1));
        if (newline != std::string_view::npos) break;
        if (line.size() > kMaxRequestLine)
            return std::unexpected("Failed to read request: request line too long");
    }
    // Checked on the whole line and not on each chunk, because a multi-byte character may be split
    // between two reads.
    if (!foundation::text::is_valid_utf8(line))
        return std::unexpected("Failed to read request: stream did not contain valid UTF-8");
    return line;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// "GET /one HTTP/1.1" gives "/one". White space before the first word is skipped, and "GET\r\n"
// gives nothing because the line ends before a second word starts.
std::optional<std::string> second_word(std::string_view line) {
    std::size_t i = 0;
    for (int word = 0; word < 2; ++word) {
        while (i < line.size() && is_space(line[i])) ++i;
        if (i == line.size()) return std::nullopt;
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (word == 1) return std::string(line.substr(start, i - start));
    }
    return std::nullopt;
}

// Overwrites the characters in place; the optional stays engaged and the string keeps its length,
// so callers must not read the text afterwards.
void wipe(std::optional<std::string>& text) {
    if (text && !text->empty()) OPENSSL_cleanse(text->data(), text->size());
}

}  // namespace

// Closes the descriptor held so far before taking the other's, which would otherwise leak. Without
// the self-check, a self-move would close the socket it is meant to keep.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// The member becomes -1 before the system call, so a repeated call, or the destructor after an
// explicit close, does nothing.
void Socket::close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<LoopbackListener, std::string> LoopbackListener::bind(std::uint16_t port) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.is_open())
        return std::unexpected(fmt::format("Failed to bind local listener: {}", system_text(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
        ::listen(socket.fd(), 8) < 0) {
        return std::unexpected(fmt::format("Failed to bind local listener: {}", system_text(errno)));
    }
    return LoopbackListener(std::move(socket));
}

// Asks the system for the bound address, which is the only way to learn the port after binding to
// port 0; ntohs turns it from network to host byte order.
std::expected<std::uint16_t, std::string> LoopbackListener::local_port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&address), &length) < 0)
        return std::unexpected(system_text(errno));
    return ntohs(address.sin_port);
}

std::expected<AcceptedCallback, std::string> accept_callback(LoopbackListener listener,
                                                             const CallbackWait& wait) {
    // A blocking accept could wait without end for a browser that never comes; a non-blocking one
    // returns at once and lets the loop look at the clock.
    if (auto mode = set_blocking(listener.fd(), false); !mode) return std::unexpected(mode.error());
    const auto start = std::chrono::steady_clock::now();
    Socket connection;
    while (true) {
        const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            connection = Socket(fd);
            break;
        }
        // Copied at once, since later calls may overwrite errno.
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK)
            return std::unexpected(fmt::format("Accept failed: {}", system_text(error)));
        // Looked at only after a failed accept, so at least one attempt is made; the wait can
        // overrun its limit by about one poll interval.
        if (std::chrono::steady_clock::now() - start > wait.wait) return std::unexpected(wait.timeout_text);
        std::this_thread::sleep_for(wait.poll);
    }
    // One connection only: a second request of the browser finds the port closed.
    listener.close();

    // The receive time-out works only on a blocking socket; on a non-blocking one recv would fail
    // with EAGAIN at once, as if the time had run out.
    if (auto mode = set_blocking(connection.fd(), true); !mode) return std::unexpected(mode.error());
    auto line = read_request_line(connection.fd(), std::chrono::steady_clock::now() + wait.read_timeout);
    if (!line) return std::unexpected(std::move(line.error()));
    auto target = second_word(*line);
    // The line can carry the authorization code and the state. It may be wiped here because
    // second_word returned a string of its own and not a view into it.
    OPENSSL_cleanse(line->data(), line->size());
    if (!target) return std::unexpected("Invalid HTTP request");
    return AcceptedCallback{std::move(connection), std::move(*target)};
}

std::expected<void, std::string> write_callback_response(Socket& connection, bool success) {
    const std::string_view page = success ? kSuccessPage : kFailurePage;
    const std::string answer = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        page.size(), page);
    std::size_t sent = 0;
    while (sent < answer.size()) {
        // send may take only part of the answer, so the loop continues from `sent`. MSG_NOSIGNAL
        // turns a connection the browser has closed into an error return instead of a SIGPIPE,
        // which by default ends the process.
        const ssize_t wrote =
            ::send(connection.fd(), answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("Failed to send response: {}", system_text(errno)));
        }
        sent += static_cast<std::size_t>(wrote);
    }
    (void)::shutdown(connection.fd(), SHUT_RDWR);
    connection.close();
    return {};
}

CallbackQuery::~CallbackQuery() {
    wipe(code);
    wipe(state);
}

std::expected<CallbackQuery, std::string> parse_callback_query(std::string_view target) {
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return std::unexpected("No query parameters in callback");
    std::string_view query = target.substr(mark + 1);
    if (const auto second = query.find('?'); second != std::string_view::npos)
        query = query.substr(0, second);

    // The split at "&" and "=" is the form parse; each value is then decoded once, as one component:
    // parsed as form data again it lost an "=" it ended with (`code=abc=` read as "abc").
    const auto decode = [](std::string_view value) {
        return foundation::url::percent_decode_lossy(value, /*plus_is_space=*/true);
    };
    CallbackQuery result;
    std::size_t start = 0;
    // `start` may equal the size, for an empty query or after a trailing "&"; the piece is then
    // empty and is skipped for want of an "=".
    while (start <= query.size()) {
        const auto end = query.find('&', start);
        const std::string_view piece =
            query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (const auto eq = piece.find('='); eq != std::string_view::npos) {
            const std::string_view name = piece.substr(0, eq);
            const std::string_view value = piece.substr(eq + 1);
            if (name == "code") {
                // An earlier occurrence is wiped before it is replaced, because the assignment
                // alone may leave its characters in released memory.
                wipe(result.code);
                result.code = decode(value);
            } else if (name == "state") {
                wipe(result.state);
                result.state = decode(value);
            } else if (name == "error") {
                result.errors.push_back(decode(value));
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return result;
}

std::expected<void, std::string> check_state(const std::optional<std::string>& received,
                                             std::string_view expected) {
    if (!received) return std::unexpected("No state in callback");
    // The sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both
    // sides and would run past a shorter received value.
    if (received->size() != expected.size() ||
        CRYPTO_memcmp(received->data(), expected.data(), expected.size()) != 0)
        return std::unexpected("OAuth state mismatch — possible CSRF");
    return {};
}

}  // namespace shell::oauth
