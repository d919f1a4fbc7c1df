#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/applications/backup/browse.hpp"

namespace quillmere_testing {

// Every backed-up file of a configuration with its path opened, page after page; a small page size
// makes the cursor's round trips part of the test.
template <class E>
std::vector<api_types::remote_file_version::BackedUpFile> every_backed_up_file(
    const E& env, const quillmere_core::domain::DerivedKeys& keys, const foundation::Uuid& config_id,
    std::int64_t page_size) {
    std::vector<api_types::remote_file_version::BackedUpFile> files;
    std::optional<std::vector<std::uint8_t>> cursor;
    do {
        auto page = quillmere_core::applications::backup::list_backed_up_files(env, keys, config_id, cursor,
                                                                               page_size);
        EXPECT_TRUE(page) << page.error();
        if (!page) break;
        for (auto& f : page->files) files.push_back(std::move(f));
        cursor = page->has_more ? page->next_cursor : std::nullopt;
    } while (cursor);
    return files;
}

}  // namespace quillmere_testing
