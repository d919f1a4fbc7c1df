#pragma once

// What each fuzz target defines: one input in, nothing out. A fault is a crash, a sanitizer report, or
// a broken promise of the parser that the target checks and reports through `fuzz_fail`.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzz {

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline void check(bool holds, const char* what) {
    if (!holds) fail(what);
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut in two at its first `separator` byte (the second part empty when there is none).
struct Split {
    std::string_view first;
    std::string_view rest;
};
inline Split split(std::string_view input, char separator) {
    const auto at = input.find(separator);
    if (at == std::string_view::npos) return {input, {}};
    return {input.substr(0, at), input.substr(at + 1)};
}

}  // namespace fuzz
