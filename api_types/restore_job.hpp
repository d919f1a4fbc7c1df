/*
 * Defines the values exchanged about a restore and their JSON forms. A RestoreDestination chosen
 * in the interface is turned by restore_destination_metadata into three plain fields, which
 * CreateRestoreJobRequest then carries. Further requests create and complete job files and
 * complete the job, while summaries and details bring the recorded state back. File names in a
 * detail arrive encrypted, and the Decrypted types are its counterpart with readable paths. The
 * records hold data without checking it: ranges beyond the integer type, sums and status texts are
 * left to the code that uses them.
 */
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

// A restore from the interface's choice of destination and overwrite behaviour to the service's account of
// it: restore jobs, their job files, summaries and details.
namespace api_types::restore_job {

using Bytes = std::vector<std::uint8_t>;

// The completion requests carry their status as plain text, and these constants spell the values.
// A file can end as skipped, but there is no such constant for a job.
inline constexpr std::string_view file_status_completed = "completed";
inline constexpr std::string_view file_status_skipped = "skipped";
inline constexpr std::string_view file_status_failed = "failed";
inline constexpr std::string_view job_status_completed = "completed";
inline constexpr std::string_view job_status_failed = "failed";

// Object keys of a restore into a storage destination begin with this, then "{user_id}/".
inline constexpr std::string_view restored_key_prefix = "quillmere-restored/";

// The restore engine's own texts that can reach a job's or job file's error message.
std::string integrity_check_failed_message(std::uint64_t missing, std::uint64_t checked);
// The index is printed as given, without adding one, so the first chunk of a file is called chunk
// 0.
std::string chunk_without_encryption_message(std::int32_t chunk_index);
// Both hashes are expected as hex text already and are inserted unchanged, the expected one first.
std::string chunk_hash_mismatch_message(std::int32_t chunk_index, std::string_view expected_hex,
                                        std::string_view actual_hex);
inline constexpr std::string_view destination_path_not_relative_message =
    "restore destination path must be relative";
std::string unsafe_destination_segment_message(std::string_view segment);

// ---- the interface's choices ----

enum class OverwriteBehavior { Overwrite, KeepBoth, SkipIfExists };

// Values travel under these exact names and the match is case-sensitive: "KeepBoth" is read,
// "keepboth" is refused. Renaming an enumerator therefore changes the JSON.
QM_JSON_ENUM(OverwriteBehavior, QM_VARIANT(Overwrite), QM_VARIANT(KeepBoth), QM_VARIANT(SkipIfExists))

struct OriginalPath {
    // With no members to compare, two of these are equal in every case; the choice lies in the
    // type alone.
    bool operator==(const OriginalPath&) const = default;
};
struct DownloadFolder {
    bool operator==(const DownloadFolder&) const = default;
};
struct CustomPath {
    std::string folder;  // taken unchanged, "~" included
    bool operator==(const CustomPath&) const = default;
};
struct RemoteStorage {
    foundation::Uuid storage_id;
    bool operator==(const RemoteStorage&) const = default;
};

// RemoteStorage needs a field list because the union writes it as a nested object. CustomPath has
// none, since its folder is written as a bare string.
QM_JSON_RECORD(RemoteStorage, QM_FIELD(storage_id))

// "OriginalPath", "DownloadFolder", {"CustomPath": folder} or {"RemoteStorage": {"storage_id": id}}.
class RestoreDestination : public std::variant<OriginalPath, DownloadFolder, CustomPath, RemoteStorage> {
  public:
    using variant::variant;

    // Casting to the base picks std::variant's comparison; without the casts the operator would
    // call itself endlessly.
    bool operator==(const RestoreDestination& other) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(other);
    }
};

// The kind of each case fixes its JSON shape. A unit case is written as its bare name and is also
// accepted as {"DownloadFolder":null}; a newtype case wraps the one named member; a struct case
// wraps an object. The bare text "CustomPath" is refused because the folder would be lacking.
QM_JSON_UNION(RestoreDestination, QM_UNIT_CASE(OriginalPath), QM_UNIT_CASE(DownloadFolder),
              QM_NEWTYPE_CASE(CustomPath, folder), QM_STRUCT_CASE(RemoteStorage))

