#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

// The value tree that record readers work on. Unlike nlohmann's DOM it keeps an object's members in the
// order they were met and keeps repeated keys, so that a reader can refuse a key given twice.
namespace foundation::json {

struct Error {
    std::string message;

    const std::string& to_string() const { return message; }
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

// Nesting deeper than this is refused, so that hostile input cannot exhaust the stack of the recursive
// readers and destructors.
inline constexpr std::size_t max_depth = 128;

class Node;
struct Member;

class Node {
  public:
    enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };
    using Array = std::vector<Node>;
    using Object = std::vector<Member>;

    Node() = default;
    static Node null() { return Node(); }
    static Node boolean(bool b) { return Node(Value(std::in_place_index<1>, b)); }
    static Node integer(std::int64_t i) { return Node(Value(std::in_place_index<2>, i)); }
    static Node unsigned_integer(std::uint64_t u) { return Node(Value(std::in_place_index<3>, u)); }
    static Node floating(double d) { return Node(Value(std::in_place_index<4>, d)); }
    static Node string(std::string s) { return Node(Value(std::in_place_index<5>, std::move(s))); }
    static Node array(Array a = {}) { return Node(Value(std::in_place_index<6>, std::move(a))); }
    static Node object(Object o = {}) { return Node(Value(std::in_place_index<7>, std::move(o))); }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }

    // Accessors for the kind that kind() reports.
    bool as_bool() const { return std::get<1>(value_); }
    std::int64_t as_int() const { return std::get<2>(value_); }
    std::uint64_t as_uint() const { return std::get<3>(value_); }
    double as_float() const { return std::get<4>(value_); }
    const std::string& as_string() const { return std::get<5>(value_); }
    const Array& as_array() const { return std::get<6>(value_); }
    Array& as_array() { return std::get<6>(value_); }
    const Object& as_object() const { return std::get<7>(value_); }
    Object& as_object() { return std::get<7>(value_); }

    bool operator==(const Node&) const;

  private:
    using Value =
        std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object>;
    explicit Node(Value v) : value_(std::move(v)) {}

    Value value_;
};

struct Member {
    std::string key;
    Node value;

    bool operator==(const Member&) const = default;
};

// Parses JSON text strictly: one value, optionally surrounded by white space. Repeated keys are kept.
Result<Node> parse(std::string_view text);

// Values that arrive already parsed: members in the value's own order, one per key.
Result<Node> from_nlohmann(const nlohmann::json& value);
Result<Node> from_nlohmann(const nlohmann::ordered_json& value);

// The reader's description of a value in its error texts: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Node& node);

}  // namespace foundation::json
