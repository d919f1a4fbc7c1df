// The S3 answers read as XML: an error body and a ListObjectsV2 page.
#include "core/adapters/storage/s3_storage_adaptor.hpp"
#include "fuzz/fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmere_core::adapters::storage;
    const std::span<const std::uint8_t> body(data, size);
    (void)read_s3_error_body(body);
    if (auto page = read_s3_list_page(body)) {
        fuzz::check(page->truncated || page->next_token.empty(), "a complete listing names a next page");
    }
    return 0;
}
