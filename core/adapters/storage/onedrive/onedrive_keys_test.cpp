/*
 * Checks key refusal, encoding and address building by comparing exact strings, with no network
 * involved. Most checks are tables of input and expected text, so a new rule usually needs just
 * another row. The expected reasons are spelled out rather than taken from the constants, so a
 * changed wording fails here.
 */
#include "core/adapters/storage/onedrive/onedrive_keys.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere_core::adapters::storage::onedrive {
namespace {

const std::string G = "https://graph.example/v1.0";

// Folds both outcomes into one string for the table. The "ok:" prefix keeps a returned path from
// being mistaken for a refusal reason.
std::string reason_of(std::string_view key, bool restored) {
    auto path = drive_path_for_key(key, restored);
    return path ? std::string("ok:") + *path : std::string(path.error().reason);
}

TEST(OneDriveKeys, ChunkKeysGiveItemAndContentAddresses) {
    auto path = drive_path_for_key("u1/0a1b", false);
    ASSERT_TRUE(path);
    EXPECT_EQ(item_url(G, *path), G + "/me/drive/special/approot:/quillmere/u1/0a1b");
    EXPECT_EQ(content_url(G, *path), G + "/me/drive/special/approot:/quillmere/u1/0a1b:/content");
    // The user id goes in raw and is encoded by children_url, unlike the path given to the two
    // calls above.
    EXPECT_EQ(children_url(G, "u 1"), G + "/me/drive/special/approot:/quillmere/u%201:/children");
}

TEST(OneDriveKeys, KeyChecksInBothModes) {
    struct Case {
        // An owning string with an explicit length is what lets the row with an embedded NUL keep
        // all 5 bytes; a plain literal would stop at "u/a".
        std::string key;
        bool restored;
        std::string expected;
    };
    // Several rows pin the order of the checks: "/a/b" is both empty at the front and too long,
    // and must report the empty segment.
    const Case cases[] = {
        {"abc", false, "expected {user_id}/{hash}"},
        {"/abc", false, "empty path segment"},
        {"abc/", false, "empty path segment"},
        {"a/b/c", false, "too many path segments"},
        {"a//b", false, "too many path segments"},
        {"/a/b", false, "empty path segment"},
        {"./h", false, "unsafe path segment"},
        {"u/..", false, "unsafe path segment"},
        {"u/a\\b", false, "unsafe path segment"},
        {std::string("u/a\0b", 5), false, "unsafe path segment"},
        {"u/...", false, "ok:quillmere/u/..."},
        {"u/.x", false, "ok:quillmere/u/.x"},
        {"quillmere-restored/u1/docs/report 1.pdf", true, "ok:quillmere-restored/u1/docs/report%201.pdf"},
        {"quillmere-restored/u1", true, "expected quillmere-restored/{user_id}/path"},
        {"other/u1/x", true, "expected quillmere-restored/{user_id}/path"},
        {"quillmere-restored//x", true, "empty path segment"},
        {"quillmere-restored/u1/x/", true, "empty path segment"},
        {"quillmere-restored/u1/a/../b", true, "unsafe path segment"},
        {"u1/0a1b", true, "expected quillmere-restored/{user_id}/path"},
        {"quillmere-restored/u1/x", false, "too many path segments"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reason_of(c.key, c.restored), c.expected) << c.key << " restored=" << c.restored;
    }
}

TEST(OneDriveKeys, ErrorTextNamesTheWholeKey) {
    EXPECT_EQ(invalid_key_text("a/b/c", kReasonTooManySegments),
              "invalid OneDrive object key `a/b/c`: too many path segments");
}

TEST(OneDriveKeys, SegmentEncoding) {
    // The UTF-8 row shows that two bytes become two escapes, and "100%" that a percent sign is
    // itself escaped. The rows returned unchanged guard against encoding too much.
    const std::pair<std::string, std::string> cases[] = {
        {"a b#c", "a%20b%23c"},
        {"100%", "100%25"},
        {"a:b", "a%3Ab"},
        {"\xC3\xBC", "%C3%BC"},
        {"\t", "%09"},
        {"a+b=c", "a+b=c"},
        {"x^y|z[1]", "x^y|z[1]"},
        {"a/b?c", "a%2Fb%3Fc"},
        {"\"<>`{}", "%22%3C%3E%60%7B%7D"},
        {"\\\x7F", "%5C%7F"},
        {"@!$&'()*,;~-._", "@!$&'()*,;~-._"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(encode_path_segment(in), out) << in;
}

TEST(OneDriveKeys, TenantAndBaseAddresses) {
    EXPECT_EQ(normalize_tenant(""), "common");
    EXPECT_EQ(normalize_tenant(" \t\xE2\x80\x83 "), "common");  // an em space is white space too
    EXPECT_EQ(normalize_tenant("  Contoso.onmicrosoft.com "), "Contoso.onmicrosoft.com");
    // Trimming comes first, so the outer spaces vanish and just the inner one becomes "%20".
    EXPECT_EQ(encode_path_segment(normalize_tenant(" a/b c ")), "a%2Fb%20c");
    EXPECT_EQ(strip_trailing_slashes("https://login.example///"), "https://login.example");
    EXPECT_EQ(strip_trailing_slashes("https://login.example"), "https://login.example");
}

}  // namespace
}  // namespace quillmere_core::adapters::storage::onedrive
