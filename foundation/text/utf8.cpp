/*
 * Walks byte strings one UTF-8 sequence at a time. sequence_at judges the bytes at an index and
 * gives either a valid length or the number of bytes to replace; is_valid_utf8 stops at the first
 * bad spot, while utf8_lossy writes a mark there and goes on. fold_line_breaks stands apart: it
 * looks at single bytes and does not check the encoding.
 */
#include "foundation/text/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace foundation::text {
namespace {

// Length of the valid sequence at `i`, or 0 with `bad` set to the length of the maximal ill-formed
// prefix to replace (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // C0 and C1 could only start overlong forms of ASCII, so they fall to the last branch with
    // stray continuations and F5 to FF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 == 0xE0) {
        need = 2, lo = 0xA0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
        need = 2;
    } else if (b0 == 0xED) {
        need = 2, hi = 0x9F;
    } else if (b0 == 0xF0) {
        need = 3, lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
        need = 3;
    } else if (b0 == 0xF4) {
        need = 3, hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) break;
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
    }
    if (k == need + 1) return k;
    // k counts the lead and the continuations that fitted. For E2 82 78 the loop stops at k = 2:
    // one mark covers E2 82, and 78 is read afresh.
    bad = k;
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad = 0;
        const std::size_t n = sequence_at(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad = 0;
        const std::size_t n = sequence_at(bytes, i, bad);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

std::string fold_line_breaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool folding = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
            folding = true;
            continue;
        }
        if (folding && (c == ' ' || c == '\t')) continue;
        // The space waits for the next kept character, so breaks at either end of the text leave
        // none.
        if (folding && !out.empty()) out.push_back(' ');
        folding = false;
        out.push_back(c);
    }
    return out;
}

}  // namespace foundation::text
