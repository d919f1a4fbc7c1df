#pragma once

#include <string>
#include <string_view>

// UTF-8 checks for byte strings that come from the operating system (file names), which may hold any
// bytes.
namespace foundation::text {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Each maximal ill-formed subsequence becomes one U+FFFD, as Unicode recommends; valid input is
// returned unchanged.
std::string utf8_lossy(std::string_view bytes);

// `text` on one line: each run of line breaks, with the spaces and tabs around it, becomes one space
// (none at the ends). For outside text quoted in error texts and log lines, where a break would start
// what looks like a record of its own.
std::string fold_line_breaks(std::string_view text);

}  // namespace foundation::text
