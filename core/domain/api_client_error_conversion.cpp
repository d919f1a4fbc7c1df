/*
 * Turns an error of the service client into the application's own error by a fixed table. Service
 * answers keep their folded text and are sorted by kind, with Conflict joining Internal; a
 * transport failure becomes a network error, and an invalid URL an internal one.
 */
#include "core/domain/api_client_error_conversion.hpp"

#include "foundation/text/utf8.hpp"

namespace quillmere_core {

AppError from_api_client_error(ports::api::ApiClientError error) {
    using ports::api::ApiClientError;
    switch (error.kind()) {
        case ApiClientError::Kind::Api: {
            const auto& api_error = std::get<ports::api::Api>(error).error;
            // The service's own words, on one line: an error text also goes into log lines.
            std::string message = foundation::text::fold_line_breaks(api_error.to_string());
            using ApiKind = api_types::error::ApiError::Kind;
            switch (api_error.kind()) {
                case ApiKind::NotFound:
                    return AppError::not_found(std::move(message));
                case ApiKind::Unauthorized:
                case ApiKind::Forbidden:
                    return AppError::permission_denied(std::move(message));
                case ApiKind::Validation:
                    return AppError::validation(std::move(message));
                case ApiKind::Conflict:
                case ApiKind::Internal:
                    return AppError::internal(std::move(message));
            }
            // Reached only if the kind is none of the listed values; the message is still kept.
            return AppError::internal(std::move(message));
        }
        case ApiClientError::Kind::Transport: {
            const auto& transport = std::get<ports::api::Transport>(error).error;
            std::string text = transport.to_string();
            // The text is copied, not moved, because it serves as both the message and the
            // recorded source.
            return AppError::network(text, ErrorSource{"transport", text});
        }
        case ApiClientError::Kind::InvalidUrl:
            return AppError::internal("Invalid URL: " + std::get<ports::api::InvalidUrl>(error).text);
    }
    return AppError::internal(error.to_string());
}

}  // namespace quillmere_core