// The destination as a restore job records it.
struct RestoreDestinationFields {
    // restore_destination_metadata sets this to "original_path", "download_folder", "custom_path"
    // or "configured_storage". These differ from the variant names that the interface sends.
    std::string destination_type;
    // Set for a RemoteStorage destination and empty for the other three.
    std::optional<foundation::Uuid> destination_storage_id;
    // Has two meanings, told apart by destination_type: the chosen folder for "custom_path", and
    // the object key prefix with the user id, without a trailing slash, for "configured_storage".
    // It is empty for the other two types.
    std::optional<std::string> destination_prefix;

    bool operator==(const RestoreDestinationFields&) const = default;
};

// `user_id` is the owner of the backup configuration being restored.
RestoreDestinationFields restore_destination_metadata(const RestoreDestination& destination,
                                                      const foundation::Uuid& user_id);

// ---- bookkeeping ----

struct CreateRestoreJobRequest {
    foundation::Uuid backup_config_id;
    OverwriteBehavior overwrite_behavior = OverwriteBehavior::Overwrite;
    // This and the next two fields take the values of RestoreDestinationFields. An empty optional
    // is written as null, so the keys are present for each kind of destination.
    std::string destination_type;
    std::optional<foundation::Uuid> destination_storage_id;
    std::optional<std::string> destination_prefix;
    // Written in UTC with a "Z" suffix, for example "2024-07-01T08:00:00Z".
    foundation::time::Timestamp started_at{};

    bool operator==(const CreateRestoreJobRequest&) const = default;
};

QM_JSON_RECORD(CreateRestoreJobRequest, QM_FIELD(backup_config_id), QM_FIELD(overwrite_behavior),
               QM_FIELD(destination_type), QM_FIELD(destination_storage_id), QM_FIELD(destination_prefix),
               QM_FIELD(started_at))

struct CreateRestoreJobResponse {
    foundation::Uuid id;
    bool operator==(const CreateRestoreJobResponse&) const = default;
};

QM_JSON_RECORD(CreateRestoreJobResponse, QM_FIELD(id))

struct CreateRestoreJobFileRequest {
    foundation::Uuid job_id;
    foundation::Uuid remote_file_version_id;
    // Bytes are written as JSON arrays of numbers, so {1} becomes [1]. Base64 text is refused on
    // reading, and so is an element outside 0 to 255.
    Bytes encrypted_name;
    Bytes name_nonce;
    Bytes blind_index;
    // Signed and not checked here: a negative size is written as it stands.
    std::int64_t original_size = 0;

    bool operator==(const CreateRestoreJobFileRequest&) const = default;
};

QM_JSON_RECORD(CreateRestoreJobFileRequest, QM_FIELD(job_id), QM_FIELD(remote_file_version_id),
               QM_FIELD(encrypted_name), QM_FIELD(name_nonce), QM_FIELD(blind_index), QM_FIELD(original_size))

struct CreateRestoreJobFileResponse {
    foundation::Uuid id;
    bool operator==(const CreateRestoreJobFileResponse&) const = default;
};

QM_JSON_RECORD(CreateRestoreJobFileResponse, QM_FIELD(id))

struct CompleteRestoreJobFileRequest {
    foundation::Uuid id;
    std::int64_t restored_size = 0;
    std::int32_t total_chunks = 0;
    // Meant for one of the file_status texts, but the type accepts any string.
    std::string status;
    // Independent of the status: a skipped file can still name its destination.
    std::optional<std::string> destination_path;
    std::optional<std::string> error_message;

    bool operator==(const CompleteRestoreJobFileRequest&) const = default;
};

QM_JSON_RECORD(CompleteRestoreJobFileRequest, QM_FIELD(id), QM_FIELD(restored_size), QM_FIELD(total_chunks),
               QM_FIELD(status), QM_FIELD(destination_path), QM_FIELD(error_message))

struct CompleteRestoreJobRequest {
    foundation::Uuid id;
    // Takes a job_status text; like the file status it is not checked here.
    std::string status;
    std::optional<std::string> error_message;

    bool operator==(const CompleteRestoreJobRequest&) const = default;
};

QM_JSON_RECORD(CompleteRestoreJobRequest, QM_FIELD(id), QM_FIELD(status), QM_FIELD(error_message))

struct ListRestoreJobsRequest {
    // Both keys must be present when this is read; the initial values of 0 do not fill in for an
    // absent key. Negative pages are accepted and passed on.
    std::int64_t page = 0;
    std::int64_t page_size = 0;
    bool operator==(const ListRestoreJobsRequest&) const = default;
};

