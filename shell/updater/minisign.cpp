/*
 * Parses minisign public keys and signatures and verifies a file held in memory against them. Both
 * parsers split the text into lines, decode the Base64 ones to an exact length and cut the bytes
 * into fields, so verification works on arrays of fixed size. Verification hashes the data with
 * BLAKE2b-512 and uses OpenSSL's Ed25519 twice, for the hash and for the trusted comment. Each
 * failure comes back as text and ends the work at that step.
 */
#include "shell/updater/minisign.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "foundation/encoding/encoding.hpp"

namespace shell::updater {

namespace {

// The space at the end belongs to the prefix: a comment line without it is refused, and the stored
// trusted comment starts right after it.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// The hashed algorithm tag; "Ed" is the legacy one over the whole file.
constexpr std::array<std::uint8_t, 2> kHashedTag{'E', 'D'};
// Opens every accepted public key. At the start of a signature the same two bytes mean the legacy
// form.
constexpr std::array<std::uint8_t, 2> kKeyTag{'E', 'd'};

// Lines split at "\n" with one "\r" before it tolerated; a final newline ends the last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    // Empty text gives no lines. "a\r\nb\n" gives "a" and "b", while "a\n\n" gives "a" and an
    // empty line, which is why the parsers drop empty lines at the end.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto at = text.find('\n');
        std::string_view line = text.substr(0, at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return lines;
}

// `size` counts decoded bytes, not Base64 characters. The exact match is what lets callers copy
// fields at fixed offsets without further bounds checks; `what` names the field in the error.
std::expected<foundation::encoding::Bytes, std::string> decode_line(std::string_view line, std::size_t size,
                                                                    std::string_view what) {
    auto bytes = foundation::encoding::base64_decode(line);
    if (!bytes) return std::unexpected(fmt::format("{} is not valid Base64", what));
    if (bytes->size() != size) return std::unexpected(fmt::format("{} has the wrong length", what));
    return std::move(*bytes);
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Answers false for a mismatch and equally for a failure inside OpenSSL, so an error can never
// pass as a valid signature.
bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key,
                    std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!key || !ctx) return false;
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL also offers it
    // only through the one-shot verify call used next.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Compared with 1 because other results, negative ones included, mean failure and would
    // convert to true.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) ==
           1;
}

std::expected<std::array<std::uint8_t, 64>, std::string> blake2b512(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 64> digest{};
    unsigned int length = 0;
    // The length is checked too, so a digest that does not fill the array is never returned.
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
        length != digest.size()) {
        return std::unexpected(std::string("BLAKE2b-512 is not available"));
    }
    return digest;
}

}  // namespace

// Walks the bytes backwards and pads each to two digits, giving 16 characters: 01 02 03 04 05 06
// 07 08 becomes "0807060504030201".
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
    std::string text;
    // minisign stores the id little-endian and prints it as a 64-bit number.
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) text += fmt::format("{:02X}", *it);
    return text;
}

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
    auto lines = split_lines(text);
    // The comment line is optional, so a bare Base64 line passes as well. After trimming, exactly
    // one line must remain.
    if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.size() != 1) return std::unexpected(std::string("public key is not a minisign public key"));
    // 42 bytes are 2 for the tag, 8 for the key id and 32 for the key, hence the offsets 2 and 10
    // below.
    auto bytes = decode_line(lines.front(), 42, "public key");
    if (!bytes) return std::unexpected(bytes.error());
    if (!std::equal(kKeyTag.begin(), kKeyTag.end(), bytes->begin())) {
        return std::unexpected(std::string("public key is not an Ed25519 minisign key"));
    }
    MinisignPublicKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.key.begin());
    return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
    auto lines = split_lines(text);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        return std::unexpected(std::string("signature is not a minisign signature"));
    }
    // 74 bytes are 2 for the tag, 8 for the key id and 64 for the signature.
    auto signature = decode_line(lines[1], 74, "signature");
    if (!signature) return std::unexpected(signature.error());
    // Tested before the general tag check so that a legacy signature gets its own message instead
    // of "unknown algorithm".
    if (std::equal(kKeyTag.begin(), kKeyTag.end(), signature->begin())) {
        return std::unexpected(std::string("legacy minisign signatures are not accepted"));
    }
    if (!std::equal(kHashedTag.begin(), kHashedTag.end(), signature->begin())) {
        return std::unexpected(std::string("signature uses an unknown algorithm"));
    }
    // This line carries no tag or key id, just the 64 signature bytes.
    auto global = decode_line(lines[3], 64, "global signature");
    if (!global) return std::unexpected(global.error());

    MinisignSignature parsed;
    std::copy_n(signature->begin() + 2, 8, parsed.key_id.begin());
    std::copy_n(signature->begin() + 10, 64, parsed.signature.begin());
    // Kept byte for byte, without the prefix and line ending, because the global signature is
    // computed over exactly this text.
    parsed.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::copy(global->begin(), global->end(), parsed.global_signature.begin());
    return parsed;
}

std::expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key,
                                                        const MinisignSignature& signature,
                                                        std::span<const std::uint8_t> data) {
    // Compared first so that a file signed with another key gets an error naming both ids instead
    // of a plain mismatch.
    if (signature.key_id != key.key_id) {
        return std::unexpected(fmt::format("signature was made with key {}, not the trusted key {}",
                                           key_id_text(signature.key_id), key_id_text(key.key_id)));
    }
    auto digest = blake2b512(data);
    if (!digest) return std::unexpected(digest.error());
    // The signed message is the 64-byte digest, not the file's own bytes.
    if (!ed25519_verify(key.key, signature.signature, *digest)) {
        return std::unexpected(std::string("signature does not match the file"));
    }
    // The message is the file signature's 64 bytes followed directly by the comment; a comment of
    // 20 bytes makes 84. Changing the order or adding a separator would make every genuine
    // signature fail.
    std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
    global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                          signature.trusted_comment.end());
    if (!ed25519_verify(key.key, signature.global_signature, global_message)) {
        return std::unexpected(std::string("trusted comment does not match its signature"));
    }
    // Reached only when both signatures hold, so a caller that gets the comment knows it was
    // signed together with this file's signature.
    return signature.trusted_comment;
}

}  // namespace shell::updater
