#include "core/adapters/storage/s3_sigv4.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <map>
#include <vector>

#include "foundation/url/url.hpp"

namespace quillmere_core::adapters::storage {

namespace {

using Digest = std::array<std::uint8_t, 32>;

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Digest hmac(std::span<const std::uint8_t> key, std::string_view message) {
    Digest out{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &length);
    return out;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// Surrounding white space removed and inner runs of it folded into one space.
std::string trim_all(std::string_view value) {
    std::string out;
    bool pending_space = false;
    for (char c : value) {
        if (c == ' ' || c == '\t') {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.push_back(c);
    }
    return out;
}

bool is_unsigned_header(std::string_view lower_name) {
    static constexpr std::string_view skipped[] = {
        "authorization",
        "connection",
        "expect",
        "keep-alive",
        "proxy-authenticate",
        "proxy-authorization",
        "te",
        "trailer",
        "upgrade",
        "transfer-encoding",
        "user-agent",
        "x-amzn-trace-id",
    };
    return std::find(std::begin(skipped), std::end(skipped), lower_name) != std::end(skipped);
}

std::string amz_date(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

}  // namespace

AwsCredentials::AwsCredentials(std::string access_key, std::string secret)
    : access_key_(std::move(access_key)), secret_(std::move(secret)) {}

AwsCredentials& AwsCredentials::operator=(const AwsCredentials& other) {
    if (this != &other) {
        OPENSSL_cleanse(secret_.data(), secret_.size());
        access_key_ = other.access_key_;
        secret_ = other.secret_;
    }
    return *this;
}

AwsCredentials::~AwsCredentials() {
    OPENSSL_cleanse(secret_.data(), secret_.size());
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
    Digest digest{};
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return to_hex(digest);
}

std::expected<std::string, std::string> canonical_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        const auto name = foundation::url::percent_decode(pair.substr(0, eq));
        const auto value = foundation::url::percent_decode(
            eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (!name || !value) return std::unexpected(std::string("malformed query string"));
        pairs.emplace_back(foundation::url::percent_encode(*name), foundation::url::percent_encode(*value));
    }
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out.push_back('&');
        out += name + "=" + value;
    }
    return out;
}

std::expected<void, std::string> sign_request(foundation::http::Request& request,
                                              const AwsCredentials& credentials, std::string_view region,
                                              std::string_view service,
                                              std::chrono::system_clock::time_point now) {
    const auto url = foundation::url::Url::parse(request.url);
    if (!url) return std::unexpected("invalid request URL: " + url.error());
    const auto query = canonical_query(url->query().value_or(""));
    if (!query) return std::unexpected(query.error());

    const std::string timestamp = amz_date(now);
    const std::string date = timestamp.substr(0, 8);
    const std::string payload_hash = sha256_hex(request.body);
    auto& headers = request.headers;
    headers.remove("Authorization");
    headers.set("Host", url->authority());
    headers.set("X-Amz-Date", timestamp);
    headers.set("X-Amz-Content-Sha256", payload_hash);

    // Repeated names are joined with commas, in the order they were added.
    std::map<std::string, std::string> signed_values;
    for (const auto& header : headers.entries()) {
        const std::string name = lower(header.name);
        if (is_unsigned_header(name)) continue;
        auto [it, inserted] = signed_values.try_emplace(name, trim_all(header.value));
        if (!inserted) it->second += "," + trim_all(header.value);
    }
    std::string canonical_headers;
    std::string signed_names;
    for (const auto& [name, value] : signed_values) {
        canonical_headers += name + ":" + value + "\n";
        if (!signed_names.empty()) signed_names.push_back(';');
        signed_names += name;
    }

    const std::string canonical_request =
        fmt::format("{}\n{}\n{}\n{}\n{}\n{}", foundation::http::method_name(request.method),
                    url->path().empty() ? std::string("/") : url->path(), *query, canonical_headers,
                    signed_names, payload_hash);
    const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
    const std::string string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", timestamp, scope,
                                                   sha256_hex(as_bytes(canonical_request)));

    std::string secret_key = "AWS4";
    secret_key += credentials.secret();
    Digest key = hmac(as_bytes(secret_key), date);
    OPENSSL_cleanse(secret_key.data(), secret_key.size());
    key = hmac(key, region);
    key = hmac(key, service);
    key = hmac(key, "aws4_request");
    const Digest signature = hmac(key, string_to_sign);
    OPENSSL_cleanse(key.data(), key.size());

    headers.add("Authorization",
                fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                            credentials.access_key(), scope, signed_names, to_hex(signature)),
                true);
    return {};
}

}  // namespace quillmere_core::adapters::storage
