/*
 * Checks the PEM bundle and the client built from it. The first test reads the text line by line
 * and then through OpenSSL, comparing each certificate with its embedded DER. The second connects
 * to a local TLS server whose authority is not embedded, and then repeats the request with a
 * client that trusts that authority.
 */
#include "core/adapters/storage/s3_http_client.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sstream>

#include "core/adapters/storage/s3_trust_roots.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_pki.hpp"

namespace quillmere_core::adapters::storage {
namespace {

TEST(S3TrustBundle, PemHoldsEveryEmbeddedRootInLinesOf76) {
    const auto roots = trust_root_ders();
    // Guards the loops below, which would prove little over an empty or badly shortened list.
    ASSERT_GT(roots.size(), 100u);
    const std::string pem = trust_bundle_pem();

    std::istringstream lines(pem);
    std::string line;
    std::size_t begins = 0, ends = 0, full_lines = 0;
    bool inside = false;
    while (std::getline(lines, line)) {
        if (line == "-----BEGIN CERTIFICATE-----") {
            ++begins;
            inside = true;
        } else if (line == "-----END CERTIFICATE-----") {
            ++ends;
            inside = false;
        } else {
            // Text outside a begin and end pair fails at once, so nothing may stand between two
            // certificates.
            ASSERT_TRUE(inside) << line;
            ASSERT_LE(line.size(), 76u);
            ASSERT_FALSE(line.empty());
            full_lines += line.size() == 76;
        }
    }
    EXPECT_EQ(begins, roots.size());
    EXPECT_EQ(ends, roots.size());
    // Without at least one line of exactly 76 characters, the upper limit alone would also accept
    // shorter wrapping.
    EXPECT_GT(full_lines, 0u);
    EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE-----\n"));

    // OpenSSL reads every block back to the embedded DER, in order.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    for (const auto der : roots) {
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        ASSERT_NE(cert, nullptr);
        unsigned char* out = nullptr;
        // With a null output pointer i2d_X509 allocates the buffer itself, which is why it is
        // released with OPENSSL_free.
        const int length = i2d_X509(cert, &out);
        EXPECT_EQ(std::vector<std::uint8_t>(out, out + length),
                  std::vector<std::uint8_t>(der.begin(), der.end()));
        OPENSSL_free(out);
        X509_free(cert);
    }
}

TEST(S3HttpClient, RefusesAServerOutsideTheEmbeddedRoots) {
    quillmere_testing::TestPki pki;
    quillmere_testing::LoopbackServer server(pki.server_cert_path(), pki.server_key_path());
    server.http().Get(
        "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    server.start();

    const auto client = build_http_client();
    ASSERT_TRUE(client.settings().ca_bundle_pem);
    const auto response = client.send({foundation::http::Method::Get, server.url("https") + "/", {}, {}});
    ASSERT_FALSE(response);
    // The kind matters: a refused connection would also be an error, but would say nothing about
    // trust.
    EXPECT_EQ(response.error().kind, foundation::http::TransportError::Kind::Tls);

    // The same server is fine for a client that trusts its authority: the refusal is about trust alone.
    foundation::http::ClientSettings trusting;
    trusting.ca_bundle_pem = pki.ca_pem();
    const auto trusted = foundation::http::Client::create(trusting)->send(
        {foundation::http::Method::Get, server.url("https") + "/", {}, {}});
    ASSERT_TRUE(trusted) << trusted.error().to_string();
}

}  // namespace
}  // namespace quillmere_core::adapters::storage
