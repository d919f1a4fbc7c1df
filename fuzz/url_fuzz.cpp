// URLs from settings and from the service (redirect targets, endpoints), reference resolution, and the
// percent and form decoders. The input is a URL, then optionally a line break and a reference to
// resolve against it. A URL that reads writes back to text that reads as the same URL.
#include "foundation/url/form.hpp"
#include "foundation/url/url.hpp"
#include "fuzz/fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace url = foundation::url;
    const std::string_view input = fuzz::text(data, size);
    const auto [base_text, reference] = fuzz::split(input, '\n');

    if (auto base = url::Url::parse(base_text)) {
        auto again = url::Url::parse(base->to_string());
        fuzz::check(again.has_value() && *again == *base, "a written URL does not read back");
        if (auto joined = base->join(reference)) {
            auto reread = url::Url::parse(joined->to_string());
            fuzz::check(reread.has_value() && *reread == *joined, "a resolved URL does not read back");
        }
    }
    if (auto decoded = url::percent_decode(input)) {
        auto back = url::percent_decode(url::percent_encode(*decoded));
        fuzz::check(back.has_value() && *back == *decoded, "percent-decoded text does not survive encoding");
    }
    (void)url::remove_dot_segments(input);
    const std::string form = url::percent_decode_lossy(input, true);
    fuzz::check(url::percent_decode_lossy(url::form_urlencode(form), true) == form,
                "form-decoded text does not survive");
    return 0;
}
