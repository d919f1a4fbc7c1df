#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/json/node.hpp"
#include "foundation/time/rfc3339.hpp"
#include "foundation/uuid/uuid.hpp"

// The one JSON record codec. A type gets its reading and writing from a Codec<T> specialisation: built in
// for scalars, texts, UUIDs, timestamps, optionals and lists; derived from a declaration for records
// (QM_JSON_RECORD), unit enums (QM_JSON_ENUM) and data-carrying enums (QM_JSON_UNION); hand-written only
// for records with a shape of their own.
//
// Writing produces nlohmann::ordered_json so that keys keep their declared order. Error texts name no
// position in the input, and a failure inside a list or nested record does not name where it was.
namespace foundation::json {

// ---- error texts, one style for every reader ----

Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error invalid_type(const Node& found, std::string_view expected);
Error invalid_type(std::string_view unexpected, std::string_view expected);
Error invalid_value(const Node& found, std::string_view expected);
Error invalid_value(std::string_view unexpected, std::string_view expected);
Error invalid_length(std::size_t count, std::string_view expected);
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);
Error trailing_characters();

// "struct Name with N elements" ("1 element" for one), the expectation of a too-short array form.
std::string struct_length_text(std::string_view name, std::size_t fields);
inline constexpr std::string_view too_many_elements = "fewer elements in array";

// ---- the codec customisation point ----

template <class T>
struct Codec;  // static Result<T> read(const Node&); static nlohmann::ordered_json write(const T&);

template <class T>
concept Readable = requires(const Node& n) {
    { Codec<T>::read(n) } -> std::same_as<Result<T>>;
};

template <class T>
concept Writable = requires(const T& v) {
    { Codec<T>::write(v) } -> std::same_as<nlohmann::ordered_json>;
};

// ---- built-in types ----

template <>
struct Codec<Node> {
    static Result<Node> read(const Node& n) { return n; }
};

template <>
struct Codec<bool> {
    static Result<bool> read(const Node& n);
    static nlohmann::ordered_json write(bool v) { return v; }
};

template <>
struct Codec<std::string> {
    static Result<std::string> read(const Node& n);
    static nlohmann::ordered_json write(const std::string& v) { return v; }
};

template <>
struct Codec<double> {
    static Result<double> read(const Node& n);
    static nlohmann::ordered_json write(double v) { return v; }
};

namespace detail {

template <class I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<I, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<I, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<I, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<I, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<I, std::int32_t>)
        return "i32";
    else if constexpr (std::is_same_v<I, std::int64_t>)
        return "i64";
    else
        return {};
}

template <class I>
concept FixedWidthInteger = !integer_name<I>().empty();

// Reads any JSON integer into [min, max]; a number written with a fraction or an exponent is not one.
Result<std::int64_t> read_signed(const Node& n, std::int64_t min, std::int64_t max, std::string_view name);
Result<std::uint64_t> read_unsigned(const Node& n, std::uint64_t max, std::string_view name);

}  // namespace detail

template <detail::FixedWidthInteger I>
struct Codec<I> {
    static Result<I> read(const Node& n) {
        if constexpr (std::is_signed_v<I>) {
            auto r = detail::read_signed(n, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                         detail::integer_name<I>());
            if (!r) return std::unexpected(r.error());
            return static_cast<I>(*r);
        } else {
            auto r = detail::read_unsigned(n, std::numeric_limits<I>::max(), detail::integer_name<I>());
            if (!r) return std::unexpected(r.error());
            return static_cast<I>(*r);
        }
    }
    static nlohmann::ordered_json write(I v) { return v; }
};

template <>
struct Codec<Uuid> {
    static Result<Uuid> read(const Node& n);
    static nlohmann::ordered_json write(const Uuid& v) { return v.to_string(); }
};

// Parses the four text forms of a UUID (hyphenated, 32 digits, braced, "urn:uuid:"), digits in either
// case; the error is the explanation after "UUID parsing failed: ".
std::expected<Uuid, std::string> parse_uuid_text(std::string_view text);

template <>
struct Codec<time::Timestamp> {
    static Result<time::Timestamp> read(const Node& n);
    static nlohmann::ordered_json write(const time::Timestamp& v);  // RFC 3339, "Z"
};

