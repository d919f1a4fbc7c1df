#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <variant>

#include "api_types/error.hpp"
#include "foundation/http/http.hpp"

// The error of every operation of the service client.
namespace quillmere_core::ports::api {

// The request was not sent, no complete answer arrived, or a body read through the client's JSON
// reader was not what it should be (error bodies of authenticated calls, refresh and sign-in answers).
struct Transport {
    foundation::http::TransportError error;
    bool operator==(const Transport& other) const { return error.to_string() == other.error.to_string(); }
};

// A URL that could not be formed, no session, or an answer body the client decodes itself.
struct InvalidUrl {
    std::string text;
    bool operator==(const InvalidUrl&) const = default;
};

// A refusing answer whose body is the service's error record.
struct Api {
    api_types::error::ApiError error;
    bool operator==(const Api&) const = default;
};

class ApiClientError : public std::variant<Transport, InvalidUrl, Api> {
  public:
    using variant::variant;

    enum class Kind { Transport, InvalidUrl, Api };
    Kind kind() const { return static_cast<Kind>(index()); }

    static ApiClientError transport(foundation::http::TransportError error) {
        return Transport{std::move(error)};
    }
    // A body that did not decode, reported as a transport failure carrying the decoder's text.
    static ApiClientError undecodable_body(const std::string& decoder_text);
    static ApiClientError invalid_url(std::string text) { return InvalidUrl{std::move(text)}; }
    static ApiClientError api(api_types::error::ApiError error) { return Api{std::move(error)}; }

    // "transport error", "Invalid Url {text}", or the service error's own text.
    std::string to_string() const;
    // Variant and payload, for diagnostics.
    std::string debug() const;

    bool operator==(const ApiClientError& other) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(other);
    }
};

std::ostream& operator<<(std::ostream& out, const ApiClientError& error);

template <class T>
using ApiResult = std::expected<T, ApiClientError>;

}  // namespace quillmere_core::ports::api
