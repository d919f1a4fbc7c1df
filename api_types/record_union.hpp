#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "foundation/json/codec.hpp"

// Data-carrying enums whose every variant holds one whole record: {"Name": record}. Unlike the codec's
// struct variants, the payload is read with every record rule (the array form too) and a payload of the
// wrong type is named by its record's own name. Readers may also accept extra names for a variant that
// writers never use.
namespace api_types::detail {

struct VariantAlias {
    std::string_view name;
    std::size_t index;
};

template <class... A>
std::variant<A...> variant_base(const std::variant<A...>*);

// U is a class derived from std::variant of record types, one per name in `names`.
template <class U, std::size_t N>
struct RecordUnion {
    using Base = decltype(variant_base(static_cast<const U*>(nullptr)));
    static_assert(std::variant_size_v<Base> == N, "one name per alternative");

    std::array<std::string_view, N> names;
    std::span<const VariantAlias> aliases = {};
    // What a variant name given without its payload is told it should have been.
    std::string_view kind = "newtype variant";

    foundation::json::Result<U> read(const foundation::json::Node& n) const {
        using namespace foundation::json;
        const Node* payload = nullptr;
        auto name = foundation::json::detail::read_variant_name(n, payload);
        if (!name) return std::unexpected(name.error());
        std::optional<std::size_t> index;
        for (std::size_t i = 0; i < N; ++i)
            if (names[i] == *name) index = i;
        for (const VariantAlias& alias : aliases)
            if (!index && alias.name == *name) index = alias.index;
        if (!index) return std::unexpected(unknown_variant(*name, names));
        if (!payload) return std::unexpected(invalid_type("unit variant", kind));
        return read_at(*index, *payload, std::make_index_sequence<N>{});
    }

    nlohmann::ordered_json write(const U& value) const {
        return std::visit(
            [&]<class A>(const A& alternative) {
                auto out = nlohmann::ordered_json::object();
                out[std::string(names[static_cast<const Base&>(value).index()])] =
                    foundation::json::Codec<A>::write(alternative);
                return out;
            },
            static_cast<const Base&>(value));
    }

  private:
    template <std::size_t... I>
    static foundation::json::Result<U> read_at(std::size_t index, const foundation::json::Node& payload,
                                               std::index_sequence<I...>) {
        std::optional<foundation::json::Result<U>> out;
        ((I == index ? (out = read_one<I>(payload), true) : false) || ...);
        return std::move(*out);
    }

    template <std::size_t I>
    static foundation::json::Result<U> read_one(const foundation::json::Node& payload) {
        using A = std::variant_alternative_t<I, Base>;
        auto r = foundation::json::Codec<A>::read(payload);
        if (!r) return std::unexpected(r.error());
        return U(std::in_place_index<I>, std::move(*r));
    }
};

}  // namespace api_types::detail
