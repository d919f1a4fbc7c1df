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

}  // namespace foundation::text
