/*
 * Defines the plain records that carry backup runs as JSON, with the status texts and label
 * functions that go with them. Each record pairs a struct, comparable by value, with a field list
 * that drives both reading and writing. Creating a job or a file answers with an id, and the
 * matching completion request carries that id back with the outcome. Job details come in two
 * parallel forms: one holds sealed path bytes, the other holds the path as text.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json/codec.hpp"
#include "foundation/time/rfc3339.hpp"
#include "foundation/uuid/uuid.hpp"

// The service's bookkeeping of backup runs: jobs, job files, their completion and the clean-up log, the
// job summaries and details, and the details with their file paths opened.
namespace api_types::backup_job {

using Bytes = std::vector<std::uint8_t>;

// The texts the client itself writes when it completes work; every other status comes from the service
// and is passed on unchanged.
inline constexpr std::string_view file_status_completed = "completed";
inline constexpr std::string_view file_status_failed = "failed";
// A job has one outcome more than a file: it can complete although some of its files failed.
inline constexpr std::string_view job_status_completed = "completed";
inline constexpr std::string_view job_status_completed_with_errors = "completed_with_errors";
inline constexpr std::string_view job_status_failed = "failed";

// "{} file(s) failed during backup".
std::string files_failed_message(std::uint64_t failed_files);

// Labels for display; the whole text is compared, case included.
std::string_view display_job_status(std::string_view status);
// Files have their own set of statuses: "uploading" has a label here but is "Unknown" to
// display_job_status, while "running" is the other way round.
std::string_view display_file_status(std::string_view status);

// ---- summaries and bookkeeping ----

struct BackupJobSummary {
    // Callers may fill the record by position, as the tests do. The three byte counts are
    // neighbours of the same type, so swapping two of them would still compile and silently
    // exchange their values.
    foundation::Uuid id;
    foundation::Uuid backup_config_id;
    std::string status;
    // Holds at most 2147483647; a text with 2147483648 is refused rather than wrapped. The zero
    // only initialises the C++ object and is no fallback for a missing key, which is an error.
    std::int32_t total_files = 0;
    std::int64_t original_bytes = 0;
    std::int64_t uploaded_bytes = 0;
    std::int64_t deduplicated_bytes = 0;
    // An offset in the text is folded into the instant, so 14:00+02:00 and 12:00Z compare equal.
    foundation::time::Timestamp started_at{};
    // Empty while the job has not ended. A missing key and null both read as empty, but writing
    // always produces the key, with null.
    std::optional<foundation::time::Timestamp> completed_at;

    // Compares member by member, so a field added to the struct takes part without further work.
    bool operator==(const BackupJobSummary&) const = default;
};

// Keys are written in the order listed here and may arrive in another one. Unknown keys are
// skipped, while a repeated key is an error. A new struct field must be added here as well, or it
// would be compared but neither read nor written.
QM_JSON_RECORD(BackupJobSummary, QM_FIELD(id), QM_FIELD(backup_config_id), QM_FIELD(status),
               QM_FIELD(total_files), QM_FIELD(original_bytes), QM_FIELD(uploaded_bytes),
               QM_FIELD(deduplicated_bytes), QM_FIELD(started_at), QM_FIELD(completed_at))

struct ResumableBackupJob {
    BackupJobSummary job;
    // The key is required, so a job without finished files needs an empty array. Blind indexes
    // allow equal paths to be matched without opening the sealed names.
    std::vector<Bytes> completed_blind_indexes;

    bool operator==(const ResumableBackupJob&) const = default;
};

QM_JSON_RECORD(ResumableBackupJob, QM_FIELD(job), QM_FIELD(completed_blind_indexes))

struct ListBackupJobsRequest {
    // Both numbers must be present when read: {"page":1} is refused even though page_size has an
    // initialiser.
    std::int64_t page = 0;
    std::int64_t page_size = 0;
    bool operator==(const ListBackupJobsRequest&) const = default;
};

QM_JSON_RECORD(ListBackupJobsRequest, QM_FIELD(page), QM_FIELD(page_size))

struct ListBackupJobsResponse {
    std::vector<BackupJobSummary> jobs;
    // Not tied to the length of jobs: one listed job with a total_count of 41 is a valid answer.
    std::int64_t total_count = 0;
    bool operator==(const ListBackupJobsResponse&) const = default;
};

QM_JSON_RECORD(ListBackupJobsResponse, QM_FIELD(jobs), QM_FIELD(total_count))

struct GetLatestBackupJobResponse {
    // Empty means there is no job to report. Both {} and {"job":null} read that way, but a bare
    // null in place of the whole answer is refused.
    std::optional<BackupJobSummary> job;
    bool operator==(const GetLatestBackupJobResponse&) const = default;
};

QM_JSON_RECORD(GetLatestBackupJobResponse, QM_FIELD(job))

struct GetResumableBackupJobRequest {
    foundation::Uuid backup_config_id;
    bool operator==(const GetResumableBackupJobRequest&) const = default;
};

QM_JSON_RECORD(GetResumableBackupJobRequest, QM_FIELD(backup_config_id))

struct GetResumableBackupJobResponse {
    std::optional<ResumableBackupJob> job;
    bool operator==(const GetResumableBackupJobResponse&) const = default;
};

QM_JSON_RECORD(GetResumableBackupJobResponse, QM_FIELD(job))

struct CreateBackupJobRequest {
    foundation::Uuid backup_config_id;
    // Written in UTC, with milliseconds kept: one millisecond past noon ends in 12:00:00.001Z.
    foundation::time::Timestamp started_at{};
    bool operator==(const CreateBackupJobRequest&) const = default;
};

QM_JSON_RECORD(CreateBackupJobRequest, QM_FIELD(backup_config_id), QM_FIELD(started_at))

struct CreateBackupJobResponse {
    foundation::Uuid id;
    bool operator==(const CreateBackupJobResponse&) const = default;
};

QM_JSON_RECORD(CreateBackupJobResponse, QM_FIELD(id))

// The path sealed under the metadata key, its nonce and its blind index under the index key.
struct CreateBackupJobFileRequest {
    foundation::Uuid job_id;
    // Bytes travel as an array of numbers from 0 to 255, so {1, 2} becomes [1,2]; a string in that
    // place is refused on reading.
    Bytes encrypted_name;
    // Must stay paired with encrypted_name, since the sealed path cannot be opened without the
    // nonce used to seal it.
    Bytes name_nonce;
    Bytes blind_index;
    std::int64_t original_size = 0;

    bool operator==(const CreateBackupJobFileRequest&) const = default;
};

QM_JSON_RECORD(CreateBackupJobFileRequest, QM_FIELD(job_id), QM_FIELD(encrypted_name), QM_FIELD(name_nonce),
               QM_FIELD(blind_index), QM_FIELD(original_size))

struct CreateBackupJobFileResponse {
    foundation::Uuid id;
    bool operator==(const CreateBackupJobFileResponse&) const = default;
};

QM_JSON_RECORD(CreateBackupJobFileResponse, QM_FIELD(id))

struct CompleteBackupJobFileRequest {
    // The id of the file entry, not of the job it belongs to.
    foundation::Uuid id;
    std::int64_t uploaded_size = 0;
    std::int64_t deduplicated_size = 0;
    std::int32_t total_chunks = 0;
    std::int32_t deduplicated_chunks = 0;
    // A std::string is not made implicitly from a string_view, so the constants above need an
    // explicit std::string(file_status_completed).
    std::string status;
    // When empty, the key is still written, with null.
    std::optional<std::string> error_message;

    bool operator==(const CompleteBackupJobFileRequest&) const = default;
};

QM_JSON_RECORD(CompleteBackupJobFileRequest, QM_FIELD(id), QM_FIELD(uploaded_size),
               QM_FIELD(deduplicated_size), QM_FIELD(total_chunks), QM_FIELD(deduplicated_chunks),
               QM_FIELD(status), QM_FIELD(error_message))

struct CompleteBackupJobRequest {
    foundation::Uuid id;
    std::string status;
    // For a job with failed files this can carry the text from files_failed_message, such as "2
    // file(s) failed during backup".
    std::optional<std::string> error_message;

    bool operator==(const CompleteBackupJobRequest&) const = default;
};

QM_JSON_RECORD(CompleteBackupJobRequest, QM_FIELD(id), QM_FIELD(status), QM_FIELD(error_message))

struct CleanupFileEntry {
    Bytes encrypted_name;
    Bytes name_nonce;
    Bytes blind_index;
    // The key is size here, whereas CreateBackupJobFileRequest uses original_size.
    std::int64_t size = 0;

    bool operator==(const CleanupFileEntry&) const = default;
};

QM_JSON_RECORD(CleanupFileEntry, QM_FIELD(encrypted_name), QM_FIELD(name_nonce), QM_FIELD(blind_index),
               QM_FIELD(size))

struct LogCleanupFilesRequest {
    foundation::Uuid job_id;
    std::vector<CleanupFileEntry> files;

    bool operator==(const LogCleanupFilesRequest&) const = default;
};

QM_JSON_RECORD(LogCleanupFilesRequest, QM_FIELD(job_id), QM_FIELD(files))

struct AbandonStaleJobsResponse {
    // Unsigned, so 4294967295 is accepted and -1 is refused.
    std::uint32_t count = 0;
    bool operator==(const AbandonStaleJobsResponse&) const = default;
};

QM_JSON_RECORD(AbandonStaleJobsResponse, QM_FIELD(count))

// ---- details ----

struct BackupJobFileSummary {
    foundation::Uuid id;
    Bytes encrypted_name;
    Bytes name_nonce;
    Bytes blind_index;
    // Signed, and reading does not check the sign: -1 is accepted and kept.
    std::int64_t original_size = 0;
    std::int64_t uploaded_size = 0;
    std::int64_t deduplicated_size = 0;
    std::int32_t total_chunks = 0;
    std::int32_t deduplicated_chunks = 0;
    std::string status;
    std::optional<std::string> error_message;

    bool operator==(const BackupJobFileSummary&) const = default;
};

QM_JSON_RECORD(BackupJobFileSummary, QM_FIELD(id), QM_FIELD(encrypted_name), QM_FIELD(name_nonce),
               QM_FIELD(blind_index), QM_FIELD(original_size), QM_FIELD(uploaded_size),
               QM_FIELD(deduplicated_size), QM_FIELD(total_chunks), QM_FIELD(deduplicated_chunks),
               QM_FIELD(status), QM_FIELD(error_message))

// The service computes the totals; the client never sends them.
struct BackupJobDetail {
    foundation::Uuid id;
    foundation::Uuid backup_config_id;
    std::string status;
    std::int32_t total_files = 0;
    // Reading does not check the counts against each other or against files; a total_files of 1
    // with an empty list is accepted.
    std::int32_t total_files_succeeded = 0;
    std::int32_t total_files_failed = 0;
    std::int64_t original_bytes = 0;
    std::int64_t uploaded_bytes = 0;
    std::int64_t deduplicated_bytes = 0;
    std::int32_t deduplicated_chunks = 0;
    std::optional<std::string> error_message;
    foundation::time::Timestamp started_at{};
    std::optional<foundation::time::Timestamp> completed_at;
    // Must be an array, possibly empty; null is refused, unlike for the optional fields.
    std::vector<BackupJobFileSummary> files;

    bool operator==(const BackupJobDetail&) const = default;
};

QM_JSON_RECORD(BackupJobDetail, QM_FIELD(id), QM_FIELD(backup_config_id), QM_FIELD(status),
               QM_FIELD(total_files), QM_FIELD(total_files_succeeded), QM_FIELD(total_files_failed),
               QM_FIELD(original_bytes), QM_FIELD(uploaded_bytes), QM_FIELD(deduplicated_bytes),
               QM_FIELD(deduplicated_chunks), QM_FIELD(error_message), QM_FIELD(started_at),
               QM_FIELD(completed_at), QM_FIELD(files))

struct GetBackupJobDetailRequest {
    foundation::Uuid id;
    bool operator==(const GetBackupJobDetailRequest&) const = default;
};

QM_JSON_RECORD(GetBackupJobDetailRequest, QM_FIELD(id))

struct GetBackupJobDetailResponse {
    // Not optional, in contrast to the latest and resumable answers: a missing job or a null one
    // is an error.
    BackupJobDetail job;
    bool operator==(const GetBackupJobDetailResponse&) const = default;
};

QM_JSON_RECORD(GetBackupJobDetailResponse, QM_FIELD(job))

struct DecryptedBackupJobFileSummary {
    foundation::Uuid id;
    // Replaces encrypted_name, name_nonce and blind_index. The other fields match
    // BackupJobFileSummary in name and order, so a change to one form usually needs the same
    // change in the other.
    std::string file_path;
    std::int64_t original_size = 0;
    std::int64_t uploaded_size = 0;
    std::int64_t deduplicated_size = 0;
    std::int32_t total_chunks = 0;
    std::int32_t deduplicated_chunks = 0;
    std::string status;
    std::optional<std::string> error_message;

    bool operator==(const DecryptedBackupJobFileSummary&) const = default;
};

QM_JSON_RECORD(DecryptedBackupJobFileSummary, QM_FIELD(id), QM_FIELD(file_path), QM_FIELD(original_size),
               QM_FIELD(uploaded_size), QM_FIELD(deduplicated_size), QM_FIELD(total_chunks),
               QM_FIELD(deduplicated_chunks), QM_FIELD(status), QM_FIELD(error_message))

struct DecryptedBackupJobDetail {
    foundation::Uuid id;
    foundation::Uuid backup_config_id;
    std::string status;
    std::int32_t total_files = 0;
    std::int32_t total_files_succeeded = 0;
    std::int32_t total_files_failed = 0;
    std::int64_t original_bytes = 0;
    std::int64_t uploaded_bytes = 0;
    std::int64_t deduplicated_bytes = 0;
    std::int32_t deduplicated_chunks = 0;
    std::optional<std::string> error_message;
    foundation::time::Timestamp started_at{};
    std::optional<foundation::time::Timestamp> completed_at;
    // The element type is the only difference from BackupJobDetail; the remaining fields mirror it
    // one for one.
    std::vector<DecryptedBackupJobFileSummary> files;

    bool operator==(const DecryptedBackupJobDetail&) const = default;
};

QM_JSON_RECORD(DecryptedBackupJobDetail, QM_FIELD(id), QM_FIELD(backup_config_id), QM_FIELD(status),
               QM_FIELD(total_files), QM_FIELD(total_files_succeeded), QM_FIELD(total_files_failed),
               QM_FIELD(original_bytes), QM_FIELD(uploaded_bytes), QM_FIELD(deduplicated_bytes),
               QM_FIELD(deduplicated_chunks), QM_FIELD(error_message), QM_FIELD(started_at),
               QM_FIELD(completed_at), QM_FIELD(files))

struct DecryptedBackupJobDetailResponse {
    DecryptedBackupJobDetail job;
    bool operator==(const DecryptedBackupJobDetailResponse&) const = default;
};

QM_JSON_RECORD(DecryptedBackupJobDetailResponse, QM_FIELD(job))

}  // namespace api_types::backup_job
