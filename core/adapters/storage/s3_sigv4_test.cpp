#include "core/adapters/storage/s3_sigv4.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace quillmere_core::adapters::storage {
namespace {

using foundation::http::Method;
using foundation::http::Request;

std::chrono::system_clock::time_point at(std::int64_t unix_seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
}

std::string source_dir() {
    const char* dir = getenv("QM_SOURCE_DIR");
    return dir ? dir : ".";
}

std::string run_and_read(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// botocore's Authorization header for the unsigned request, at the same instant.
std::string botocore_authorization(const Request& unsigned_request, const std::string& access_key,
                                   const std::string& secret, const std::string& region,
                                   const std::string& timestamp) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& h : unsigned_request.headers.entries()) headers.push_back({h.name, h.value});
    std::string body_hex;
    for (auto b : unsigned_request.body) body_hex += fmt::format("{:02x}", b);
    const nlohmann::json spec = {
        {"method", std::string(foundation::http::method_name(unsigned_request.method))},
        {"url", unsigned_request.url},
        {"headers", headers},
        {"body_hex", body_hex},
        {"access_key", access_key},
        {"secret", secret},
        {"region", region},
        {"service", "s3"},
        {"timestamp", timestamp},
    };
    char path[] = "/tmp/qm-sigv4-XXXXXX";
    const int fd = mkstemp(path);
    close(fd);
    std::ofstream(path) << spec.dump();
    const auto out =
        run_and_read("python3 '" + source_dir() + "/testing/sigv4_reference.py' '" + path + "' 2>&1");
    unlink(path);
    return out;
}

TEST(SigV4, MatchesBotocoreForS3Requests) {
    struct Case {
        const char* name;
        Method method;
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string region;
    };
    const std::string binary("\x00\xff\x10 body", 8);
    const Case cases[] = {
        {"list with prefix and token",
         Method::Get,
         "https://bucket.s3.eu-west-1.amazonaws.com/"
         "?list-type=2&prefix=user%2F&continuation-token=a%2Bb%2Fc%3D",
         {},
         "",
         "eu-west-1"},
        {"put with binary body, odd key and port",
         Method::Put,
         "http://127.0.0.1:9000/my-bucket/quillmere-restored/u/caf%C3%A9%20%2B%20notes%21.txt",
         {{"Content-Type", "application/octet-stream"}},
         binary,
         "us-east-1"},
        {"head with explicit default port",
         Method::Head,
         "https://bucket.s3.us-west-2.amazonaws.com:443/u/abc",
         {},
         "",
         "us-west-2"},
        {"delete with folded and repeated headers",
         Method::Delete,
         "https://s3.ap-south-1.amazonaws.com/b.with.dots/k",
         {{"X-Amz-Meta-A", "  one   two  "}, {"X-Amz-Meta-A", "three"}, {"User-Agent", "ignored/1.0"}},
         "",
         "ap-south-1"},
        {"post with a bare query name",
         Method::Post,
         "https://bucket.s3.us-east-1.amazonaws.com/?delete",
         {},
         "<x/>",
         "us-east-1"},
    };
    const auto now = at(1704164645);  // 2024-01-02T03:04:05Z
    for (const auto& c : cases) {
        Request request{c.method, c.url, {}, foundation::http::Bytes(c.body.begin(), c.body.end())};
        for (const auto& [name, value] : c.headers) request.headers.add(name, value);
        const auto expected = botocore_authorization(request, "AKIDEXAMPLE", "wJalr/K7MDENG+bPxRfiCY",
                                                     c.region, "20240102T030405Z");
        ASSERT_TRUE(expected.starts_with("AWS4-HMAC-SHA256 ")) << c.name << ": " << expected;

        const auto signed_ok = sign_request(request, AwsCredentials("AKIDEXAMPLE", "wJalr/K7MDENG+bPxRfiCY"),
                                            c.region, "s3", now);
        ASSERT_TRUE(signed_ok) << c.name << ": " << signed_ok.error();
        EXPECT_EQ(request.headers.get("Authorization"), expected) << c.name;
        EXPECT_EQ(request.headers.get("X-Amz-Date"), "20240102T030405Z");
        EXPECT_EQ(request.headers.get("X-Amz-Content-Sha256"), sha256_hex(request.body));
    }
}

// The published example of S3's signature documentation (GET Object with a Range header).
TEST(SigV4, PublishedS3Example) {
    Request request{Method::Get, "https://examplebucket.s3.amazonaws.com/test.txt", {}, {}};
    request.headers.add("Range", "bytes=0-9");
    ASSERT_TRUE(sign_request(
        request, AwsCredentials("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"),
        "us-east-1", "s3", at(1369353600)));  // 2013-05-24T00:00:00Z
    EXPECT_EQ(request.headers.get("Authorization"),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    EXPECT_EQ(request.headers.get("Host"), "examplebucket.s3.amazonaws.com");
    EXPECT_EQ(request.headers.get("X-Amz-Content-Sha256"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SigV4, ResigningReplacesTheOldSignatureAndHidesIt) {
    Request request{Method::Get, "https://b.s3.us-east-1.amazonaws.com/k", {}, {}};
    const AwsCredentials credentials("AKID", "top-secret-value");
    ASSERT_TRUE(sign_request(request, credentials, "us-east-1", "s3", at(1704164645)));
    const std::string first(*request.headers.get("Authorization"));
    ASSERT_TRUE(sign_request(request, credentials, "us-east-1", "s3", at(1704164646)));
    std::size_t authorizations = 0;
    for (const auto& h : request.headers.entries()) authorizations += h.name == "Authorization";
    EXPECT_EQ(authorizations, 1u);
    EXPECT_NE(request.headers.get("Authorization"), first);
    EXPECT_EQ(request.debug().find("Signature="), std::string::npos);
    EXPECT_EQ(request.debug().find("top-secret-value"), std::string::npos);
}

TEST(SigV4, CanonicalQuery) {
    EXPECT_EQ(canonical_query("b=2&a=1&a=0"), "a=0&a=1&b=2");
    EXPECT_EQ(canonical_query("prefix=a/b c&list-type=2"), "list-type=2&prefix=a%2Fb%20c");
    EXPECT_EQ(canonical_query("delete"), "delete=");
    EXPECT_EQ(canonical_query("x=%7e%41"), "x=~A");
    EXPECT_EQ(canonical_query(""), "");
    EXPECT_FALSE(canonical_query("x=%zz"));
    Request bad{Method::Get, "not a url", {}, {}};
    EXPECT_FALSE(sign_request(bad, AwsCredentials("a", "s"), "r", "s3", at(0)));
}

}  // namespace
}  // namespace quillmere_core::adapters::storage
