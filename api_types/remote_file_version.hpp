#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/json/codec.hpp"
#include "foundation/time/rfc3339.hpp"
#include "foundation/uuid/uuid.hpp"

// File versions at the service: creation and status updates, the paged listing of a configuration's
// backed-up files, the bin. The service sees paths only sealed, with a blind index to group a path's
// versions.
namespace api_types::remote_file_version {

using Bytes = std::vector<std::uint8_t>;

// The variants of FileVersionStatus. The two failures carry the service's text, passed on unread.
namespace file_version_status {
struct Uploading {
    bool operator==(const Uploading&) const = default;
};
struct UploadCompleted {
    bool operator==(const UploadCompleted&) const = default;
};
struct UploadFailed {
    std::string text;
    bool operator==(const UploadFailed&) const = default;
};
struct VerifiedOnRemoteStorage {
    bool operator==(const VerifiedOnRemoteStorage&) const = default;
};
struct VerifiedOnRemoteStorageFailed {
    std::string text;
    bool operator==(const VerifiedOnRemoteStorageFailed&) const = default;
};
struct MovedToBin {
    bool operator==(const MovedToBin&) const = default;
};
struct Restored {
    bool operator==(const Restored&) const = default;
};
struct Deleted {
    bool operator==(const Deleted&) const = default;
};
}  // namespace file_version_status

// Written as the variant name, or {"UploadFailed": text} / {"VerifiedOnRemoteStorageFailed": text}.
class FileVersionStatus
    : public std::variant<file_version_status::Uploading, file_version_status::UploadCompleted,
                          file_version_status::UploadFailed, file_version_status::VerifiedOnRemoteStorage,
                          file_version_status::VerifiedOnRemoteStorageFailed, file_version_status::MovedToBin,
                          file_version_status::Restored, file_version_status::Deleted> {
  public:
    using variant::variant;

    enum class Kind {
        Uploading,
        UploadCompleted,
        UploadFailed,
        VerifiedOnRemoteStorage,
        VerifiedOnRemoteStorageFailed,
        MovedToBin,
        Restored,
        Deleted
    };
    Kind kind() const { return static_cast<Kind>(index()); }

    // The variant's name, as written on the wire.
    std::string_view name() const;
    // The service's text of the two failure variants.
    std::optional<std::string_view> text() const;

    bool operator==(const FileVersionStatus& other) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(other);
    }
};

QM_JSON_UNION(FileVersionStatus, QM_UNIT_CASE_AS(file_version_status::Uploading, "Uploading"),
              QM_UNIT_CASE_AS(file_version_status::UploadCompleted, "UploadCompleted"),
              QM_NEWTYPE_CASE_AS(file_version_status::UploadFailed, text, "UploadFailed"),
              QM_UNIT_CASE_AS(file_version_status::VerifiedOnRemoteStorage, "VerifiedOnRemoteStorage"),
              QM_NEWTYPE_CASE_AS(file_version_status::VerifiedOnRemoteStorageFailed, text,
                                 "VerifiedOnRemoteStorageFailed"),
              QM_UNIT_CASE_AS(file_version_status::MovedToBin, "MovedToBin"),
              QM_UNIT_CASE_AS(file_version_status::Restored, "Restored"),
              QM_UNIT_CASE_AS(file_version_status::Deleted, "Deleted"))

// ---- creation and status updates ----

// The sealed name, its nonce and the blind index are the local index entry's, copied unchanged.
struct CreateFileVersionRequest {
    foundation::Uuid backup_config_id;
    foundation::Uuid device_id;
    foundation::Uuid storage_id;
    std::int64_t size = 0;
    FileVersionStatus status = file_version_status::Uploading{};
    foundation::time::Timestamp local_file_updated_at;
    std::uint32_t version = 0;
    Bytes encrypted_name;    // ciphertext followed by the 16-byte tag
    Bytes name_nonce;        // 12 bytes
    Bytes name_blind_index;  // 32 bytes

    bool operator==(const CreateFileVersionRequest&) const = default;
};

QM_JSON_RECORD(CreateFileVersionRequest, QM_FIELD(backup_config_id), QM_FIELD(device_id),
               QM_FIELD(storage_id), QM_FIELD(size), QM_FIELD(status), QM_FIELD(local_file_updated_at),
               QM_FIELD(version), QM_FIELD(encrypted_name), QM_FIELD(name_nonce), QM_FIELD(name_blind_index))

struct CreateFileVersionResponse {
    foundation::Uuid id;

