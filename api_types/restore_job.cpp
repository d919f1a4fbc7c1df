/*
 * Words the restore errors and translates a chosen destination into the fields that a restore job
 * records. The message functions only format their arguments, so hashes and path segments must
 * arrive as finished text. The translation visits the destination variant and fills in the storage
 * id and prefix where the choice has them.
 */
#include "api_types/restore_job.hpp"

#include <fmt/format.h>

namespace api_types::restore_job {

// The missing count comes first: (2, 10) reads "2 of 10 chunks missing".
std::string integrity_check_failed_message(std::uint64_t missing, std::uint64_t checked) {
    return fmt::format("Pre-restore integrity check failed: {} of {} chunks missing from storage", missing,
                       checked);
}

std::string chunk_without_encryption_message(std::int32_t chunk_index) {
    return fmt::format("Chunk {} has no encryption metadata \u2014 cannot decrypt", chunk_index);
}

std::string chunk_hash_mismatch_message(std::int32_t chunk_index, std::string_view expected_hex,
                                        std::string_view actual_hex) {
    return fmt::format("Chunk {} hash mismatch: expected {}, got {}", chunk_index, expected_hex, actual_hex);
}

std::string unsafe_destination_segment_message(std::string_view segment) {
    return fmt::format("unsafe restore destination path segment: {}", segment);
}

RestoreDestinationFields restore_destination_metadata(const RestoreDestination& destination,
                                                      const foundation::Uuid& user_id) {
    // There is one overload for each alternative, so a destination added to the variant without
    // one stops std::visit from compiling. Holding user_id by reference is enough, as the visitor
    // lives only for the one call.
    struct Derive {
        const foundation::Uuid& user_id;
        RestoreDestinationFields operator()(const OriginalPath&) const { return {"original_path", {}, {}}; }
        RestoreDestinationFields operator()(const DownloadFolder&) const {
            return {"download_folder", {}, {}};
        }
        RestoreDestinationFields operator()(const CustomPath& p) const {
            return {"custom_path", {}, p.folder};
        }
        RestoreDestinationFields operator()(const RemoteStorage& r) const {
            // No trailing "/": the engine appends the separator when it forms object keys.
            return {"configured_storage", r.storage_id,
                    std::string(restored_key_prefix) + user_id.to_string()};
        }
    };
    return std::visit(Derive{user_id}, static_cast<const RestoreDestination::variant&>(destination));
}

}  // namespace api_types::restore_job