QM_JSON_RECORD(ListRestoreJobsRequest, QM_FIELD(page), QM_FIELD(page_size))

// The texts are the service's and are passed on unchanged.
struct RestoreJobSummary {
    foundation::Uuid id;
    foundation::Uuid backup_config_id;
    // Kept as text instead of OverwriteBehavior, so a summary with a value unknown to this client
    // can still be read and shown. The same holds for destination_type and status.
    std::string overwrite_behavior;
    std::string destination_type;
    std::optional<foundation::Uuid> destination_storage_id;
    std::optional<std::string> destination_prefix;
    std::string status;
    // Signed 32-bit: -1 is read as it stands, while 2147483648 is an error that fails the whole
    // reply.
    std::int32_t total_files = 0;
    // This field and restored_bytes have the same type, so swapping their order would silently
    // exchange the values wherever a summary is initialised by position.
    std::int64_t original_bytes = 0;
    std::int64_t restored_bytes = 0;
    // Read with any UTC offset and kept as an instant: "10:00:00+02:00" is written back as
    // "08:00:00Z" of the same day.
    foundation::time::Timestamp started_at{};
    // Reads as empty both when the key is absent and when it is null, and is written back as null.
    std::optional<foundation::time::Timestamp> completed_at;

    bool operator==(const RestoreJobSummary&) const = default;
};

QM_JSON_RECORD(RestoreJobSummary, QM_FIELD(id), QM_FIELD(backup_config_id), QM_FIELD(overwrite_behavior),
               QM_FIELD(destination_type), QM_FIELD(destination_storage_id), QM_FIELD(destination_prefix),
               QM_FIELD(status), QM_FIELD(total_files), QM_FIELD(original_bytes), QM_FIELD(restored_bytes),
               QM_FIELD(started_at), QM_FIELD(completed_at))

struct ListRestoreJobsResponse {
    std::vector<RestoreJobSummary> jobs;
    // Required on reading even when jobs is empty. Nothing here compares it with the length of
    // jobs.
    std::int64_t total_count = 0;
    bool operator==(const ListRestoreJobsResponse&) const = default;
};

QM_JSON_RECORD(ListRestoreJobsResponse, QM_FIELD(jobs), QM_FIELD(total_count))

struct GetLatestRestoreJobResponse {
    // Having no job is a normal answer: {} and {"job":null} both read as empty. A bare null in
    // place of the whole object is an error.
    std::optional<RestoreJobSummary> job;
    bool operator==(const GetLatestRestoreJobResponse&) const = default;
};

QM_JSON_RECORD(GetLatestRestoreJobResponse, QM_FIELD(job))

// ---- details ----

struct RestoreJobFileSummary {
    foundation::Uuid id;
    // The name and its nonce stay as bytes in this form; DecryptedRestoreJobFileSummary has a
    // readable file_path instead.
    Bytes encrypted_name;
    Bytes name_nonce;
    Bytes blind_index;
    std::optional<std::string> destination_path;
    std::int64_t original_size = 0;
    std::int64_t restored_size = 0;
    std::int32_t total_chunks = 0;
    // Not held against total_chunks: a row with 6 completed of 5 is read without complaint.
    std::int32_t chunks_completed = 0;
    std::string status;
    std::optional<std::string> error_message;

    bool operator==(const RestoreJobFileSummary&) const = default;
};

QM_JSON_RECORD(RestoreJobFileSummary, QM_FIELD(id), QM_FIELD(encrypted_name), QM_FIELD(name_nonce),
               QM_FIELD(blind_index), QM_FIELD(destination_path), QM_FIELD(original_size),
               QM_FIELD(restored_size), QM_FIELD(total_chunks), QM_FIELD(chunks_completed), QM_FIELD(status),
               QM_FIELD(error_message))

struct RestoreJobDetail {
    foundation::Uuid id;
    foundation::Uuid backup_config_id;
    std::string overwrite_behavior;
    std::string destination_type;
    std::optional<foundation::Uuid> destination_storage_id;
    std::optional<std::string> destination_prefix;
    std::string status;
    std::int32_t total_files = 0;
    // Succeeded and failed are stored as received; nothing here requires them to add up to
    // total_files.
    std::int32_t total_files_succeeded = 0;
    std::int32_t total_files_failed = 0;
    std::int64_t original_bytes = 0;
    std::int64_t restored_bytes = 0;
    std::optional<std::string> error_message;
    foundation::time::Timestamp started_at{};
    std::optional<foundation::time::Timestamp> completed_at;
    std::vector<RestoreJobFileSummary> files;

