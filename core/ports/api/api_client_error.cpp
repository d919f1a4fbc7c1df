/*
 * Builds and prints the client's errors. Both printers choose by kind(), which is the variant's
 * index, so the enum and the alternatives must stay in the same order.
 */
#include "core/ports/api/api_client_error.hpp"

#include <fmt/format.h>

namespace quillmere_core::ports::api {

ApiClientError ApiClientError::undecodable_body(const std::string& decoder_text) {
    foundation::http::TransportError error;
    error.kind = foundation::http::TransportError::Kind::Other;
    error.text = "error decoding response body: " + decoder_text;
    return Transport{std::move(error)};
}

std::string ApiClientError::to_string() const {
    switch (kind()) {
        // The cause is left out here; debug() includes it.
        case Kind::Transport:
            return "transport error";
        case Kind::InvalidUrl:
            return "Invalid Url " + std::get<InvalidUrl>(*this).text;
        case Kind::Api:
            return std::get<Api>(*this).error.to_string();
    }
    // Reached only when kind() is none of the three, as for a variant left without a value.
    return {};
}

std::string ApiClientError::debug() const {
    switch (kind()) {
        case Kind::Transport:
            return fmt::format("Transport({})", std::get<Transport>(*this).error.to_string());
        case Kind::InvalidUrl:
            // The :? format quotes and escapes the text, so control characters stay visible.
            return fmt::format("InvalidUrl({:?})", std::get<InvalidUrl>(*this).text);
        case Kind::Api:
            return fmt::format("Api({:?})", std::get<Api>(*this).error.to_string());
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const ApiClientError& error) {
    return out << error.debug();
}

}  // namespace quillmere_core::ports::api
