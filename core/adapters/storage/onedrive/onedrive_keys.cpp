/*
 * Turns object keys into percent-encoded drive paths and puts those paths into service addresses.
 * A key is split at its slashes, each piece is checked raw, then encoded, and the pieces are
 * joined again; a refusal comes back as a KeyRefusal with no path. item_url and content_url expect
 * a path that is already encoded, while children_url and token_url encode their raw argument
 * themselves.
 */
#include "core/adapters/storage/onedrive/onedrive_keys.hpp"

#include <cstdint>
#include <vector>

#include "core/adapters/storage/sftp/sftp_paths.hpp"

namespace quillmere_core::adapters::storage::onedrive {

namespace {

constexpr std::string_view kRestoredRoot = "quillmere-restored";
constexpr std::string_view kChunkRoot = "quillmere";
constexpr std::string_view kAppRoot = "/me/drive/special/approot:/";

// The upper bound takes in DEL and each byte of a multi-byte UTF-8 character. "/" has to be listed
// or one segment could turn into two, ":" because the addresses use it to mark where the drive
// path ends, and "%" so that a name holding "%20" goes out as "%2520".
bool must_encode(std::uint8_t byte) {
    if (byte < 0x20 || byte >= 0x7F) return true;
    switch (byte) {
        case ' ':
        case '"':
        case '#':
        case '%':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '`':
        case '{':
        case '}':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string invalid_key_text(std::string_view key, std::string_view reason) {
    std::string text = "invalid OneDrive object key `";
    text += key;
    text += "`: ";
    text += reason;
    return text;
}

std::expected<void, KeyRefusal> validate_segment(std::string_view segment) {
    // Encoding leaves dots alone, so "." and ".." must be refused here or they would reach the
    // address as path steps. The whole segment is compared, so "..." passes.
    if (segment == "." || segment == ".." || segment.find('\\') != std::string_view::npos ||
        segment.find('\0') != std::string_view::npos) {
        return std::unexpected(KeyRefusal{kReasonUnsafeSegment});
    }
    return {};
}

// The order of the checks decides the reason: "/a/b" has an empty user_id and is reported as such,
// while "a//b" leaves "/b" as the hash and fails for too many segments.
std::expected<ChunkKeyParts, KeyRefusal> parse_object_key(std::string_view key) {
    const std::size_t slash = key.find('/');
    if (slash == std::string_view::npos) return std::unexpected(KeyRefusal{kReasonExpectedChunkKey});
    const std::string_view user_id = key.substr(0, slash);
    const std::string_view hash = key.substr(slash + 1);
    if (user_id.empty() || hash.empty()) return std::unexpected(KeyRefusal{kReasonEmptySegment});
    if (hash.find('/') != std::string_view::npos) return std::unexpected(KeyRefusal{kReasonTooManySegments});
    if (auto ok = validate_segment(user_id); !ok) return std::unexpected(ok.error());
    if (auto ok = validate_segment(hash); !ok) return std::unexpected(ok.error());
    return ChunkKeyParts{user_id, hash};
}

std::string encode_path_segment(std::string_view segment) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (const char c : segment) {
        // char may be signed, and a negative value would give a negative index into kHex. As an
        // unsigned byte, 0xC3 splits into 0xC and 0x3.
        const auto byte = static_cast<std::uint8_t>(c);
        if (must_encode(byte)) {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

std::expected<std::string, KeyRefusal> drive_path_for_key(std::string_view key, bool restored_files_mode) {
    if (!restored_files_mode) {
        auto parts = parse_object_key(key);
        if (!parts) return std::unexpected(parts.error());
        std::string path(kChunkRoot);
        path += '/';
        path += encode_path_segment(parts->user_id);
        path += '/';
        path += encode_path_segment(parts->hash);
        return path;
    }
    std::vector<std::string_view> segments;
    // Empty pieces are kept, so a trailing "/" yields an empty last segment that the loop below
    // refuses.
    for (std::size_t start = 0;;) {
        const std::size_t end = key.find('/', start);
        segments.push_back(
            key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // "quillmere-restored//x" counts as three segments, passes here and is refused below as empty.
    if (segments.size() < 3 || segments.front() != kRestoredRoot) {
        return std::unexpected(KeyRefusal{kReasonExpectedRestoredKey});
    }
    std::string path;
    for (const std::string_view segment : segments) {
        if (segment.empty()) return std::unexpected(KeyRefusal{kReasonEmptySegment});
        if (auto ok = validate_segment(segment); !ok) return std::unexpected(ok.error());
        if (!path.empty()) path += '/';
        path += encode_path_segment(segment);
    }
    return path;
}

std::string item_url(std::string_view graph_base, std::string_view drive_path) {
    std::string url(graph_base);
    url += kAppRoot;
    url += drive_path;
    return url;
}

std::string content_url(std::string_view graph_base, std::string_view drive_path) {
    return item_url(graph_base, drive_path) + ":/content";
}

std::string children_url(std::string_view graph_base, std::string_view user_id) {
    std::string path(kChunkRoot);
    path += '/';
    path += encode_path_segment(user_id);
    return item_url(graph_base, path) + ":/children";
}

std::string token_url(std::string_view authority_base, std::string_view tenant) {
    // Encoding holds the tenant to one path segment.
    return std::string(authority_base) + "/" + encode_path_segment(tenant) + "/oauth2/v2.0/token";
}

std::string normalize_tenant(std::string_view tenant) {
    const std::string_view trimmed = sftp::trim_white_space(tenant);
    return trimmed.empty() ? std::string("common") : std::string(trimmed);
}

std::string strip_trailing_slashes(std::string_view address) {
    while (!address.empty() && address.back() == '/') address.remove_suffix(1);
    return std::string(address);
}

}  // namespace quillmere_core::adapters::storage::onedrive
