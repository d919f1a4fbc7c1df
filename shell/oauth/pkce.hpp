#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "foundation/secret/secret_bytes.hpp"

// The one-time values of an OAuth 2.0 authorisation-code sign-in with PKCE (RFC 7636, method S256),
// drawn from the one random source. They live in wiped buffers and are never logged.
namespace shell::oauth {

struct Pkce {
    foundation::SecretBytes verifier;  // 86 characters: 64 random bytes in unpadded base64url
    std::string challenge;             // 43 characters: unpadded base64url of SHA-256 of the verifier text
};

// Fails only when the random source does, with its text.
std::expected<Pkce, std::string> make_pkce();

// The S256 challenge of a verifier text.
std::string pkce_challenge(std::string_view verifier);

// 32 random bytes in unpadded base64url: 43 characters.
std::expected<foundation::SecretBytes, std::string> make_state();

// The text held by a buffer made here.
inline std::string_view as_text(const foundation::SecretBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace shell::oauth
