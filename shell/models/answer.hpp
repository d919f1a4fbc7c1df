#pragma once

#include <string>
#include <utility>

#include "foundation/json/codec.hpp"
#include "shell/error/command_error.hpp"

// How the outcome of a command becomes the answer of its invocation.
namespace shell::models {

// `ok`: `json` is the result's compact JSON text ("null" for a command without a result). Otherwise
// `json` is the text of the error's {"code", "message"} object, the invocation's failure value.
struct Answer {
    bool ok = false;
    std::string json;
    bool operator==(const Answer&) const = default;
};

template <foundation::json::Writable T>
std::string result_text(const T& value) {
    return foundation::json::to_json_text(value);
}

template <foundation::json::Writable T>
Answer answer(error::CommandResult<T> outcome) {
    if (!outcome) return {false, std::move(outcome.error()).to_json_text()};
    return {true, result_text(*outcome)};
}

inline Answer answer(error::CommandResult<void> outcome) {
    if (!outcome) return {false, std::move(outcome.error()).to_json_text()};
    return {true, "null"};
}

}  // namespace shell::models