    bool operator==(const CreateFileVersionResponse&) const = default;
};

QM_JSON_RECORD(CreateFileVersionResponse, QM_FIELD(id))

struct UpdateFileVersionStatusRequest {
    foundation::Uuid id;
    FileVersionStatus status;

    bool operator==(const UpdateFileVersionStatusRequest&) const = default;
};

QM_JSON_RECORD(UpdateFileVersionStatusRequest, QM_FIELD(id), QM_FIELD(status))

// ---- listings ----

struct FileVersionSummary {
    foundation::Uuid version_id;
    std::uint32_t version = 0;
    std::int64_t size = 0;
    FileVersionStatus status;
    foundation::time::Timestamp created_at;

    bool operator==(const FileVersionSummary&) const = default;
};

QM_JSON_RECORD(FileVersionSummary, QM_FIELD(version_id), QM_FIELD(version), QM_FIELD(size), QM_FIELD(status),
               QM_FIELD(created_at))

struct BackedUpFile {
    foundation::Uuid file_id;
    Bytes encrypted_name;
    Bytes name_nonce;
    Bytes blind_index;  // sent back as name_blind_index
    // The service need not send it; the browse commands fill it from the opened name before the
    // record goes to the interface.
    std::string path;
    std::int64_t size = 0;
    foundation::time::Timestamp file_updated_at;
    std::vector<FileVersionSummary> versions;

    bool operator==(const BackedUpFile&) const = default;
};

QM_JSON_RECORD(BackedUpFile, QM_FIELD(file_id), QM_FIELD(encrypted_name), QM_FIELD(name_nonce),
               QM_FIELD(blind_index), QM_FIELD_DEFAULT_IF_MISSING(path), QM_FIELD(size),
               QM_FIELD(file_updated_at), QM_FIELD(versions))

// The cursor is the previous page's next_cursor, opaque to the client; none asks for the first page.
struct ListBackedUpFilesRequest {
    foundation::Uuid backup_config_id;
    std::optional<Bytes> cursor;
    std::int64_t limit = 0;

    bool operator==(const ListBackedUpFilesRequest&) const = default;
};

QM_JSON_RECORD(ListBackedUpFilesRequest, QM_FIELD(backup_config_id), QM_FIELD(cursor), QM_FIELD(limit))

struct ListBackedUpFilesResponse {
    std::vector<BackedUpFile> files;
    bool has_more = false;
    std::optional<Bytes> next_cursor;
    std::optional<std::int64_t> total_files;

    bool operator==(const ListBackedUpFilesResponse&) const = default;
};

QM_JSON_RECORD(ListBackedUpFilesResponse, QM_FIELD(files), QM_FIELD(has_more), QM_FIELD(next_cursor),
               QM_FIELD(total_files))

struct ListBinVersionsRequest {
    foundation::Uuid backup_config_id;

    bool operator==(const ListBinVersionsRequest&) const = default;
};

QM_JSON_RECORD(ListBinVersionsRequest, QM_FIELD(backup_config_id))

struct ListAllVersionsRequest {
    foundation::Uuid backup_config_id;

    bool operator==(const ListAllVersionsRequest&) const = default;
};

QM_JSON_RECORD(ListAllVersionsRequest, QM_FIELD(backup_config_id))

// The whole bin in one answer; there are no pages.
struct ListBinVersionsResponse {
    std::vector<BackedUpFile> files;

    bool operator==(const ListBinVersionsResponse&) const = default;
};

QM_JSON_RECORD(ListBinVersionsResponse, QM_FIELD(files))

// ---- the bin ----

struct MoveVersionToBinRequest {
    foundation::Uuid version_id;

    bool operator==(const MoveVersionToBinRequest&) const = default;
};

QM_JSON_RECORD(MoveVersionToBinRequest, QM_FIELD(version_id))

struct RestoreVersionFromBinRequest {
    foundation::Uuid version_id;

    bool operator==(const RestoreVersionFromBinRequest&) const = default;
};

QM_JSON_RECORD(RestoreVersionFromBinRequest, QM_FIELD(version_id))

// Every version of the one file whose path has this blind index.
struct MoveAllVersionsToBinRequest {
    foundation::Uuid backup_config_id;
    Bytes name_blind_index;

    bool operator==(const MoveAllVersionsToBinRequest&) const = default;
};

QM_JSON_RECORD(MoveAllVersionsToBinRequest, QM_FIELD(backup_config_id), QM_FIELD(name_blind_index))

}  // namespace api_types::remote_file_version
