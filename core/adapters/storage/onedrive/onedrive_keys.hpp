#pragma once

#include <expected>
#include <string>
#include <string_view>

// Object keys and the Graph addresses built from them. A key is checked whole before any address is
// made, so that a key that could step outside its folder never reaches the drive.
namespace quillmere_core::adapters::storage::onedrive {

// The reasons a key is refused, used in the error text.
inline constexpr std::string_view kReasonExpectedChunkKey = "expected {user_id}/{hash}";
inline constexpr std::string_view kReasonEmptySegment = "empty path segment";
inline constexpr std::string_view kReasonTooManySegments = "too many path segments";
inline constexpr std::string_view kReasonUnsafeSegment = "unsafe path segment";
inline constexpr std::string_view kReasonExpectedRestoredKey = "expected quillmere-restored/{user_id}/path";

// "invalid OneDrive object key `{key}`: {reason}"
std::string invalid_key_text(std::string_view key, std::string_view reason);

struct ChunkKeyParts {
    std::string_view user_id;  // as written in the key, not encoded
    std::string_view hash;
};

// A key refused for `reason` (one of the constants above).
struct KeyRefusal {
    std::string_view reason;
};

// Splits a chunk key "{user_id}/{hash}"; the parts view into `key`.
std::expected<ChunkKeyParts, KeyRefusal> parse_object_key(std::string_view key);

// Refuses "." and "..", and any backslash or NUL. Emptiness is left to the callers.
std::expected<void, KeyRefusal> validate_segment(std::string_view segment);

// Percent-encodes one path segment: controls, space, " # % / : < > ? \ ` { } DEL and every non-ASCII
// byte become %HH (upper-case hex); everything else is copied.
std::string encode_path_segment(std::string_view segment);

// The drive path below the application folder: "quillmere/{user}/{hash}" for a chunk key, or every
// segment of a "quillmere-restored/{user_id}/{path}" key, encoded and joined again.
std::expected<std::string, KeyRefusal> drive_path_for_key(std::string_view key, bool restored_files_mode);

// Addresses on the Graph service root `graph_base` (no trailing "/").
std::string item_url(std::string_view graph_base, std::string_view drive_path);
std::string content_url(std::string_view graph_base, std::string_view drive_path);
// The children of a user's chunk folder; `user_id` as written in the key.
std::string children_url(std::string_view graph_base, std::string_view user_id);

// The identity platform's token address for `tenant` (segment-encoded) below `authority_base`.
std::string token_url(std::string_view authority_base, std::string_view tenant);

// Trimmed of Unicode white space at both ends; "common" when nothing is left.
std::string normalize_tenant(std::string_view tenant);

// Every trailing "/" removed.
std::string strip_trailing_slashes(std::string_view address);

}  // namespace quillmere_core::adapters::storage::onedrive
