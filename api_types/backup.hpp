/*
 * Defines one plain record for each kind of progress report and joins them in a single variant, so
 * that one event type can carry any of them. Each record is given its JSON keys right after its
 * definition, and the union then wraps the record in an object whose only key is the record's
 * name. A receiver picks the case by that key and reads the fields inside it. The values hold no
 * link to one another, which is why the file reports repeat the path.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "foundation/json/codec.hpp"
#include "foundation/uuid/uuid.hpp"

// The progress values of one backup run, the payload of the "backup-progress" event.
namespace api_types::backup {

struct ConfigLoaded {
    foundation::Uuid config_id;
    foundation::Uuid storage_id;
    bool operator==(const ConfigLoaded&) const = default;
};
QM_JSON_RECORD(ConfigLoaded, QM_FIELD(config_id), QM_FIELD(storage_id))

struct IndexUpdated {
    std::uint64_t files_updated = 0;  // new plus modified
    std::uint64_t files_failed = 0;   // entries the scan could not walk or read
    bool operator==(const IndexUpdated&) const = default;
};
QM_JSON_RECORD(IndexUpdated, QM_FIELD(files_updated), QM_FIELD(files_failed))

struct CandidatesFound {
    std::uint64_t total_files = 0;
    std::uint64_t total_bytes = 0;
    bool operator==(const CandidatesFound&) const = default;
};
QM_JSON_RECORD(CandidatesFound, QM_FIELD(total_files), QM_FIELD(total_bytes))

struct FileStarted {
    // The path is what ties this report to the later chunk, completion or failure reports of the
    // same file.
    std::string file_path;
    std::uint64_t file_size = 0;
    std::uint32_t version = 0;  // the number the new version receives
    bool operator==(const FileStarted&) const = default;
};
QM_JSON_RECORD(FileStarted, QM_FIELD(file_path), QM_FIELD(file_size), QM_FIELD(version))

struct ChunkUploaded {
    std::string file_path;
    // Chunk figures are 32 bits wide while file and run totals are 64, so sums over chunks must be
    // made in the wider type.
    std::uint32_t chunk_index = 0;
    std::uint32_t chunk_size = 0;
    std::uint32_t uploaded_size = 0;  // 0 for a chunk already in the storage destination
    bool deduplicated = false;
    std::uint64_t bytes_uploaded = 0;  // plain bytes handled so far, written or not
    // Repeated here so that progress can be shown from this report alone: bytes_uploaded 1048576
    // of file_size 4194304 is 25 percent. The type allows 0, so check it before dividing.
    std::uint64_t file_size = 0;
    bool operator==(const ChunkUploaded&) const = default;
};
QM_JSON_RECORD(ChunkUploaded, QM_FIELD(file_path), QM_FIELD(chunk_index), QM_FIELD(chunk_size),
               QM_FIELD(uploaded_size), QM_FIELD(deduplicated), QM_FIELD(bytes_uploaded), QM_FIELD(file_size))

struct FileCompleted {
    std::string file_path;
    std::uint32_t total_chunks = 0;
    std::uint64_t uploaded_bytes = 0;
    std::uint64_t deduplicated_bytes = 0;
    bool operator==(const FileCompleted&) const = default;
};
QM_JSON_RECORD(FileCompleted, QM_FIELD(file_path), QM_FIELD(total_chunks), QM_FIELD(uploaded_bytes),
               QM_FIELD(deduplicated_bytes))

struct FileFailed {
    std::string file_path;
    std::string reason;
    bool operator==(const FileFailed&) const = default;
};
QM_JSON_RECORD(FileFailed, QM_FIELD(file_path), QM_FIELD(reason))

struct Completed {
    std::uint64_t total_files = 0;  // files backed up successfully
    std::uint64_t total_bytes = 0;
    std::uint64_t uploaded_bytes = 0;
    std::uint64_t deduplicated_bytes = 0;
    bool operator==(const Completed&) const = default;
};
QM_JSON_RECORD(Completed, QM_FIELD(total_files), QM_FIELD(total_bytes), QM_FIELD(uploaded_bytes),
               QM_FIELD(deduplicated_bytes))

struct CleanupCompleted {
    std::uint64_t files_deleted = 0;
    std::uint64_t bytes_freed = 0;
    bool operator==(const CleanupCompleted&) const = default;
};
QM_JSON_RECORD(CleanupCompleted, QM_FIELD(files_deleted), QM_FIELD(bytes_freed))

struct Failed {
    std::string reason;
    std::optional<std::string> file_path;  // always none in a backup run
    bool operator==(const Failed&) const = default;
};
// An absent path is written as null, so the key is present in every written report.
QM_JSON_RECORD(Failed, QM_FIELD(reason), QM_FIELD(file_path))

// {"Variant": {fields}}.
class BackupResult
    : public std::variant<ConfigLoaded, IndexUpdated, CandidatesFound, FileStarted, ChunkUploaded,
                          FileCompleted, FileFailed, Completed, CleanupCompleted, Failed> {
  public:
    using variant::variant;
    // Both sides are cast to the base so that the standard variant comparison runs; comparing the
    // objects directly would select this operator again and recurse without end. Values are equal
    // when they hold the same case with equal fields.
    bool operator==(const BackupResult& other) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(other);
    }
};

// A new kind of report must be added both to the variant's type list and here. The type names
// serve as JSON keys, so renaming a struct changes what receivers see.
QM_JSON_UNION(BackupResult, QM_STRUCT_CASE(ConfigLoaded), QM_STRUCT_CASE(IndexUpdated),
              QM_STRUCT_CASE(CandidatesFound), QM_STRUCT_CASE(FileStarted), QM_STRUCT_CASE(ChunkUploaded),
              QM_STRUCT_CASE(FileCompleted), QM_STRUCT_CASE(FileFailed), QM_STRUCT_CASE(Completed),
              QM_STRUCT_CASE(CleanupCompleted), QM_STRUCT_CASE(Failed))

}  // namespace api_types::backup
