/*
 * Turns the embedded DER trust roots into one PEM text and builds HTTP clients that use it as
 * their CA bundle. Each client gets a freshly made text, but only the first call in the process
 * parses it back to prove that it loads.
 */
#include "core/adapters/storage/s3_http_client.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/adapters/storage/s3_trust_roots.hpp"
#include "foundation/encoding/encoding.hpp"

namespace quillmere_core::adapters::storage {

namespace {

[[noreturn]] void defect(const char* what) {
    std::fprintf(stderr, "assertion failed: %s\n", what);
    std::abort();
}

// Every block of the text reads back as a certificate, as many as were embedded.
bool bundle_loads(const std::string& pem, std::size_t expected) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    if (!bio) return false;
    std::size_t count = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        X509_free(cert);
        ++count;
    }
    return count == expected && expected > 0;
}

}  // namespace

std::string trust_bundle_pem() {
    std::string pem;
    for (const auto der : trust_root_ders()) {
        const std::string base64 = foundation::encoding::base64_encode(der);
        pem += "-----BEGIN CERTIFICATE-----\n";
        // Base64 of 200 characters gives lines of 76, 76 and 48; append stops at the end of the
        // string, and a multiple of 76 leaves no empty line.
        for (std::size_t at = 0; at < base64.size(); at += 76) {
            pem.append(base64, at, 76);
            pem.push_back('\n');
        }
        pem += "-----END CERTIFICATE-----\n";
    }
    return pem;
}

foundation::http::Client build_http_client(std::chrono::seconds stall_time) {
    foundation::http::ClientSettings settings;
    settings.stall_time = stall_time;
    settings.ca_bundle_pem = trust_bundle_pem();
    static std::once_flag checked;
    // Must run before the settings are moved into the client below, since it reads the bundle from
    // them.
    std::call_once(checked, [&] {
        if (!bundle_loads(*settings.ca_bundle_pem, trust_root_ders().size())) defect("valid TLS context");
    });
    // What an S3 SDK would bring as its own default; without it a silent peer holds a thread for minutes.
    settings.connect_timeout = std::chrono::seconds(10);
    auto client = foundation::http::Client::create(std::move(settings));
    if (!client) defect("valid TLS context");
    return std::move(*client);
}

}  // namespace quillmere_core::adapters::storage