    bool operator==(const RestoreJobDetail&) const = default;
};

// Equality looks at the members, JSON at this list, so a new member has to be entered here as well
// or it would be compared but never read or written.
QM_JSON_RECORD(RestoreJobDetail, QM_FIELD(id), QM_FIELD(backup_config_id), QM_FIELD(overwrite_behavior),
               QM_FIELD(destination_type), QM_FIELD(destination_storage_id), QM_FIELD(destination_prefix),
               QM_FIELD(status), QM_FIELD(total_files), QM_FIELD(total_files_succeeded),
               QM_FIELD(total_files_failed), QM_FIELD(original_bytes), QM_FIELD(restored_bytes),
               QM_FIELD(error_message), QM_FIELD(started_at), QM_FIELD(completed_at), QM_FIELD(files))

struct GetRestoreJobDetailRequest {
    foundation::Uuid id;
    bool operator==(const GetRestoreJobDetailRequest&) const = default;
};

QM_JSON_RECORD(GetRestoreJobDetailRequest, QM_FIELD(id))

struct GetRestoreJobDetailResponse {
    // Not optional, unlike the job in GetLatestRestoreJobResponse, so {"job":null} is an error
    // here.
    RestoreJobDetail job;
    bool operator==(const GetRestoreJobDetailResponse&) const = default;
};

QM_JSON_RECORD(GetRestoreJobDetailResponse, QM_FIELD(job))

struct DecryptedRestoreJobFileSummary {
    foundation::Uuid id;
    // Takes the place of encrypted_name, name_nonce and blind_index; the other fields match
    // RestoreJobFileSummary.
    std::string file_path;
    std::optional<std::string> destination_path;
    std::int64_t original_size = 0;
    std::int64_t restored_size = 0;
    std::int32_t total_chunks = 0;
    std::int32_t chunks_completed = 0;
    std::string status;
    std::optional<std::string> error_message;

    bool operator==(const DecryptedRestoreJobFileSummary&) const = default;
};

QM_JSON_RECORD(DecryptedRestoreJobFileSummary, QM_FIELD(id), QM_FIELD(file_path), QM_FIELD(destination_path),
               QM_FIELD(original_size), QM_FIELD(restored_size), QM_FIELD(total_chunks),
               QM_FIELD(chunks_completed), QM_FIELD(status), QM_FIELD(error_message))

struct DecryptedRestoreJobDetail {
    // From here down to files the fields repeat those of RestoreJobDetail in the same order; only
    // the element type of files differs. A field added to one struct has to be added to the other
    // to be carried across.
    foundation::Uuid id;
    foundation::Uuid backup_config_id;
    std::string overwrite_behavior;
    std::string destination_type;
    std::optional<foundation::Uuid> destination_storage_id;
    std::optional<std::string> destination_prefix;
    std::string status;
    std::int32_t total_files = 0;
    std::int32_t total_files_succeeded = 0;
    std::int32_t total_files_failed = 0;
    std::int64_t original_bytes = 0;
    std::int64_t restored_bytes = 0;
    std::optional<std::string> error_message;
    foundation::time::Timestamp started_at{};
    std::optional<foundation::time::Timestamp> completed_at;
    std::vector<DecryptedRestoreJobFileSummary> files;

    bool operator==(const DecryptedRestoreJobDetail&) const = default;
};

QM_JSON_RECORD(DecryptedRestoreJobDetail, QM_FIELD(id), QM_FIELD(backup_config_id),
               QM_FIELD(overwrite_behavior), QM_FIELD(destination_type), QM_FIELD(destination_storage_id),
               QM_FIELD(destination_prefix), QM_FIELD(status), QM_FIELD(total_files),
               QM_FIELD(total_files_succeeded), QM_FIELD(total_files_failed), QM_FIELD(original_bytes),
               QM_FIELD(restored_bytes), QM_FIELD(error_message), QM_FIELD(started_at),
               QM_FIELD(completed_at), QM_FIELD(files))

struct DecryptedRestoreJobDetailResponse {
    DecryptedRestoreJobDetail job;
    bool operator==(const DecryptedRestoreJobDetailResponse&) const = default;
};

QM_JSON_RECORD(DecryptedRestoreJobDetailResponse, QM_FIELD(job))

}  // namespace api_types::restore_job
