// The stand-in's own loop over a kept connection. The library waits for a connection's next request by
// polling it every 10 ms and sleeping 1 ms between polls, in its compiled part, where no setting
// reaches it: with the dozens of connections a run keeps, that waiting was most of the stand-in's CPU.
// Here a connection waits in one blocking poll that wakes when a request comes, and once a second to
// see whether the server stops; the requests themselves go through the library's own reader.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "testing/service_standin/standin.hpp"

namespace standin {

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting connection looks whether the server stops.
constexpr std::chrono::milliseconds kStopCheck{1000};

std::chrono::microseconds duration_of(time_t seconds, time_t microseconds) {
    return std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
}

// Waits until `fd` is ready for `events` (readable also when the peer hung up), at most `limit`.
bool ready(int fd, short events, std::chrono::microseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t size = sizeof(address);
    const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    if (r != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
        port = ntohs(a.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof(text));
        port = ntohs(a.sin6_port);
    }
    ip = text;
}

// A connection's socket with a read buffer: the library reads a request line by line, a byte at a
// time, so every byte must not be a system call; and a write buffer, so that an answer is one send.
// Reads and writes give up after the server's timeouts.
class BufferedSocket final : public httplib::Stream {
  public:
    BufferedSocket(int fd, std::chrono::microseconds read_timeout, std::chrono::microseconds write_timeout)
        : fd_(fd), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

    bool buffered() const { return begin_ < end_; }

    bool is_readable() const override { return buffered() || ready(fd_, POLLIN, read_timeout_); }
    bool is_writable() const override { return ready(fd_, POLLOUT, write_timeout_); }

    ssize_t read(char* ptr, size_t size) override {
        if (!buffered()) {
            // A large read goes straight into the caller's memory.
            if (size >= sizeof(buffer_)) return receive(ptr, size);
            const ssize_t n = receive(buffer_, sizeof(buffer_));
            if (n <= 0) return n;
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_ + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    // An answer's head and body are written together once the answer is made (`flush`), so that it
    // goes out in one send and, as a rule, in one segment; a large answer goes as it fills the buffer.
    ssize_t write(const char* ptr, size_t size) override {
        out_.append(ptr, size);
        if (out_.size() >= kOutLimit && !flush()) return -1;
        return static_cast<ssize_t>(size);
    }

    // Sends what was written, waiting (within the write timeout) only when the socket's buffer is full.
    bool flush() {
        std::size_t sent = 0;
        while (sent < out_.size()) {
            const ssize_t n =
                ::send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !ready(fd_, POLLOUT, write_timeout_)) {
                out_.clear();
                return false;
            }
        }
        out_.clear();
        return true;
    }

    // Asked at every request: looked up once for the connection.
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        if (!remote_) remote_.emplace(address(true));
        ip = remote_->first, port = remote_->second;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        if (!local_) local_.emplace(address(false));
        ip = local_->first, port = local_->second;
    }
    socket_t socket() const override { return fd_; }

  private:
    // The bytes there are, waiting (within the read timeout) only when none have come yet: after the
    // wait for a request they are there as a rule, so that a call makes no second poll.
    ssize_t receive(char* into, std::size_t size) {
        for (;;) {
            const ssize_t n = ::recv(fd_, into, size, MSG_DONTWAIT);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return n;
            if (!ready(fd_, POLLIN, read_timeout_)) return -1;
        }
    }

    std::pair<std::string, int> address(bool peer) const {
        std::pair<std::string, int> found{std::string(), 0};
        address_of(fd_, peer, found.first, found.second);
        return found;
    }

    int fd_;
    mutable std::optional<std::pair<std::string, int>> remote_, local_;
    std::chrono::microseconds read_timeout_, write_timeout_;
    static constexpr std::size_t kOutLimit = 64 * 1024;
    char buffer_[16 * 1024];
    std::size_t begin_ = 0, end_ = 0;
    std::string out_;
};

}  // namespace

bool Server::next_request(socket_t sock, bool buffered) const {
    if (buffered) return true;
    const auto deadline = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        // Readable also when the caller closed: the library's read then ends the connection.
        if (ready(sock, POLLIN, std::min<std::chrono::microseconds>(left, kStopCheck))) return true;
    }
    return false;
}

bool Server::process_and_close_socket(socket_t sock) {
    BufferedSocket connection(sock, duration_of(read_timeout_sec_, read_timeout_usec_),
                              duration_of(write_timeout_sec_, write_timeout_usec_));
    bool ok = false;
    // As the library does: the last request a connection may carry is answered with "close".
    for (std::size_t left = keep_alive_max_count_; left > 0 && next_request(sock, connection.buffered());
         --left) {
        bool closed = false;
        const bool handled = process_request(connection, left == 1, closed, nullptr);
        ok = connection.flush() && handled;  // an answer made before a failure still goes out
        if (!ok || closed) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

}  // namespace standin
