#pragma once

// Test support: tables of JSON inputs with the value each reads as or the exact error it gives.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/json/codec.hpp"

namespace api_types::testing {

template <class T>
struct ReadCase {
    std::string text;
    std::optional<T> value;  // none: the read must fail with `error`
    std::string error;
};

template <class T>
void expect_reading_table(const std::vector<ReadCase<T>>& cases) {
    for (const ReadCase<T>& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = foundation::json::from_json_text<T>(c.text);
        if (c.value) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_TRUE(*r == *c.value);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

template <class T>
std::string read_error(const std::string& text) {
    auto r = foundation::json::from_json_text<T>(text);
    return r ? std::string("<read>") : r.error().message;
}

}  // namespace api_types::testing
