/*
 * Wraps OpenSSL's EVP interface for AES-256-GCM, SHA-256, HMAC-SHA-256 and HKDF. Sealing ends in
 * seal_to and opening in open_into; the functions around them check keys, draw nonces and provide
 * buffers. A sealed message is the ciphertext followed by its 16-byte tag, and the nonce is kept
 * apart from it. Cipher, digest and MAC contexts belong to one thread and are reused, so threads
 * share only the fetched algorithms. Cipher and HKDF-expand failures are returned as errors, while
 * a failed digest or HMAC ends the process.
 */
#include "core/domain/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "foundation/random/random.hpp"

namespace quillmere_core::domain::crypto {
namespace {

// One deleter with an overload per handle type, so that each unique_ptr calls the free function
// that matches its pointer.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Algorithms fetched once and kept: naming one per call makes OpenSSL look it up under its provider
// store's lock, which threads sealing many small things at once queue for.
const EVP_CIPHER* aes_256_gcm() {
    // A function-local static is initialised once even when several threads arrive together. The
    // pointer is never freed, so contexts may refer to it until the process ends.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}
const EVP_MD* sha256_md() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

// A cipher context per thread for each direction, its algorithm and nonce length set once; each use
// sets only the key and the nonce, which starts the message afresh. One made per call cost two
// allocations for every chunk and every name sealed or opened, with threads queueing for the allocator.
EVP_CIPHER_CTX* gcm_ctx(bool encrypt) {
    struct Both {
        CipherCtx seal, open;
    };
    // Built at a thread's first use and freed when that thread ends. A context that could not be
    // set up is left null, which seal_to and open_into test for.
    thread_local const Both both = [] {
        auto make = [](int enc) {
            CipherCtx ctx(EVP_CIPHER_CTX_new());
            // The cipher must be set before the nonce length, because the length is a setting of
            // the chosen cipher. Both must be in place before a nonce is given.
            if (ctx && (EVP_CipherInit_ex(ctx.get(), aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
                        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                                            nullptr) != 1))
                ctx.reset();
            return ctx;
        };
        return Both{make(1), make(0)};
    }();
    return encrypt ? both.seal.get() : both.open.get();
}

// Once a message is done the thread's context is keyed with zeros, so that nothing derived from the key
// stays in it until the next message (re-keying allocates nothing; freeing the context would).
struct KeyScrub {
    EVP_CIPHER_CTX* ctx;
    explicit KeyScrub(EVP_CIPHER_CTX* c) : ctx(c) {}
    KeyScrub(const KeyScrub&) = delete;
    KeyScrub& operator=(const KeyScrub&) = delete;
    ~KeyScrub() {
        // The null cipher and the -1 keep the algorithm and the direction as they are, so only the
        // key is replaced. If that fails, the error queue is emptied, or a later openssl_error
        // would report this failure as its own.
        static constexpr std::uint8_t kZeroKey[kKeySize] = {};
        if (ctx != nullptr && EVP_CipherInit_ex(ctx, nullptr, nullptr, kZeroKey, nullptr, -1) != 1)
            ERR_clear_error();
    }
};

struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// An HMAC-SHA-256 context per thread, its digest set once; each use only sets the key.
EVP_MAC_CTX* hmac_sha256_ctx() {
    thread_local std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx = [] {
        // The algorithm is shared by all threads and only the context is per thread. If either
        // cannot be made the result is null, and hmac_sha256 then aborts.
        static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        std::unique_ptr<EVP_MAC_CTX, MacCtxFree> made(mac ? EVP_MAC_CTX_new(mac) : nullptr);
        // A writable array, because the parameter constructor takes a non-const char pointer. The
        // length 0 passed with it tells OpenSSL to measure the string itself.
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        if (made && EVP_MAC_CTX_set_params(made.get(), params) != 1) made.reset();
        return made;
    }();
    return ctx.get();
}

// Reports the oldest queued error and drops the rest, so that nothing left over is blamed on a
// later call. With an empty queue the text is just `what`.
std::string openssl_error(const char* what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return fmt::format("{}: {}", what, buf);
}

// EVP takes int lengths; chunks are far below that, but a larger input must not wrap.
constexpr std::size_t kMaxPiece = 1 << 30;

// GCM gives out as many bytes as it takes in, so one offset serves both buffers and a different
// count is a failure. The largest piece is 1,073,741,824 bytes, which fits an int; 2.5 GiB go
// through as 1, 1 and 0.5 GiB. Empty input skips the loop, so a null data pointer is never passed
// on.
bool update_all(EVP_CIPHER_CTX* ctx, bool encrypt, std::span<const std::uint8_t> in, std::uint8_t* out) {
    std::size_t done = 0;
    while (done < in.size()) {
        const std::size_t piece = std::min(kMaxPiece, in.size() - done);
        int written = 0;
        const int ok =
            encrypt ? EVP_EncryptUpdate(ctx, out + done, &written, in.data() + done, static_cast<int>(piece))
                    : EVP_DecryptUpdate(ctx, out + done, &written, in.data() + done, static_cast<int>(piece));
        if (ok != 1 || static_cast<std::size_t>(written) != piece) return false;
        done += piece;
    }
    return true;
}

}  // namespace

// The EVP init calls receive only a pointer to the key and read 32 bytes from it. A shorter key
// would be read past its end, so every path to the cipher has to pass this check first.
Result<void> check_key(std::span<const std::uint8_t> key) {
    if (key.size() != kKeySize) {
        return fail(AppError::internal(
            "Invalid key length",
            ErrorSource{"key_length", fmt::format("expected 32 bytes, got {}", key.size())}));
    }
    return {};
}

// Sealing and opening failures share this one message; the particular reason is kept only in the
// source.
AppError encryption_failed(std::string cause) {
    return AppError::internal("Encryption failed", ErrorSource{"aead", std::move(cause)});
}

Result<Nonce> random_nonce() {
    Nonce nonce{};
    // A failed draw is returned as an error, so the zeroed array is never used as a nonce.
    if (auto drawn = foundation::random::fill(nonce); !drawn)
        return fail(AppError::from_random(drawn.error()));
    return nonce;
}

namespace {

// Seals `plain` into `out`, which holds plain.size() + 16 bytes and may be where `plain` lies.
Result<void> seal_to(std::span<const std::uint8_t> key, std::span<const std::uint8_t, kNonceSize> nonce,
                     std::span<const std::uint8_t> plain, std::uint8_t* out) {
    EVP_CIPHER_CTX* ctx = gcm_ctx(true);
    // Declared before the first use, so the scrub runs on every way out. The error text in the
    // return statement is built before the destructor runs, so the scrub cannot clear its cause.
    const KeyScrub scrub(ctx);
    int final_len = 0;
    // The order is fixed: the tag exists only after the final call. For 100 bytes of plaintext the
    // ciphertext fills 0 to 99 and the tag 100 to 115. The final call adds no bytes in GCM, hence
    // the check for 0.
    if (ctx == nullptr || EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        !update_all(ctx, true, plain, out) || EVP_EncryptFinal_ex(ctx, out + plain.size(), &final_len) != 1 ||
        final_len != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + plain.size()) != 1) {
        // Wipes the tag's room as well. When sealing in place this also destroys the plaintext, so
        // the caller cannot try again from the same buffer.
        OPENSSL_cleanse(out, plain.size() + kTagSize);
        return fail(encryption_failed(openssl_error("AES-256-GCM seal failed")));
    }
    return {};
}

}  // namespace

// The caller chooses the nonce and must not use one twice under the same key: GCM loses both its
// secrecy and its authentication then.
Result<Bytes> seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t, kNonceSize> nonce,
                   std::span<const std::uint8_t> plaintext) {
    if (auto ok = check_key(key); !ok) return fail(ok.error());
    Bytes out(plaintext.size() + kTagSize);
    if (auto sealed = seal_to(key, nonce, plaintext, out.data()); !sealed) return fail(sealed.error());
    return out;
}

