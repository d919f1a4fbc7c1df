// The recovery-key text as the user types it: white space and "-" anywhere, any case. A text that
// reads must show again as the one canonical text, which reads as the same secret.
#include "core/domain/recovery_key.hpp"
#include "fuzz/fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using quillmere_core::domain::RecoverySecret;
    auto secret = RecoverySecret::from_display_string(fuzz::text(data, size));
    if (!secret) return 0;
    const std::string shown = secret->to_display_string();
    fuzz::check(shown.size() == 73, "a recovery key text is not 73 characters");
    auto again = RecoverySecret::from_display_string(shown);
    fuzz::check(again.has_value() && *again == *secret, "a shown recovery key does not read back");
    return 0;
}
