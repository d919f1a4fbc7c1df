/*
 * Gives a file version status its wire name and, for the two failures, their text.
 */
#include "api_types/remote_file_version.hpp"

#include <array>

namespace api_types::remote_file_version {

std::string_view FileVersionStatus::name() const {
    // Names follow the alternatives' order: UploadFailed has index 2, so names[2].
    return foundation::json::Codec<FileVersionStatus>::table.names[index()];
}

std::optional<std::string_view> FileVersionStatus::text() const {
    if (const auto* failed = std::get_if<file_version_status::UploadFailed>(this)) return failed->text;
    if (const auto* failed = std::get_if<file_version_status::VerifiedOnRemoteStorageFailed>(this))
        return failed->text;
    return std::nullopt;
}

}  // namespace api_types::remote_file_version
