#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/domain/api_client_error_conversion.hpp"
#include "core/domain/error.hpp"
#include "core/ports/api/api_client_error.hpp"

// A garbage collection, on any computer of the account, holds the chunks it was handed until it has
// confirmed their deletion or its lease has ended: the service refuses to register a held chunk, since
// its object may be about to go. The file that needed the chunk fails for this run, in words a person
// understands, and is backed up again by the next run.
namespace quillmere_core::applications::backup {

// The service's refusal: a Conflict with exactly this text.
inline constexpr std::string_view kChunkHeldRefusal =
    "This chunk is held by a garbage-collection run that may be deleting its object; register it again "
    "once the run has ended.";
inline constexpr std::string_view kContentBeingCleanedUpMessage =
    "This content is being cleaned up from the storage; it will be backed up on the next run.";
// The source kind that marks the error made from the refusal.
inline constexpr std::string_view kChunkHeldSource = "chunk_held_by_collection";

inline bool is_chunk_held_refusal(const ports::api::ApiClientError& error) {
    const auto* api = std::get_if<ports::api::Api>(&error);
    if (api == nullptr || api->error.kind() != api_types::error::ApiError::Kind::Conflict) return false;
    return api->error.to_string() == kChunkHeldRefusal;
}

// A chunk registration's (or storage-metadata update's) failure as the engine carries it: the fixed
// conversion, except for the refusal of a held chunk.
inline AppError chunk_registration_error(ports::api::ApiClientError error) {
    if (!is_chunk_held_refusal(error)) return from_api_client_error(std::move(error));
    return AppError::internal(std::string(kContentBeingCleanedUpMessage),
                              ErrorSource{std::string(kChunkHeldSource), error.to_string()});
}

// What a file that failed with `error` reports: the person's words for a held chunk, else the error's
// display text.
inline std::string file_failure_text(const AppError& error) {
    if (error.source() && error.source()->kind == kChunkHeldSource) return error.message();
    return error.to_string();
}

}  // namespace quillmere_core::applications::backup
