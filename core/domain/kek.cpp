/*
 * Derives a 32-byte key from a password with Argon2id, and makes and checks the salt texts that go
 * with it. A new text is random bytes in Base64, and derivation feeds its characters to Argon2
 * without decoding them. Derivation does not run the form check itself, so a caller holding a
 * stored text must call that first.
 */
#include "core/domain/kek.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <array>

#include "foundation/encoding/encoding.hpp"
#include "foundation/random/random.hpp"

namespace quillmere_core::domain {
namespace {
constexpr std::uint32_t kMemoryKiB = 19456;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;
}  // namespace

Result<Kek> Kek::derive(std::string_view password, std::string_view salt_text) {
    Kek kek;
    // A view of the key's own storage: Argon2 writes straight into the result, which leaves no
    // second copy to wipe.
    auto out = kek.key_.mutable_bytes();
    argon2_context context{};
    context.out = out.data();
    context.outlen = static_cast<std::uint32_t>(out.size());
    // Argon2 only reads these two; the casts are for its C signature.
    context.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    // The cast would wrap a length above 32 bits, so both size checks below must stay ahead of
    // argon2_ctx.
    context.pwdlen = static_cast<std::uint32_t>(password.size());
    context.salt = reinterpret_cast<std::uint8_t*>(const_cast<char*>(salt_text.data()));
    context.saltlen = static_cast<std::uint32_t>(salt_text.size());
    context.t_cost = kPasses;
    context.m_cost = kMemoryKiB;
    context.lanes = kLanes;
    context.threads = kLanes;
    context.version = ARGON2_VERSION_13;
    context.flags = ARGON2_DEFAULT_FLAGS;
    if (password.size() > ARGON2_MAX_PWD_LENGTH) {
        return fail(AppError::from_argon2(argon2_error_message(ARGON2_PWD_TOO_LONG)));
    }
    if (salt_text.size() > ARGON2_MAX_SALT_LENGTH) {
        return fail(AppError::from_argon2(argon2_error_message(ARGON2_SALT_TOO_LONG)));
    }
    const int rc = argon2_ctx(&context, Argon2_id);
    if (rc != ARGON2_OK) {
        // A failed run may leave partial output behind.
        OPENSSL_cleanse(out.data(), out.size());
        return fail(AppError::from_argon2(argon2_error_message(rc)));
    }
    return kek;
}

Result<std::string> new_salt_text() {
    std::array<std::uint8_t, 16> salt{};
    if (auto drawn = foundation::random::fill(salt); !drawn)
        return fail(AppError::from_random(drawn.error()));
    return foundation::encoding::base64_encode_unpadded(salt);
}

Result<void> check_salt_text(std::string_view salt_text) {
    // The decoded bytes are dropped, since only the form matters here.
    auto decoded = foundation::encoding::base64_decode_unpadded(salt_text);
    if (!decoded) return fail(AppError::from_salt(decoded.error()));
    return {};
}

}  // namespace quillmere_core::domain
