#pragma once

#include <type_traits>

#include <nlohmann/json.hpp>

#include "foundation/json/codec.hpp"

// What every request record of the interface shares, and its one reader.
namespace shell::models {

// Request records are read once from the invocation's arguments and moved into the command; they are
// never copied, written or printed, so the secrets some of them hold exist once.
struct RequestRecord {
    RequestRecord() = default;
    RequestRecord(const RequestRecord&) = delete;
    RequestRecord& operator=(const RequestRecord&) = delete;
    RequestRecord(RequestRecord&&) = default;
    RequestRecord& operator=(RequestRecord&&) = default;
};

// Records holding a password, a key or a credential say so, so that their reading errors quote no text
// value: a secret sent in the wrong place must not come back in the rejection.
template <class T>
inline constexpr bool holds_secrets = false;

// Reads a request record from the invocation's argument value: members in ascending byte order of their
// keys, unknown members skipped, missing ones reported in declaration order, or the array form.
template <class T>
requires std::is_base_of_v<RequestRecord, T> foundation::json::Result<T> read_request(
    const nlohmann::json& value) {
    if constexpr (holds_secrets<T>) {
        return foundation::json::from_json_value_redacted<T>(value);
    } else {
        return foundation::json::from_json_value<T>(value);
    }
}

}  // namespace shell::models
