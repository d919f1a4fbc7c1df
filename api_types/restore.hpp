/*
 * Carries the progress of a restore from one step to the next as typed values that convert to and
 * from JSON. Each step is a small record with memberwise equality, and its field list names the
 * members that appear in its JSON object. RestoreResult holds one of these records at a time, and
 * the union list at the end ties each record to its tag. A new step therefore needs its struct and
 * field list, a place among the variant's alternatives and a case in the union list.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "foundation/json/codec.hpp"
#include "foundation/uuid/uuid.hpp"

// The progress values of one restore run, the payload of the "restore-progress" event.
namespace api_types::restore {

struct ConfigLoaded {
    foundation::Uuid storage_id;  // unlike the backup event, no configuration id
    // std::variant can only be compared when each of its alternatives can, so RestoreResult's
    // equality depends on this operator in every record.
    bool operator==(const ConfigLoaded&) const = default;
};
QM_JSON_RECORD(ConfigLoaded, QM_FIELD(storage_id))

struct VerifyingChunks {
    std::uint64_t total_files = 0;
    std::uint64_t total_chunks = 0;
    bool operator==(const VerifyingChunks&) const = default;
};
QM_JSON_RECORD(VerifyingChunks, QM_FIELD(total_files), QM_FIELD(total_chunks))

struct ChunkVerified {
    std::string file_path;
    std::uint32_t chunk_index = 0;
    bool available = false;
    bool operator==(const ChunkVerified&) const = default;
};
QM_JSON_RECORD(ChunkVerified, QM_FIELD(file_path), QM_FIELD(chunk_index), QM_FIELD(available))

struct IntegrityCheckComplete {
    std::uint64_t total_chunks = 0;
    std::uint64_t available = 0;
    std::uint64_t missing = 0;
    bool operator==(const IntegrityCheckComplete&) const = default;
};
QM_JSON_RECORD(IntegrityCheckComplete, QM_FIELD(total_chunks), QM_FIELD(available), QM_FIELD(missing))

struct FileStarted {
    std::string file_path;
    std::uint64_t file_size = 0;
    std::uint32_t version = 0;
    bool operator==(const FileStarted&) const = default;
};
QM_JSON_RECORD(FileStarted, QM_FIELD(file_path), QM_FIELD(file_size), QM_FIELD(version))

struct ChunkDownloaded {
    std::string file_path;
    std::uint32_t chunk_index = 0;
    std::uint32_t chunk_size = 0;      // plain size after opening and decompression
    // Needs 64 bits although chunk_size has 32: the sum over a file of more than 4294967295 bytes
    // would wrap in a 32-bit field.
    std::uint64_t bytes_restored = 0;  // running total, this chunk included
    std::uint64_t file_size = 0;
    bool operator==(const ChunkDownloaded&) const = default;
};
QM_JSON_RECORD(ChunkDownloaded, QM_FIELD(file_path), QM_FIELD(chunk_index), QM_FIELD(chunk_size),
               QM_FIELD(bytes_restored), QM_FIELD(file_size))

struct FileCompleted {
    std::string file_path;
    std::uint32_t total_chunks = 0;
    std::uint64_t restored_bytes = 0;
    bool operator==(const FileCompleted&) const = default;
};
QM_JSON_RECORD(FileCompleted, QM_FIELD(file_path), QM_FIELD(total_chunks), QM_FIELD(restored_bytes))

struct FileSkipped {
    std::string file_path;
    bool operator==(const FileSkipped&) const = default;
};
QM_JSON_RECORD(FileSkipped, QM_FIELD(file_path))

struct Completed {
    std::uint64_t total_files = 0;  // completed plus skipped
    std::uint64_t total_bytes = 0;
    bool operator==(const Completed&) const = default;
};
QM_JSON_RECORD(Completed, QM_FIELD(total_files), QM_FIELD(total_bytes))

struct Failed {
    std::string reason;
    std::optional<std::string> file_path;  // none when the run failed as a whole
    bool operator==(const Failed&) const = default;
};
// With no file_path the key is still written, as null: {"reason":"x","file_path":null}.
QM_JSON_RECORD(Failed, QM_FIELD(reason), QM_FIELD(file_path))

// {"Variant": {fields}}.
class RestoreResult
    : public std::variant<ConfigLoaded, VerifyingChunks, ChunkVerified, IntegrityCheckComplete, FileStarted,
                          ChunkDownloaded, FileCompleted, FileSkipped, Completed, Failed> {
  public:
    using variant::variant;
    // The casts select std::variant's own comparison, which looks at the held alternative first
    // and then at the record. Comparing the two RestoreResult objects directly would call this
    // operator again without end. FileSkipped{"a"} and FileStarted{"a"} differ although their
    // paths agree.
    bool operator==(const RestoreResult& other) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(other);
    }
};

// FileSkipped{"a.txt"} becomes {"FileSkipped":{"file_path":"a.txt"}}.
QM_JSON_UNION(RestoreResult, QM_STRUCT_CASE(ConfigLoaded), QM_STRUCT_CASE(VerifyingChunks),
              QM_STRUCT_CASE(ChunkVerified), QM_STRUCT_CASE(IntegrityCheckComplete),
              QM_STRUCT_CASE(FileStarted), QM_STRUCT_CASE(ChunkDownloaded), QM_STRUCT_CASE(FileCompleted),
              QM_STRUCT_CASE(FileSkipped), QM_STRUCT_CASE(Completed), QM_STRUCT_CASE(Failed))

}  // namespace api_types::restore
