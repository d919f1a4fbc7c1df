/*
 * Encodes and decodes application/x-www-form-urlencoded text one component at a time. form_encode
 * runs each name and value through form_urlencode before joining them, so a literal "&" or "=" in
 * the output is a separator. percent_decode_lossy undoes the escaping of one component and never
 * fails.
 */
#include "foundation/url/form.hpp"

#include "foundation/text/utf8.hpp"

namespace foundation::url {

namespace {

bool stays(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
           c == '-' || c == '.' || c == '_';
}

// Returns -1 for a non-digit, which the decoder uses to leave a broken escape as written.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            // Skipping both digits keeps decoding to a single pass: "%2541" gives "%41", not "A".
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    // Repair waits for the whole text because one character may span several escapes, as in
    // "%C3%A9".
    return text::utf8_lossy(out);
}

std::string form_urlencode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (stays(c)) {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string form_encode(const FormFields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // Each pair adds at least "=", so `out` is empty only before the first, even when names
        // are empty.
        if (!out.empty()) out.push_back('&');
        out += form_urlencode(name);
        out.push_back('=');
        out += form_urlencode(value);
    }
    return out;
}

}  // namespace foundation::url