Result<void> seal_in_place(std::span<const std::uint8_t> key, std::span<const std::uint8_t, kNonceSize> nonce,
                           Bytes& buffer) {
    if (auto ok = check_key(key); !ok) {
        // Each failure leaves the buffer empty, so plaintext cannot be taken for a sealed message
        // by a caller that goes on to use it.
        buffer.clear();
        return fail(ok.error());
    }
    // The old size is taken before the resize, and the pointers only after it, because growing may
    // move the buffer. Input and output then start at the same address, which the cipher allows.
    const std::size_t plain = buffer.size();
    buffer.resize(plain + kTagSize);
    auto sealed = seal_to(key, nonce, std::span(buffer.data(), plain), buffer.data());
    if (!sealed) buffer.clear();
    return sealed;
}

Result<Sealed> seal_with_random_nonce(std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> plaintext) {
    // seal checks the key again, but testing it here avoids drawing a nonce for a key that cannot
    // be used.
    if (auto ok = check_key(key); !ok) return fail(ok.error());
    auto nonce = random_nonce();
    if (!nonce) return fail(nonce.error());
    auto ciphertext = seal(key, *nonce, plaintext);
    if (!ciphertext) return fail(ciphertext.error());
    return Sealed{*nonce, std::move(*ciphertext)};
}