template <class T>
struct Codec<std::optional<T>> {
    static Result<std::optional<T>> read(const Node& n) {
        if (n.is_null()) return std::optional<T>{};
        auto r = Codec<T>::read(n);
        if (!r) return std::unexpected(r.error());
        return std::optional<T>(std::move(*r));
    }
    static nlohmann::ordered_json write(const std::optional<T>& v) {
        if (!v) return nullptr;
        return Codec<T>::write(*v);
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static Result<std::vector<T>> read(const Node& n) {
        if (!n.is_array()) return std::unexpected(invalid_type(n, "a sequence"));
        std::vector<T> out;
        out.reserve(n.as_array().size());
        for (const Node& element : n.as_array()) {
            auto r = Codec<T>::read(element);
            if (!r) return std::unexpected(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    }
    static nlohmann::ordered_json write(const std::vector<T>& v) {
        auto out = nlohmann::ordered_json::array();
        for (const T& element : v) out.push_back(Codec<T>::write(element));
        return out;
    }
};

// ---- records ----

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class C, class M>
struct Field {
    std::string_view key;
    M C::*member;
    bool omit_if_absent;
    bool default_if_missing = false;

    static constexpr bool optional = is_optional_v<M>;
    using Type = M;
};

// A field read and written under `key`. A std::optional field may be absent or null when read and is
// written as null when it has no value.
template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
    return {key, member, false};
}

// An optional field whose key is left out of the written object when it has no value.
template <class C, class M>
constexpr Field<C, M> omit_if_absent(std::string_view key, M C::*member) {
    static_assert(is_optional_v<M>, "only an optional field can be left out when absent");
    return {key, member, true};
}

// A field whose key may be missing when read; it then keeps the value the record's default construction
// gives it. A null or mistyped value is still refused by the field type's reader. Always written.
template <class C, class M>
constexpr Field<C, M> default_if_missing(std::string_view key, M C::*member) {
    return {key, member, false, true};
}

template <class C, class... F>
struct RecordTable {
    std::string_view name;
    std::tuple<F...> fields;
};

template <class C, class... M>
constexpr RecordTable<C, Field<C, M>...> record(std::string_view name, Field<C, M>... fields) {
    return {name, {fields...}};
}

template <class T>
concept Record = requires {
    qm_json_record(static_cast<const T*>(nullptr));
};

namespace detail {

// Calls f(index) for each index while f returns true; returns whether all returned true.
template <std::size_t N, class F>
constexpr bool each_index(F&& f) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (f(std::integral_constant<std::size_t, I>{}) && ...);
    }
    (std::make_index_sequence<N>{});
}

}  // namespace detail

template <Record T>
struct Codec<T> {
    static constexpr auto table = qm_json_record(static_cast<const T*>(nullptr));
    static constexpr std::size_t field_count = std::tuple_size_v<decltype(table.fields)>;

    static Result<T> read(const Node& n) {
        if (n.is_object()) return read_object(n.as_object());
        if (n.is_array()) return read_array(n.as_array());
        return std::unexpected(invalid_type(n, std::string("struct ").append(table.name)));
    }

    // The object rules alone, for payloads that must be objects.
    static Result<T> read_object(const Node::Object& members) {
        T out{};
        std::array<bool, field_count> seen{};
        std::optional<Error> error;
        for (const Member& m : members) {
            detail::each_index<field_count>([&](auto i) {
                const auto& f = std::get<i>(table.fields);
                if (f.key != m.key) return true;
                if (seen[i]) {
                    error = duplicate_field(f.key);
                } else {
                    seen[i] = true;
                    read_into(out.*(f.member), m.value, error);
                }
                return false;
            });
            if (error) return std::unexpected(std::move(*error));
        }
        detail::each_index<field_count>([&](auto i) {
            const auto& f = std::get<i>(table.fields);
            if (seen[i] || f.optional || f.default_if_missing) return true;
            error = missing_field(f.key);
            return false;
        });
        if (error) return std::unexpected(std::move(*error));
        return out;
    }

