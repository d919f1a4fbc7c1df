/*
 * Checks minisign parsing and verification against fixture files: a public key, a signed file and
 * its signature text. The damaged signatures are mostly built at run time from the good one, by
 * replacing a line or flipping a bit, so such a case differs from a valid text in one place. The
 * expected error texts are compared whole, which ties each alteration to the check that must catch
 * it.
 */
#include "shell/updater/minisign.hpp"

#include <gtest/gtest.h>

#include "foundation/encoding/encoding.hpp"
#include "shell/testing/updater/test_support.hpp"

namespace shell::updater {
namespace {

using test_support::fixture_bytes;
using test_support::fixture_text;

// A final newline adds no empty line: "a\nb\n" gives "a" and "b", since the loop ends once `start`
// reaches the size. Without a final newline the count passed to substr is larger than the rest,
// and substr cuts it to fit.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto at = text.find('\n', start);
        lines.push_back(text.substr(start, at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return lines;
}

// The .minisig text with line `index` (0-based) replaced.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
    // at() throws on an index past the last line, so a wrong index stops the test instead of
    // leaving the text unaltered.
    auto lines = split_lines(text);
    lines.at(index) = line;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// The Base64 line `index` with one bit of byte `byte` flipped.
std::string flip(const std::string& text, std::size_t index, std::size_t byte) {
    // Decoding, flipping and encoding again keeps the line valid Base64 of the same length, so the
    // text still parses and only the verification can refuse it.
    auto lines = split_lines(text);
    auto bytes = foundation::encoding::base64_decode(lines.at(index)).value();
    bytes.at(byte) ^= 0x01;
    return with_line(text, index, foundation::encoding::base64_encode(bytes));
}

struct Minisign : ::testing::Test {
    MinisignPublicKey key = parse_minisign_public_key(fixture_text("trusted.pub")).value();
    std::vector<std::uint8_t> data = fixture_bytes("update.bin");
    std::string signature = fixture_text("update.bin.minisig");
};

TEST_F(Minisign, AFileSignedByTheMinisignToolVerifiesAndAnswersItsTrustedComment) {
    EXPECT_EQ(key_id_text(key.key_id), "708DB5E4F8552030");  // as the tool printed it
    const auto parsed = parse_minisign_signature(signature).value();
    EXPECT_EQ(parsed.key_id, key.key_id);
    EXPECT_EQ(verify_minisign(key, parsed, data).value(), "file:update.bin version:1.4.0");

    // The key file's Base64 line alone reads the same.
    const std::string pub = fixture_text("trusted.pub");
    const auto line = pub.substr(pub.find('\n') + 1);
    EXPECT_EQ(parse_minisign_public_key(line).value().key, key.key);
}

TEST_F(Minisign, EachAlterationIsRefusedWithItsReason) {
    struct Case {
        const char* name;
        std::string signature;
        std::vector<std::uint8_t> data;
        std::string error;
    };
    auto changed_data = data;
    changed_data.back() ^= 0x20;
    auto truncated = data;
    truncated.resize(truncated.size() - 1);
    // Byte 40 of the signature line lies past the 2 algorithm bytes and the 8 key id bytes, so the
    // key still matches and the signature itself fails.
    const std::vector<Case> cases = {
        {"another key", fixture_text("update.bin.other-key.minisig"), data,
         "signature was made with key FB02F564911161B3, not the trusted key 708DB5E4F8552030"},
        {"signature bit", flip(signature, 1, 40), data, "signature does not match the file"},
        {"changed file", signature, changed_data, "signature does not match the file"},
        {"truncated file", signature, truncated, "signature does not match the file"},
        {"trusted comment", with_line(signature, 2, "trusted comment: file:update.bin version:9.9.9"), data,
         "trusted comment does not match its signature"},
        {"global signature bit", flip(signature, 3, 5), data, "trusted comment does not match its signature"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_minisign_signature(c.signature);
        // Parsing has to succeed for each case; otherwise the refusal below would not come from
        // verify_minisign.
        ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
        auto verified = verify_minisign(key, *parsed, c.data);
        ASSERT_FALSE(verified) << c.name;
        EXPECT_EQ(verified.error(), c.error) << c.name;
    }
}

TEST_F(Minisign, MalformedOrLegacyTextsDoNotRead) {
    EXPECT_EQ(parse_minisign_signature(fixture_text("update.bin.legacy.minisig")).error(),
              "legacy minisign signatures are not accepted");
    // Four Base64 characters without padding decode to 3 bytes, so the short lines pass the Base64
    // check and fail on their length.
    const std::vector<std::pair<std::string, std::string>> signatures = {
        {"", "signature is not a minisign signature"},
        {with_line(signature, 2, "comment: x"), "signature is not a minisign signature"},
        {with_line(signature, 1, "not base64!"), "signature is not valid Base64"},
        {with_line(signature, 1, "RUQw"), "signature has the wrong length"},
        {with_line(signature, 3, "AAAA"), "global signature has the wrong length"},
    };
    for (const auto& [text, error] : signatures)
        EXPECT_EQ(parse_minisign_signature(text).error(), error) << text;

    EXPECT_EQ(parse_minisign_public_key("untrusted comment: x\n").error(),
              "public key is not a minisign public key");
    EXPECT_EQ(parse_minisign_public_key("RWQw").error(), "public key has the wrong length");
}

}  // namespace
}  // namespace shell::updater
