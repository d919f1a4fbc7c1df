#pragma once

#include <ostream>
#include <string>
#include <variant>

#include "foundation/json/codec.hpp"

// The body of a service answer that refuses a request. Read only; the client never writes it.
namespace api_types::error {

struct NotFound {
    std::string resource;
    bool operator==(const NotFound&) const = default;
};
struct Unauthorized {
    bool operator==(const Unauthorized&) const = default;
};
struct Forbidden {
    bool operator==(const Forbidden&) const = default;
};
struct Validation {
    std::string message;
    bool operator==(const Validation&) const = default;
};
struct Conflict {
    std::string message;
    bool operator==(const Conflict&) const = default;
};
struct Internal {
    bool operator==(const Internal&) const = default;
};

QM_JSON_RECORD(NotFound, QM_FIELD(resource))
QM_JSON_RECORD(Validation, QM_FIELD(message))
QM_JSON_RECORD(Conflict, QM_FIELD(message))

class ApiError : public std::variant<NotFound, Unauthorized, Forbidden, Validation, Conflict, Internal> {
  public:
    using variant::variant;

    enum class Kind { NotFound, Unauthorized, Forbidden, Validation, Conflict, Internal };
    Kind kind() const { return static_cast<Kind>(index()); }

    // The words the user sees for this failure.
    std::string to_string() const;

    bool operator==(const ApiError& other) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(other);
    }
};

std::ostream& operator<<(std::ostream& out, const ApiError& error);

}  // namespace api_types::error

// Tag and content keys: {"type": name, "data": payload} in either order, or [name, payload].
template <>
struct foundation::json::Codec<api_types::error::ApiError> {
    static Result<api_types::error::ApiError> read(const Node& n);
};
