#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

// Minisign public keys and signatures, verified in-process: Ed25519 over the BLAKE2b-512 hash of the
// file, then the global signature that binds the trusted comment to it. Only the hashed form ("ED") is
// accepted; the legacy form that signs the whole file is refused.
namespace shell::updater {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file ("untrusted comment: …" then the Base64 line), or the Base64 line alone.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);
// The text of a .minisig file: four lines, the untrusted comment, the signature, the trusted comment and
// the global signature.
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Checks, in order: the key id, the file's signature, the global signature over the signature and the
// trusted comment. Answers the trusted comment when all hold.
std::expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key,
                                                        const MinisignSignature& signature,
                                                        std::span<const std::uint8_t> data);

// The hex form minisign prints for a key id (upper case, most significant byte first).
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace shell::updater
