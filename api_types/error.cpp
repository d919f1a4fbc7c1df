/*
 * Turns service errors into sentences for the user and reads them from JSON. The wire form pairs a
 * tag with optional data, either as an object with "type" and "data" or as a two-element array.
 * Both forms go through read_tag for the kind and then read_payload, which picks the reader for
 * that kind. The object form allows its keys in any order, so the data may have to wait for the
 * tag.
 */
#include "api_types/error.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace api_types::error {

// Builds the sentence from the kind. NotFound inserts its resource, so "file" gives "The requested
// file was not found."; Validation and Conflict pass on their own message; the others use fixed
// text. std::get throws if kind() and the held alternative ever disagree.
std::string ApiError::to_string() const {
    switch (kind()) {
        case Kind::NotFound:
            return "The requested " + std::get<NotFound>(*this).resource + " was not found.";
        case Kind::Unauthorized:
            return "Your session has expired. Please sign in again.";
        case Kind::Forbidden:
            return "You don't have permission to perform this action.";
        case Kind::Validation:
            return std::get<Validation>(*this).message;
        case Kind::Conflict:
            return std::get<Conflict>(*this).message;
        case Kind::Internal:
            return "Something went wrong. Please try again.";
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const ApiError& error) {
    return out << error.to_string();
}

}  // namespace api_types::error

namespace foundation::json {
namespace {

using api_types::error::ApiError;
using Kind = ApiError::Kind;

// Must stay in the order of Kind's enumerators, because read_tag casts the index found here to
// Kind. "Forbidden", for example, is at index 2 and becomes Kind 2.
constexpr std::array<std::string_view, 6> kind_names = {"NotFound",   "Unauthorized", "Forbidden",
                                                        "Validation", "Conflict",     "Internal"};
constexpr std::string_view expecting = "adjacently tagged enum ApiError";

// Only an exact, case-sensitive match of a string counts; an unknown name yields an error built
// with the full list.
Result<Kind> read_tag(const Node& n) {
    if (!n.is_string()) return std::unexpected(invalid_type(n, "variant identifier"));
    for (std::size_t i = 0; i < kind_names.size(); ++i)
        if (kind_names[i] == n.as_string()) return static_cast<Kind>(i);
    return std::unexpected(unknown_variant(n.as_string(), kind_names));
}

template <class Payload>
Result<ApiError> read_payload_record(const Node* data) {
    // Only an absent key counts as missing. An explicit null goes on to the payload's codec, which
    // decides about it.
    if (!data) return std::unexpected(missing_field("data"));
    auto r = Codec<Payload>::read(*data);
    if (!r) return std::unexpected(r.error());
    return ApiError(std::move(*r));
}

template <class Alternative>
Result<ApiError> read_no_payload(const Node* data) {
    // A kind without payload accepts an absent key or null; an empty object is already refused.
    if (data && !data->is_null()) return std::unexpected(invalid_type(*data, "unit"));
    return ApiError(Alternative{});
}

// `data` is null when the key was absent.
Result<ApiError> read_payload(Kind kind, const Node* data) {
    using namespace api_types::error;
    switch (kind) {
        case Kind::NotFound:
            return read_payload_record<NotFound>(data);
        case Kind::Unauthorized:
            return read_no_payload<Unauthorized>(data);
        case Kind::Forbidden:
            return read_no_payload<Forbidden>(data);
        case Kind::Validation:
            return read_payload_record<Validation>(data);
        case Kind::Conflict:
            return read_payload_record<Conflict>(data);
        case Kind::Internal:
            return read_no_payload<Internal>(data);
    }
    return std::unexpected(invalid_type(*data, expecting));
}

}  // namespace

Result<ApiError> Codec<ApiError>::read(const Node& n) {
    if (n.is_array()) {
        const auto& elements = n.as_array();
        // The array form is checked from left to right, so a bad tag is reported before a missing
        // second element.
        if (elements.empty()) return std::unexpected(invalid_length(0, expecting));
        auto kind = read_tag(elements[0]);
        if (!kind) return std::unexpected(kind.error());
        // The data element is needed even for kinds without payload: ["Unauthorized"] fails here,
        // while ["Unauthorized",null] is read.
        if (elements.size() < 2) return std::unexpected(invalid_length(1, expecting));
        auto out = read_payload(*kind, &elements[1]);
        // A payload error comes before the complaint about too many elements.
        if (!out) return out;
        if (elements.size() > 2) return std::unexpected(invalid_length(elements.size(), too_many_elements));
        return out;
    }
    if (!n.is_object()) return std::unexpected(invalid_type(n, expecting));

    std::optional<Kind> kind;
    // Points into n, which outlives this call. Being set also marks the key as seen, so a second
    // "data" is caught even when the first was null.
    const Node* data = nullptr;
    // Holds the result while the loop goes on, so that a repeated key after a good payload is
    // still refused.
    std::optional<Result<ApiError>> read;
    for (const Member& m : n.as_object()) {
        if (m.key == "type") {
            if (kind) return std::unexpected(duplicate_field("type"));
            auto k = read_tag(m.value);
            if (!k) return std::unexpected(k.error());
            kind = *k;
        } else if (m.key == "data") {
            if (data) return std::unexpected(duplicate_field("data"));
            data = &m.value;
            // Data after its tag is read at once; data before its tag waits for it.
            if (kind) {
                read = read_payload(*kind, data);
                if (!*read) return *read;
            }
        }
    }
    // Without a tag the data cannot be interpreted, so this error comes first whatever the data
    // holds.
    if (!kind) return std::unexpected(missing_field("type"));
    if (read) return *read;
    // Reached when the data stood before its tag, or when there was none and the pointer is still
    // null. {"type":"Forbidden"} is accepted this way, and {"type":"Conflict"} gives the missing
    // field error for "data".
    return read_payload(*kind, data);
}

}  // namespace foundation::json
