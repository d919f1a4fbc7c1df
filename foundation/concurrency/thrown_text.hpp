#pragma once

#include <exception>
#include <string>

namespace foundation {

// In a catch block: the text of the exception being handled. It does not throw itself: when even the
// text cannot be copied, it is one short enough to need no allocation.
inline std::string thrown_text() noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        try {
            return e.what();
        } catch (...) {
            return "out of memory";
        }
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace foundation