    static nlohmann::ordered_json write(const T& value) {
        auto out = nlohmann::ordered_json::object();
        detail::each_index<field_count>([&](auto i) {
            const auto& f = std::get<i>(table.fields);
            using M = typename std::remove_cvref_t<decltype(f)>::Type;
            const M& member = value.*(f.member);
            if constexpr (is_optional_v<M>) {
                if (f.omit_if_absent && !member) return true;
            }
            out[std::string(f.key)] = Codec<M>::write(member);
            return true;
        });
        return out;
    }

  private:
    static Result<T> read_array(const Node::Array& elements) {
        T out{};
        std::optional<Error> error;
        detail::each_index<field_count>([&](auto i) {
            if (i >= elements.size()) {
                error = invalid_length(elements.size(), struct_length_text(table.name, field_count));
                return false;
            }
            const auto& f = std::get<i>(table.fields);
            return read_into(out.*(f.member), elements[i], error);
        });
        if (error) return std::unexpected(std::move(*error));
        if (elements.size() > field_count)
            return std::unexpected(invalid_length(elements.size(), too_many_elements));
        return out;
    }

    template <class M>
    static bool read_into(M& target, const Node& n, std::optional<Error>& error) {
        auto r = Codec<M>::read(n);
        if (!r) {
            error = std::move(r.error());
            return false;
        }
        target = std::move(*r);
        return true;
    }
};

// ---- enums without data ----

template <class E>
struct EnumVariant {
    std::string_view name;
    E value;
};

template <class E>
constexpr EnumVariant<E> variant(std::string_view name, E value) {
    return {name, value};
}

template <class E, std::size_t N>
struct EnumTable {
    std::string_view name;
    std::array<EnumVariant<E>, N> variants;
    std::array<std::string_view, N> names;
};

template <class E, class... V>
constexpr EnumTable<E, 1 + sizeof...(V)> enum_names(std::string_view name, EnumVariant<E> first, V... rest) {
    return {name, {first, rest...}, {first.name, rest.name...}};
}

template <class E>
concept UnitEnum = requires {
    qm_json_enum(static_cast<const E*>(nullptr));
};

namespace detail {

// The variant name of an enum value: a JSON string, or an object whose one member is the name. Sets
// `payload` to the member's value for the object form, to nullptr for the string form.
Result<std::string_view> read_variant_name(const Node& n, const Node*& payload);

}  // namespace detail

template <UnitEnum E>
struct Codec<E> {
    static constexpr auto table = qm_json_enum(static_cast<const E*>(nullptr));

    static Result<E> read(const Node& n) {
        const Node* payload = nullptr;
        auto name = detail::read_variant_name(n, payload);
        if (!name) return std::unexpected(name.error());
        for (const auto& v : table.variants) {
            if (v.name != *name) continue;
            if (payload && !payload->is_null()) return std::unexpected(invalid_type(*payload, "unit"));
            return v.value;
        }
        return std::unexpected(unknown_variant(*name, table.names));
    }

    static nlohmann::ordered_json write(E value) {
        for (const auto& v : table.variants)
            if (v.value == value) return std::string(v.name);
        return nullptr;  // not a declared value
    }
};

// The declared name of an enum value, for texts and logs.
template <UnitEnum E>
std::string_view variant_name(E value) {
    for (const auto& v : Codec<E>::table.variants)
        if (v.value == value) return v.name;
    return {};
}

// ---- data-carrying enums: one alternative type per variant ----

enum class CaseKind { Unit, Newtype, Struct };

// A variant without payload: written as its name, read from the name or {"Name": null}.
template <class A>
struct UnitCase {
    static constexpr CaseKind kind = CaseKind::Unit;
    using Alternative = A;
    std::string_view name;
};

// A variant holding one value, the alternative's `member`: {"Name": value}.
template <class A, class M>
struct NewtypeCase {
    static constexpr CaseKind kind = CaseKind::Newtype;
    using Alternative = A;
    using Payload = M;
    std::string_view name;
    M A::*member;
};

// A variant whose alternative is a record: {"Name": {...}}.
template <class A>
struct StructCase {
    static constexpr CaseKind kind = CaseKind::Struct;
    using Alternative = A;
    std::string_view name;
};

