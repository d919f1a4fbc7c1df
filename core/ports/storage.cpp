/*
 * Checks object keys and prefixes as text and reports the first broken rule as a validation error;
 * both public checks settle empty input themselves, then share one helper.
 */
#include "core/ports/storage.hpp"

#include <string_view>

namespace quillmere_core::ports {
namespace {

// Needs a non-empty key: front() on an empty view is undefined.
Result<void> check_text(std::string_view key) {
    auto refuse = [](const char* why) {
        return fail(AppError::validation(std::string("Invalid object key: ") + why));
    };
    if (key.front() == '/' || key.front() == '\\') return refuse("leading separator");
    if (key.find('\\') != std::string_view::npos) return refuse("backslash");
    if (key.find('\0') != std::string_view::npos) return refuse("NUL byte");
    std::size_t start = 0;
    while (start <= key.size()) {
        // The last segment has no slash after it, so npos is capped to the size: "a/.." gives "a",
        // then "..", and is refused; "a..b" passes.
        const std::size_t end = std::min(key.find('/', start), key.size());
        if (key.substr(start, end - start) == "..") return refuse("'..' segment");
        start = end + 1;
    }
    return {};
}

}  // namespace

Result<void> check_object_key(const ObjectKey& key) {
    if (key.as_str().empty()) return fail(AppError::validation("Invalid object key: empty"));
    return check_text(key.as_str());
}

Result<void> check_object_prefix(const ObjectKey& prefix) {
    if (prefix.as_str().empty()) return {};
    return check_text(prefix.as_str());
}

}  // namespace quillmere_core::ports
