#pragma once

#include <chrono>
#include <string>

#include "foundation/http/http.hpp"

namespace quillmere_core::adapters::storage {

// The embedded trust roots as one PEM text: per certificate the begin line, its Base64 in lines of 76
// characters, and the end line, each line ending in "\n".
std::string trust_bundle_pem();

// The HTTPS client of one S3 adaptor: its only trust anchors are the embedded roots, never the system
// store. Every call makes a new client with its own connections. A bundle that does not load is a
// defect of the build and ends the program ("valid TLS context"). A transfer that moves less than one
// byte a second over `stall_time` is abandoned.
foundation::http::Client build_http_client(std::chrono::seconds stall_time = std::chrono::seconds(60));

}  // namespace quillmere_core::adapters::storage