template <class A>
constexpr UnitCase<A> unit_case(std::string_view name) {
    return {name};
}
template <class A, class M>
constexpr NewtypeCase<A, M> newtype_case(std::string_view name, M A::*member) {
    return {name, member};
}
template <class A>
constexpr StructCase<A> struct_case(std::string_view name) {
    return {name};
}

template <class U, class... C>
struct UnionTable {
    std::string_view name;
    std::tuple<C...> cases;
    std::array<std::string_view, sizeof...(C)> names;
};

template <class U, class... C>
constexpr UnionTable<U, C...> union_cases(std::string_view name, C... cases) {
    return {name, {cases...}, {cases.name...}};
}

template <class U>
concept Union = requires {
    qm_json_union(static_cast<const U*>(nullptr));
};

// U is a std::variant of the alternatives, or a class derived from one.
template <Union U>
struct Codec<U> {
    static constexpr auto table = qm_json_union(static_cast<const U*>(nullptr));
    static constexpr std::size_t case_count = std::tuple_size_v<decltype(table.cases)>;

    static Result<U> read(const Node& n) {
        const Node* payload = nullptr;
        auto name = detail::read_variant_name(n, payload);
        if (!name) return std::unexpected(name.error());
        std::optional<Result<U>> out;
        detail::each_index<case_count>([&](auto i) {
            const auto& c = std::get<i>(table.cases);
            if (c.name != *name) return true;
            out = read_case(c, payload);
            return false;
        });
        if (!out) return std::unexpected(unknown_variant(*name, table.names));
        return std::move(*out);
    }

    static nlohmann::ordered_json write(const U& value) {
        nlohmann::ordered_json out;
        detail::each_index<case_count>([&](auto i) {
            const auto& c = std::get<i>(table.cases);
            using C = std::remove_cvref_t<decltype(c)>;
            using A = typename C::Alternative;
            if (!std::holds_alternative<A>(value)) return true;
            const A& alt = std::get<A>(value);
            if constexpr (C::kind == CaseKind::Unit) {
                out = std::string(c.name);
            } else if constexpr (C::kind == CaseKind::Newtype) {
                out = nlohmann::ordered_json::object();
                out[std::string(c.name)] = Codec<typename C::Payload>::write(alt.*(c.member));
            } else {
                out = nlohmann::ordered_json::object();
                out[std::string(c.name)] = Codec<A>::write(alt);
            }
            return false;
        });
        return out;
    }

  private:
    template <class C>
    static Result<U> read_case(const C& c, const Node* payload) {
        using A = typename C::Alternative;
        if constexpr (C::kind == CaseKind::Unit) {
            if (payload && !payload->is_null()) return std::unexpected(invalid_type(*payload, "unit"));
            return U(A{});
        } else if constexpr (C::kind == CaseKind::Newtype) {
            if (!payload) return std::unexpected(invalid_type("unit variant", "newtype variant"));
            auto r = Codec<typename C::Payload>::read(*payload);
            if (!r) return std::unexpected(r.error());
            A alt{};
            alt.*(c.member) = std::move(*r);
            return U(std::move(alt));
        } else {
            if (!payload) return std::unexpected(invalid_type("unit variant", "struct variant"));
            if (!payload->is_object()) return std::unexpected(invalid_type(*payload, "struct variant"));
            auto r = Codec<A>::read_object(payload->as_object());
            if (!r) return std::unexpected(r.error());
            return U(std::move(*r));
        }
    }
};

// ---- entry points ----

template <Readable T>
Result<T> from_node(const Node& node) {
    return Codec<T>::read(node);
}

// Text from the service or from files: repeated keys are seen and refused by record readers.
template <Readable T>
Result<T> from_json_text(std::string_view text) {
    auto node = parse(text);
    if (!node) return std::unexpected(node.error());
    return Codec<T>::read(*node);
}

// For records that hold secrets: the reader's error with every text value it quotes (a misplaced string,
// an unknown variant name) replaced by "<redacted>", so a password in the wrong place never reaches an
// error text. Key names and numbers stay, so the error still says what was wrong.
Error without_values(Error error);

