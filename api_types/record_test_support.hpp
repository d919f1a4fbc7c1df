#pragma once

// Helpers for the record tests: a record read from text is written back, so that one expected text
// checks both the reading and the canonical writing.
#include <string>
#include <string_view>

#include "foundation/json/codec.hpp"

namespace api_types::testing {

using Rewrite = std::string (*)(std::string_view);

// The compact text the record writes after reading `text`, or "error: " and the reader's message.
template <class T>
std::string rewrite(std::string_view text) {
    auto r = foundation::json::from_json_text<T>(text);
    if (!r) return "error: " + r.error().message;
    return foundation::json::to_json_text(*r);
}

// The same for a value that arrives parsed, as IPC arguments do.
template <class T>
std::string rewrite_value(std::string_view text) {
    auto r = foundation::json::from_json_value<T>(nlohmann::json::parse(text));
    if (!r) return "error: " + r.error().message;
    return foundation::json::to_json_text(*r);
}

struct RewriteCase {
    Rewrite read;
    std::string input;
    std::string expected;  // the written text, or "error: ..."
};

// "@1".."@4" in a text stand for four fixed UUIDs, to keep the tables readable.
inline std::string ids(std::string text) {
    static constexpr std::string_view uuids[] = {
        "0190d7a2-1111-7abc-8def-000000000001", "0190d7a2-2222-7abc-8def-000000000002",
        "0190d7a2-3333-7abc-8def-000000000003", "0190d7a2-4444-7abc-8def-000000000004"};
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
        const char digit = at + 1 < text.size() ? text[at + 1] : '\0';
        if (digit < '1' || digit > '4') {
            ++at;
            continue;
        }
        const auto& uuid = uuids[digit - '1'];
        text.replace(at, 2, uuid);
        at += uuid.size();
    }
    return text;
}

}  // namespace api_types::testing
