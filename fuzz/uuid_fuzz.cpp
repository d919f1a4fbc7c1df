// UUID text from the service and the interface. One that reads writes back as the same text in lower
// case, and reads again as the same value.
#include <cctype>

#include "foundation/uuid/uuid.hpp"
#include "fuzz/fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text(data, size);
    auto uuid = foundation::Uuid::parse(input);
    if (!uuid) return 0;
    const std::string written = uuid->to_string();
    fuzz::check(written.size() == input.size(), "a UUID reads from text of another length");
    for (std::size_t i = 0; i < written.size(); ++i) {
        const auto lower = static_cast<char>(std::tolower(static_cast<unsigned char>(input[i])));
        fuzz::check(written[i] == lower, "a UUID writes back as other text");
    }
    auto again = foundation::Uuid::parse(written);
    fuzz::check(again.has_value() && *again == *uuid, "a written UUID does not read back");
    return 0;
}
