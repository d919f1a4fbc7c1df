// RFC 3339 time stamps from the service. A stamp that reads must format to text that reads as the
// same instant.
#include "foundation/time/rfc3339.hpp"
#include "fuzz/fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace foundation::time;
    auto stamp = parse_rfc3339(fuzz::text(data, size));
    if (!stamp) return 0;
    for (const auto suffix : {UtcSuffix::Z, UtcSuffix::PlusZero}) {
        auto again = parse_rfc3339(format_rfc3339(*stamp, suffix));
        fuzz::check(again.has_value() && *again == *stamp, "a formatted time stamp does not read back");
    }
    return 0;
}
