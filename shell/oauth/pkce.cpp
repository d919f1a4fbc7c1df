/*
 * Draws random bytes, turns them into base64url text and hashes the verifier text into its S256
 * challenge. make_pkce and make_state both go through random_text with different byte counts, and
 * a failure of the random source travels back as its error text.
 */
#include "shell/oauth/pkce.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <span>

#include "foundation/encoding/encoding.hpp"
#include "foundation/random/random.hpp"

namespace shell::oauth {

namespace {

std::expected<foundation::SecretBytes, std::string> random_text(std::size_t bytes) {
    foundation::SecretBytes raw(bytes);
    if (auto filled = foundation::random::fill(raw.mutable_bytes()); !filled)
        return std::unexpected(filled.error());
    std::string text = foundation::encoding::base64url_encode(raw.bytes());
    foundation::SecretBytes out(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // The encoder's plain string still holds the secret, and its destructor would free the memory
    // without clearing it.
    OPENSSL_cleanse(text.data(), text.size());
    return out;
}

}  // namespace

std::string pkce_challenge(std::string_view verifier) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return foundation::encoding::base64url_encode(digest);
}

std::expected<Pkce, std::string> make_pkce() {
    auto verifier = random_text(64);
    if (!verifier) return std::unexpected(verifier.error());
    Pkce pkce{std::move(*verifier), {}};
    // Hashes the verifier's characters, not the 64 raw bytes, because the token endpoint hashes
    // the text it receives.
    pkce.challenge = pkce_challenge(as_text(pkce.verifier));
    return pkce;
}

std::expected<foundation::SecretBytes, std::string> make_state() {
    return random_text(32);
}

}  // namespace shell::oauth
