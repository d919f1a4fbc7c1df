#pragma once

#include <optional>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "foundation/json/codec.hpp"

// A reading table for wire records: each text either reads to a value or fails with an exact message.
namespace testing_support {

template <class T>
struct ReadCase {
    std::string text;
    std::optional<T> value;  // none: the read must fail
    std::string error = {};  // the exact message when it fails
};

template <class T>
void expect_reads(std::span<const ReadCase<T>> cases) {
    for (const ReadCase<T>& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = foundation::json::from_json_text<T>(c.text);
        if (c.value) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r) << "read although it should fail";
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

template <class T>
void expect_reads(std::initializer_list<ReadCase<T>> cases) {
    expect_reads<T>(std::span<const ReadCase<T>>(cases.begin(), cases.size()));
}

// The message of a failed read, or "<read>" when it reads.
template <class T>
std::string read_error(std::string_view text) {
    auto r = foundation::json::from_json_text<T>(text);
    return r ? std::string("<read>") : r.error().message;
}

}  // namespace testing_support