template <Readable T>
Result<T> from_json_text_redacted(std::string_view text) {
    auto value = from_json_text<T>(text);
    if (!value) return std::unexpected(without_values(std::move(value.error())));
    return value;
}

// Values that arrive parsed (IPC arguments): a key repeated in their text already holds its last value,
// and an object's members are examined in ascending byte order of their keys, so that of several bad
// members the one whose key sorts first is reported.
template <Readable T>
Result<T> from_json_value(const nlohmann::json& value) {
    auto node = from_nlohmann(value);
    if (!node) return std::unexpected(node.error());
    return Codec<T>::read(*node);
}

// The same rules for a value that kept its members in insertion order.
template <Readable T>
Result<T> from_json_value(const nlohmann::ordered_json& value) {
    return from_json_value<T>(nlohmann::json(value));
}

// For parsed values of records that hold secrets: the reader's error passed through without_values.
template <Readable T>
Result<T> from_json_value_redacted(const nlohmann::json& value) {
    auto read = from_json_value<T>(value);
    if (!read) return std::unexpected(without_values(std::move(read.error())));
    return read;
}

template <Writable T>
nlohmann::ordered_json to_json_value(const T& value) {
    return Codec<T>::write(value);
}

// Compact text; text that is not valid UTF-8 is written with U+FFFD in place of the bad bytes.
std::string dump(const nlohmann::ordered_json& value);

template <Writable T>
std::string to_json_text(const T& value) {
    return dump(Codec<T>::write(value));
}

}  // namespace foundation::json

// ---- declaration macros; use them in the namespace of the declared type ----

// QM_JSON_RECORD(Type, QM_FIELD(a), QM_FIELD_OMIT_IF_ABSENT(b), QM_FIELD_DEFAULT_IF_MISSING(c)): keys in
// writing order.
#define QM_JSON_RECORD(Type, ...)                                    \
    [[maybe_unused]] constexpr auto qm_json_record(const Type*) {    \
        using Self = Type;                                           \
        return ::foundation::json::record<Self>(#Type, __VA_ARGS__); \
    }
#define QM_FIELD(member) ::foundation::json::field(#member, &Self::member)
#define QM_FIELD_AS(member, key) ::foundation::json::field(key, &Self::member)
#define QM_FIELD_OMIT_IF_ABSENT(member) ::foundation::json::omit_if_absent(#member, &Self::member)
#define QM_FIELD_DEFAULT_IF_MISSING(member) ::foundation::json::default_if_missing(#member, &Self::member)

// QM_JSON_ENUM(Type, QM_VARIANT(A), QM_VARIANT_AS(B, "b_text")): values in declaration order.
#define QM_JSON_ENUM(Type, ...)                                    \
    [[maybe_unused]] constexpr auto qm_json_enum(const Type*) {    \
        using Self = Type;                                         \
        return ::foundation::json::enum_names(#Type, __VA_ARGS__); \
    }
#define QM_VARIANT(value) ::foundation::json::variant(#value, Self::value)
#define QM_VARIANT_AS(value, text) ::foundation::json::variant(text, Self::value)

// QM_JSON_UNION(Type, QM_UNIT_CASE(A), QM_NEWTYPE_CASE(B, member), QM_STRUCT_CASE(C)): the alternative
// types' names are the variant names.
#define QM_JSON_UNION(Type, ...)                                          \
    [[maybe_unused]] constexpr auto qm_json_union(const Type*) {          \
        return ::foundation::json::union_cases<Type>(#Type, __VA_ARGS__); \
    }
#define QM_UNIT_CASE(Alt) ::foundation::json::unit_case<Alt>(#Alt)
#define QM_NEWTYPE_CASE(Alt, member) ::foundation::json::newtype_case(#Alt, &Alt::member)
#define QM_STRUCT_CASE(Alt) ::foundation::json::struct_case<Alt>(#Alt)
#define QM_UNIT_CASE_AS(Alt, name) ::foundation::json::unit_case<Alt>(name)
#define QM_NEWTYPE_CASE_AS(Alt, member, name) ::foundation::json::newtype_case(name, &Alt::member)
#define QM_STRUCT_CASE_AS(Alt, name) ::foundation::json::struct_case<Alt>(name)
