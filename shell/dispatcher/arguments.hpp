#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/json/codec.hpp"
#include "shell/models/request_record.hpp"

// Reading a command's arguments out of the payload that the web view sent with it.
namespace shell::dispatcher {

using Bytes = std::vector<std::uint8_t>;

// A JSON value (normally an object of named arguments), or raw bytes, which no command accepts.
using Payload = std::variant<nlohmann::json, Bytes>;

// Whether a reading failure may quote the values it met: records that hold passwords, keys or codes
// must not have them copied into the rejection text. The interface's own request records know this
// of themselves; the service's records are marked here.
enum class Quotes { Values, NoValues };

// One argument: its key in the payload object and how its type is named in the command table. For an
// optional argument T is std::optional<U>: an absent member and a null one both mean "not given".
template <class T>
struct Arg {
    using Type = T;
    std::string_view key;
    std::string_view kind;
    Quotes quotes = Quotes::Values;
};

struct ArgInfo {
    std::string_view key;
    std::string_view kind;
    bool optional = false;

    bool operator==(const ArgInfo&) const = default;
};

namespace detail {

template <class T>
inline constexpr bool is_optional = false;
template <class U>
inline constexpr bool is_optional<std::optional<U>> = true;

template <class T>
foundation::json::Result<T> read_value(const nlohmann::json& value) {
    if constexpr (std::is_base_of_v<models::RequestRecord, T>)
        return models::read_request<T>(value);
    else
        return foundation::json::from_json_value<T>(value);
}

inline std::string rejection(std::string_view command, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

}  // namespace detail

template <class T>
constexpr ArgInfo info(const Arg<T>& arg) {
    return {arg.key, arg.kind, detail::is_optional<T>};
}

// The argument's value, or the rejection text "invalid args `{key}` for command `{command}`: {reason}".
template <class T>
std::expected<T, std::string> read_argument(std::string_view command, const Payload& payload,
                                            const Arg<T>& arg) {
    const auto* value = std::get_if<nlohmann::json>(&payload);
    if (!value)
        return std::unexpected(detail::rejection(
            command, arg.key,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                        command, arg.key)));
    const nlohmann::json* member = nullptr;
    if (value->is_object())
        if (const auto it = value->find(arg.key); it != value->end()) member = &*it;
    if (!member) {
        if constexpr (detail::is_optional<T>) {
            return T{};
        } else {
            return std::unexpected(detail::rejection(
                command, arg.key, fmt::format("command {} missing required key {}", command, arg.key)));
        }
    }
    auto read = detail::read_value<T>(*member);
    if (!read) {
        foundation::json::Error error = std::move(read.error());
        if (arg.quotes == Quotes::NoValues) error = foundation::json::without_values(std::move(error));
        return std::unexpected(detail::rejection(command, arg.key, error.message));
    }
    return std::move(*read);
}

// ---- declaring arguments, named as the command table names their types ----

inline constexpr Arg<std::string> text(std::string_view key) {
    return {key, "text"};
}
inline constexpr Arg<foundation::Uuid> uuid(std::string_view key) {
    return {key, "UUID text"};
}
inline constexpr Arg<Bytes> byte_array(std::string_view key) {
    return {key, "byte array"};
}
inline constexpr Arg<std::uint64_t> u64(std::string_view key) {
    return {key, "unsigned 64-bit integer"};
}
inline constexpr Arg<std::int64_t> i64(std::string_view key) {
    return {key, "signed 64-bit integer"};
}
inline constexpr Arg<std::int32_t> i32(std::string_view key) {
    return {key, "signed 32-bit integer"};
}
template <foundation::json::Readable T>
constexpr Arg<T> record(std::string_view key, std::string_view name, Quotes quotes = Quotes::Values) {
    return {key, name, quotes};
}
template <foundation::json::Readable T>
constexpr Arg<std::vector<T>> list_of(std::string_view key, std::string_view name) {
    return {key, name};
}
template <class T>
constexpr Arg<std::optional<T>> optional(Arg<T> arg) {
    return {arg.key, arg.kind, arg.quotes};
}

}  // namespace shell::dispatcher
