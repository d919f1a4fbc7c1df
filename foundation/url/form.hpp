#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The application/x-www-form-urlencoded form of the WHATWG URL standard, as OAuth bodies, sign-in
// addresses and sign-in callbacks use it.
namespace foundation::url {

// Byte by byte over the UTF-8 text: A-Z a-z 0-9 "*" "-" "." "_" stay, a space becomes "+", every other
// byte becomes "%" and two upper-case hex digits.
std::string form_urlencode(std::string_view value);

// Valid "%HH" escapes to bytes (a "%" without two hex digits stays as written), with "+" to a space
// when asked; bytes that do not form UTF-8 become U+FFFD. With "+" as a space it decodes one name or
// value of form data, once the data is split at "&" and "=".
std::string percent_decode_lossy(std::string_view text, bool plus_is_space);

using FormFields = std::vector<std::pair<std::string, std::string>>;

// "k1=v1&k2=v2" with every name and value encoded, in the order given.
std::string form_encode(const FormFields& fields);

}  // namespace foundation::url
