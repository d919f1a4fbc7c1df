#pragma once

#include "core/domain/error.hpp"
#include "core/ports/api/api_client_error.hpp"

namespace quillmere_core {

// The one conversion that callers of the service ports apply where they call; the service adapters
// never apply it themselves.
AppError from_api_client_error(ports::api::ApiClientError error);

// For use in monadic chains: `port.call(...).transform_error(to_app_error)`.
inline AppError to_app_error(ports::api::ApiClientError error) {
    return from_api_client_error(std::move(error));
}

}  // namespace quillmere_core
