#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "foundation/http/http.hpp"

// AWS Signature Version 4 in the form S3 expects: the URL path is signed exactly as sent (no
// normalisation, no second encoding) and the payload's SHA-256 travels in "X-Amz-Content-Sha256".
namespace quillmere_core::adapters::storage {

// Static credentials. The secret is wiped when the value goes and never shown.
class AwsCredentials {
  public:
    AwsCredentials(std::string access_key, std::string secret);
    AwsCredentials(const AwsCredentials& other) = default;
    AwsCredentials& operator=(const AwsCredentials& other);
    ~AwsCredentials();

    const std::string& access_key() const { return access_key_; }
    std::string_view secret() const { return secret_; }

  private:
    std::string access_key_;
    std::string secret_;
};

// Lower-case hex of the SHA-256 of `data`.
std::string sha256_hex(std::span<const std::uint8_t> data);

// The canonical query string: every name and value decoded, then encoded with only the unreserved
// characters left as they are, pairs sorted by name and then value. Fails on a malformed escape.
std::expected<std::string, std::string> canonical_query(std::string_view query);

// Sets "Host", "X-Amz-Date" and "X-Amz-Content-Sha256", then signs every header of the request (except
// the hop-by-hop ones curl or proxies may change) and adds "Authorization", marked sensitive.
// Fails when the URL cannot be read; the text never holds the secret.
std::expected<void, std::string> sign_request(foundation::http::Request& request,
                                              const AwsCredentials& credentials, std::string_view region,
                                              std::string_view service,
                                              std::chrono::system_clock::time_point now);

}  // namespace quillmere_core::adapters::storage
