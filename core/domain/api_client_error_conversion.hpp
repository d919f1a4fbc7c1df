#pragma once

#include <type_traits>
#include <utility>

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

// A port's answer with its error converted, for callers that pass the answer on as it came.
template <class T>
Result<T> converted(ports::api::ApiResult<T> answer) {
    if (!answer) return fail(from_api_client_error(std::move(answer.error())));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*answer);
    }
}

}  // namespace quillmere_core
