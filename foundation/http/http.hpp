#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A blocking HTTP(S) client over libcurl. One `Client` keeps one connection cache (connections, DNS
// answers and TLS sessions) shared by every request sent through it, from any thread. Redirects are
// never followed; curl's verbose output is never switched on.
namespace foundation::http {

using Bytes = std::vector<std::uint8_t>;

enum class Method { Get, Head, Post, Put, Delete, Patch };

std::string_view method_name(Method method);

struct Header {
    std::string name;
    std::string value;
    bool sensitive = false;  // shown as "<redacted>" in debug forms

    bool operator==(const Header&) const = default;
};

// True for headers whose values are never shown: the flag, the well-known credential headers, and any
// name containing "token", "secret" or "key" (case-insensitive).
bool is_sensitive(const Header& header);

// Headers in the order they were added; names compare case-insensitively.
class Headers {
  public:
    // Replaces every header of that name with this one.
    void set(std::string name, std::string value, bool sensitive = false);
    void add(std::string name, std::string value, bool sensitive = false);
    void remove(std::string_view name);
    // The first value of that name.
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }

    const std::vector<Header>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

    // "[Name: value, Authorization: <redacted>]"
    std::string debug() const;

    bool operator==(const Headers&) const = default;

  private:
    std::vector<Header> entries_;
};

// A complete request; a plain value, so a copy is an independent second attempt.
struct Request {
    Method method = Method::Get;
    std::string url;  // absolute http or https URL
    Headers headers;
    Bytes body;  // sent as is; empty means no body (Content-Length: 0 for POST/PUT/PATCH)

    // Method, URL, headers with sensitive values redacted, and the body's size only.
    std::string debug() const;
};

struct Response {
    int status = 0;
    Headers headers;  // of the final answer
    Bytes body;

    std::string body_text() const { return std::string(body.begin(), body.end()); }
    // Status, headers with sensitive values redacted, and the body's size only.
    std::string debug() const;
};

struct TransportError {
    enum class Kind { Timeout, Connect, Tls, Other };

    Kind kind = Kind::Other;
    std::string text;        // curl's description, with its detail message when it gave one
    int curl_code = 0;       // the CURLcode
    bool malformed = false;  // the request could not be built (bad URL, refused option)
    bool too_large = false;  // the answer body went past the request's limit and was abandoned
    // Set when the failure came after the answer's status line had arrived (reading the answer failed).
    std::optional<int> status;

    std::string to_string() const;
};

std::string_view kind_name(TransportError::Kind kind);

inline constexpr std::size_t kDefaultMaxResponseBytes = 64u * 1024 * 1024;
// Room for the most requests our programs keep in flight through one client (256) and a few beside.
inline constexpr std::size_t kDefaultKeptConnections = 320;

struct ClientSettings {
    // Limit on one whole request, connecting included; zero means none.
    std::chrono::milliseconds request_timeout{0};
    // A transfer is abandoned (a time-out) once fewer than `stall_bytes_per_second` bytes a second
    // moved, either way, over a whole `stall_time`: a silent peer never holds a thread for ever, while a
    // large upload on a slow link still passes. A zero time means no stall limit.
    std::chrono::seconds stall_time{60};
    long stall_bytes_per_second = 1;
    // The most answer body bytes any request accepts; a longer answer fails with `too_large`.
    std::size_t max_response_bytes = kDefaultMaxResponseBytes;
    // Limit on connecting (name resolution, TCP and TLS handshakes); zero means curl's default.
    std::chrono::milliseconds connect_timeout{0};
    // PEM text of the only trust anchors to use; absent means the system's default store.
    std::optional<std::string> ca_bundle_pem;
    // How many connections the client keeps open, busy and idle together. Whenever a request ends with
    // more open, the oldest idle one is closed, so fewer than the callers at once means connections
    // closed and opened again all the time.
    std::size_t kept_connections = kDefaultKeptConnections;
    // Bytes curl reads from a connection at a time, into a buffer each kept handle holds between
    // requests; zero means curl's default (16 KiB). Values below curl's least (1 KiB) read as that.
    std::size_t receive_buffer_bytes = 0;
};

class Client {
  public:
    // Fails only when curl cannot set up its shared state.
    static std::expected<Client, TransportError> create(ClientSettings settings = {});

    // Sends one request and reads the whole answer, up to the client's size limit. Any status is a
    // response, not an error.
    // Safe to call from several threads at once.
    std::expected<Response, TransportError> send(const Request& request) const;
    // The same with a limit of this request's own on the answer body, in place of the client's.
    std::expected<Response, TransportError> send(const Request& request,
                                                 std::size_t max_response_bytes) const;

    const ClientSettings& settings() const;

    struct Shared;

  private:
    explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace foundation::http