Result<void> open_into(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                       std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out) {
    if (auto ok = check_key(key); !ok) return fail(ok.error());
    // The nonce span has no fixed length here, unlike in seal, so it is checked at run time: the
    // context is set for 12 bytes and would read that many.
    if (nonce.size() != kNonceSize) {
        return fail(encryption_failed(fmt::format("nonce must be 12 bytes, got {}", nonce.size())));
    }
    if (ciphertext.size() < kTagSize) {
        return fail(encryption_failed(
            fmt::format("ciphertext of {} bytes is shorter than the tag", ciphertext.size())));
    }
    // The tag is the last 16 bytes: 116 bytes of input give a body of 100. Exactly 16 bytes are
    // valid too and mean an empty plaintext.
    const auto body = ciphertext.first(ciphertext.size() - kTagSize);
    if (out.size() != body.size()) return fail(encryption_failed("output buffer of the wrong size"));
    // GCM wants a writable tag buffer.
    std::array<std::uint8_t, kTagSize> tag{};
    std::copy(ciphertext.end() - kTagSize, ciphertext.end(), tag.begin());

    EVP_CIPHER_CTX* ctx = gcm_ctx(false);
    const KeyScrub scrub(ctx);
    int final_len = 0;
    // Decryption writes to `out` before anything is authenticated. The expected tag has to be set
    // before the final call, which does the comparison, so `out` must not be read until this
    // function has succeeded.
    if (ctx == nullptr || EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        !update_all(ctx, false, body, out.data()) ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
        if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
        return fail(encryption_failed(openssl_error("AES-256-GCM open failed")));
    }
    std::uint8_t final_block[16];  // GCM writes nothing here; never point EVP at a null buffer
    if (EVP_DecryptFinal_ex(ctx, final_block, &final_len) != 1 || final_len != 0) {
        // Never hand out plaintext that did not authenticate.
        if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
        // The mismatch gets a fixed text and does not go through openssl_error, so the queue has
        // to be emptied here.
        ERR_clear_error();
        return fail(encryption_failed("authentication tag mismatch"));
    }
    return {};
}

Result<Bytes> open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                   std::span<const std::uint8_t> ciphertext) {
    // The size is unsigned, so subtracting from a shorter input would wrap to a huge allocation.
    // Such input gets an empty buffer and is then refused by open_into.
    Bytes out(ciphertext.size() >= kTagSize ? ciphertext.size() - kTagSize : 0);
    if (auto ok = open_into(key, nonce, ciphertext, out); !ok) return fail(ok.error());
    return out;
}

Digest sha256(std::span<const std::uint8_t> data) {
    // A context per thread: EVP_Digest makes and frees one for every chunk.
    thread_local const std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    Digest digest{};
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256_md(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1 || len != digest.size()) {
        // The return type has no room for an error, and an incomplete digest would look like a
        // real one, so the process stops.
        std::abort();
    }
    return digest;
}

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    Digest tag{};
    std::size_t len = 0;
    // A null key would mean "the key set last"; an empty key must still be set as empty.
    static const std::uint8_t kEmpty = 0;
    const std::uint8_t* key_ptr = key.empty() ? &kEmpty : key.data();
    EVP_MAC_CTX* ctx = hmac_sha256_ctx();
    // Setting the key starts a new message on the reused context, so nothing carries over from the
    // previous call.
    if (ctx == nullptr || EVP_MAC_init(ctx, key_ptr, key.size(), nullptr) != 1 ||
        EVP_MAC_update(ctx, data.data(), data.size()) != 1 ||
        EVP_MAC_final(ctx, tag.data(), &len, tag.size()) != 1 || len != tag.size()) {
        std::abort();
    }
    return tag;
}

// HKDF's extract step is an HMAC with the salt as key and the input material as data. An empty
// salt works: HMAC pads its key with zeros, which equals the 32 zero bytes the standard prescribes
// for a missing salt.
foundation::SecretArray<32> hkdf_sha256_extract(std::span<const std::uint8_t> salt,
                                                std::span<const std::uint8_t> ikm) {
    auto prk = hmac_sha256(salt, ikm);
    foundation::SecretArray<32> out{std::span<const std::uint8_t, 32>(prk)};
    // The secret array holds its own copy by now, so the plain one on the stack is wiped.
    OPENSSL_cleanse(prk.data(), prk.size());
    return out;
}

// The output can be at most 255 blocks of 32 bytes, 8160 in all; OpenSSL refuses a longer request
// and the error is returned.
std::expected<void, std::string> hkdf_sha256_expand(std::span<const std::uint8_t, 32> prk,
                                                    std::string_view info, std::span<std::uint8_t> out) {
    std::unique_ptr<EVP_KDF, CtxFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) return std::unexpected(openssl_error("HKDF unavailable"));
    std::unique_ptr<EVP_KDF_CTX, CtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return std::unexpected(openssl_error("HKDF context"));
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    char digest[] = "SHA256";
    // The parameters hold pointers, not copies, so mode, digest, prk and info must stay alive
    // until the derive call. The const_casts are there because the constructors take non-const
    // pointers, although these values are only read.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(prk.data()),
                                          prk.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        // A failed derivation may have written part of the output, so all of it is wiped. The test
        // for empty avoids passing a null pointer.
        if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
        return std::unexpected(openssl_error("HKDF expand"));
    }
    return {};
}

}  // namespace quillmere_core::domain::crypto
