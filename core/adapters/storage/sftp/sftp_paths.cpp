/*
 * Checks SFTP settings, remote folders and object keys, builds and splits remote paths, and sorts
 * client failures into AppError kinds by reading their text. White space trimming underlies the
 * settings checks: a folder is trimmed and loses its trailing slashes, and the settings check runs
 * that same step only for its error. The random upload suffix and the temporary-name test agree on
 * 16 letters or digits, and the key check relies on that test to refuse such names. The functions
 * keep no state of their own between calls.
 */
#include "core/adapters/storage/sftp/sftp_paths.hpp"

#include <cctype>

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "foundation/random/random.hpp"

namespace quillmere_core::adapters::storage::sftp {

namespace {

// Length of the White_Space character that `text` begins with, or 0.
std::size_t leading_space_length(std::string_view text) {
    if (text.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
    // The size is tested before the second byte is read, so text cut off inside a character gives
    // 0 instead of a read past the end.
    if (text.size() >= 2 && b0 == 0xc2) {
        const auto b1 = static_cast<unsigned char>(text[1]);
        if (b1 == 0x85 || b1 == 0xa0) return 2;  // U+0085, U+00A0
    }
    if (text.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(text[1]);
        const auto b2 = static_cast<unsigned char>(text[2]);
        if (b0 == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;  // U+1680
        // The range stops at 0x8a because the next character, U+200B zero width space, does not
        // have the White_Space property.
        if (b0 == 0xe2 && b1 == 0x80 &&
            ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) {
            return 3;  // U+2000-200A, U+2028, U+2029, U+202F
        }
        if (b0 == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;  // U+205F
        if (b0 == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
    }
    return 0;
}

// Tries the last 1, 2 and 3 bytes and accepts a suffix only if it is exactly one space character.
// For text ending in U+3000 (e3 80 80), the suffixes "80" and "80 80" give 0 and the third gives
// 3.
std::size_t trailing_space_length(std::string_view text) {
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        // Longer suffixes cannot fit either, and the subtraction below would wrap around.
        if (text.size() < n) break;
        const std::size_t len = leading_space_length(text.substr(text.size() - n));
        if (len == n) return n;
    }
    return 0;
}

// Changes only the bytes A to Z, whatever the locale, so UTF-8 sequences pass through intact.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool contains_any(const std::string& haystack, std::initializer_list<std::string_view> needles) {
    for (std::string_view needle : needles) {
        if (haystack.find(needle) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// The code is the index, so the order of the names is the mapping; 14 and above give "Unknown
// status". The wording matters beyond display, since the failure checks below search for phrases
// such as "no such file" and "already exists".
std::string_view sftp_status_name(unsigned code) {
    // 0 to 8 are protocol version 3. libssh reports some later codes itself: for a version 3
    // "Failure" on mkdir it checks the path and reports 11 when the directory is already there.
    static constexpr std::array<std::string_view, 14> names = {
        "Ok",
        "Eof",
        "No such file",
        "Permission denied",
        "Failure",
        "Bad message",
        "No connection",
        "Connection lost",
        "Operation unsupported",
        "Invalid handle",
        "No such path",
        "File already exists",
        "Write protected",
        "No media",
    };
    return code < names.size() ? names[code] : std::string_view("Unknown status");
}

// Strips one character per step from each end until none is left; text made only of white space
// ends up empty. The result is a view into the caller's buffer and must not outlive it.
std::string_view trim_white_space(std::string_view text) {
    while (std::size_t n = leading_space_length(text)) text.remove_prefix(n);
    while (std::size_t n = trailing_space_length(text)) text.remove_suffix(n);
    return text;
}

// Trims first, so " /data/" passes the leading slash test and becomes "/data". The slash loop
// stops at one character, which keeps "//" from shrinking to nothing. Doubled slashes inside the
// path stay.
Result<std::string> normalize_root_path(std::string_view path) {
    std::string_view trimmed = trim_white_space(path);
    if (trimmed.empty()) return fail(AppError::validation("SFTP remote folder is required"));
    if (trimmed.front() != '/') return fail(AppError::validation("SFTP remote folder must start with /"));
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (trimmed == "/") return std::string("/");
    return std::string(trimmed);
}

// Reports the first problem in a fixed order: server, port, username, folder, then credentials.
// The normalized folder is discarded, so a caller that needs it has to call normalize_root_path
// itself.
Result<void> validate_sftp_config(const SftpSettings& settings) {
    if (trim_white_space(settings.host).empty()) return fail(AppError::validation("SFTP server is required"));
    if (settings.port == 0) return fail(AppError::validation("SFTP port must be between 1 and 65535"));
    if (trim_white_space(settings.username).empty()) {
        return fail(AppError::validation("SFTP username is required"));
    }
    if (auto root = normalize_root_path(settings.remote_root_path); !root) return fail(root.error());
    if (const auto* password = std::get_if<SftpPasswordAuth>(&settings.auth)) {
        // The password is tested untrimmed, so a single blank is accepted, while a private key of
        // blanks alone is refused.
        if (password->password.empty()) return fail(AppError::validation("SFTP password is required"));
    } else if (const auto* key = std::get_if<SftpPrivateKeyAuth>(&settings.auth)) {
        if (trim_white_space(key->private_key_pem).empty()) {
            return fail(AppError::validation("SFTP private key is required"));
        }
    }
    return {};
}

// Needs at least one character before the marker. The marker has 21 characters and the suffix 16,
// so a name of 37 or fewer is rejected, which also keeps the subtraction below from wrapping.
bool is_upload_temp_name(std::string_view name) {
    constexpr std::size_t kSuffix = 16;
    if (name.size() <= kUploadMarker.size() + kSuffix) return false;
    const std::string_view marker =
        name.substr(name.size() - kSuffix - kUploadMarker.size(), kUploadMarker.size());
    if (marker != kUploadMarker) return false;
    for (const char c : name.substr(name.size() - kSuffix)) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold for UTF-8 bytes.
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

Result<void> validate_object_key(std::string_view key) {
    if (key.empty()) return fail(AppError::validation("SFTP object key is required"));
    if (key.front() == '/' || key.front() == '\\' || key.find('\\') != std::string_view::npos) {
        return fail(AppError::validation("SFTP object key must be relative"));
    }
    // The SFTP library takes C strings: a NUL would silently cut the path short and address
    // another file.
    if (key.find('\0') != std::string_view::npos) {
        return fail(AppError::validation("SFTP object key must not contain NUL"));
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t end = key.find('/', start);
        // With a trailing slash, start equals the key's size here; substr allows that and gives an
        // empty segment, which passes.
        const std::string_view segment =
            key.substr(start, end == std::string_view::npos ? key.npos : end - start);
        // Only a segment that is exactly ".." is refused; "..a" and "..." are ordinary names.
        if (segment == "..") {
            return fail(AppError::validation("SFTP object key must not contain path traversal"));
        }
        // Such a name is never listed and may be swept as a leftover upload.
        if (is_upload_temp_name(segment)) {
            return fail(AppError::validation("SFTP object key must not be an upload's temporary name"));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return {};
}

// Puts exactly one slash between root and key: "/data/" and "/u/h" give "/data/u/h".
std::string join_remote_path(std::string_view root, std::string_view key) {
    while (!key.empty() && key.front() == '/') key.remove_prefix(1);
    if (root == "/") return "/" + std::string(key);
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    return std::string(root) + "/" + std::string(key);
}

// Cuts the last segment and the one slash before it, so "a//b" gives "a/". A path with no slash
// left after trailing ones are dropped has no parent.
std::optional<std::string> parent_remote_path(std::string_view path) {
    if (path == "/") return std::nullopt;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    if (slash == 0) return std::string("/");
    return std::string(path.substr(0, slash));
}

Result<std::string> random_suffix() {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    out.reserve(16);
    while (out.size() < 16) {
        std::array<std::uint8_t, 4> draw{};
        if (auto filled = foundation::random::fill(draw); !filled)
            return fail(AppError::from_random(filled.error()));
        const std::uint32_t value = (std::uint32_t{draw[0]} << 24) | (std::uint32_t{draw[1]} << 16) |
                                    (std::uint32_t{draw[2]} << 8) | std::uint32_t{draw[3]};
        // The first byte drawn is the most significant, so it alone supplies these six bits: 0x68
        // gives 26, which is 'a'.
        const std::uint32_t top = value >> 26;
        if (top > 61) continue;  // keeps the choice uniform over 62 characters
        out.push_back(alphabet[top]);
    }
    return out;
}

bool is_not_found_error(const SftpFailure& failure) {
    // Only the text counts, not the status code. The needles must be lower case because the text
    // is lowered first.
    return contains_any(lower_ascii(failure.text),
                        {"no such file", "not found", "no such path", "does not exist"});
}

bool is_already_exists_error(const SftpFailure& failure) {
    return contains_any(lower_ascii(failure.text), {"already exists", "file exists"});
}

AppError map_sftp_error(const SftpFailure& failure, std::string_view context) {
    std::string message = fmt::format("{}: {}", context, failure.text);
    ErrorSource source{"sftp", failure.text};
    // Not-found is tested before permission, so "Permission denied: path not found" becomes not
    // found. Whatever matches neither group falls through to a network error, including "already
    // exists" texts.
    if (is_not_found_error(failure)) return AppError::not_found(std::move(message), std::move(source));
    if (contains_any(lower_ascii(failure.text), {"permission denied", "access denied"})) {
        return AppError::permission_denied(std::move(message), std::move(source));
    }
    return AppError::network(std::move(message), std::move(source));
}

}  // namespace quillmere_core::adapters::storage::sftp
