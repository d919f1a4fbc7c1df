#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// A small, strict URL type: RFC 3986 syntax in ASCII only, no user information, valid percent escapes.
// Scheme and host are kept in lower case; everything else is kept exactly as written.
namespace foundation::url {

class Url {
  public:
    // An absolute URL ("scheme:" followed by the rest). "http" and "https" need a non-empty host.
    static std::expected<Url, std::string> parse(std::string_view text);

    // RFC 3986 section 5.2 reference resolution of `reference` (absolute or relative) against this URL.
    std::expected<Url, std::string> join(std::string_view reference) const;

    const std::string& scheme() const { return scheme_; }
    bool has_authority() const { return has_authority_; }
    const std::string& host() const { return host_; }  // "[::1]" for IPv6 literals
    std::optional<std::uint16_t> port() const { return port_; }
    // The explicit port, or 80/443 for http/https.
    std::optional<std::uint16_t> port_or_default() const;
    // host, plus ":port" when a port is given and differs from the scheme's default.
    std::string authority() const;
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    std::string to_string() const;

    bool operator==(const Url&) const = default;

    struct Parts;  // a parsed reference; defined and used only by the implementation

  private:
    Url() = default;
    static std::expected<Url, std::string> from_parts(const Parts& parts);

    std::string scheme_;
    bool has_authority_ = false;
    std::string host_;
    std::optional<std::uint16_t> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Percent-encoding of UTF-8 text byte by byte; the unreserved characters (A-Z a-z 0-9 - . _ ~) stay, and
// with `keep_slash` so does "/". Escapes use upper-case hex.
std::string percent_encode(std::string_view text, bool keep_slash = false);

// Decodes %HH escapes; refuses a "%" not followed by two hex digits. "+" stays "+".
std::expected<std::string, std::string> percent_decode(std::string_view text);

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view path);

}  // namespace foundation::url
