#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/chunk.hpp"
#include "foundation/json/codec.hpp"
#include "foundation/time/rfc3339.hpp"
#include "foundation/uuid/uuid.hpp"

// Garbage collection shared with the service: the service picks the orphaned chunks, the client deletes
// their objects and confirms; plus the run history and the bin's retention period. The same count has
// different widths in different records; each keeps the width the service uses for it.
namespace api_types::gc {

using Bytes = std::vector<std::uint8_t>;

enum class GcRunStatus : std::uint8_t { Running, Completed, Failed };

QM_JSON_ENUM(GcRunStatus, QM_VARIANT(Running), QM_VARIANT(Completed), QM_VARIANT(Failed))

std::string_view to_string(GcRunStatus status);

struct GcRunSummary {
    foundation::Uuid id;
    GcRunStatus status = GcRunStatus::Running;
    std::int32_t versions_deleted = 0;
    std::int32_t chunks_deleted = 0;
    std::int64_t storage_freed_bytes = 0;
    std::optional<std::string> error_message;
    foundation::time::Timestamp started_at;
    std::optional<foundation::time::Timestamp> completed_at;

    bool operator==(const GcRunSummary&) const = default;
};

QM_JSON_RECORD(GcRunSummary, QM_FIELD(id), QM_FIELD(status), QM_FIELD(versions_deleted),
               QM_FIELD(chunks_deleted), QM_FIELD(storage_freed_bytes), QM_FIELD(error_message),
               QM_FIELD(started_at), QM_FIELD(completed_at))

// A file version that a run deleted; the name is sealed exactly as the file-version records carry it.
struct GcRunVersionInfo {
    foundation::Uuid file_version_id;
    Bytes encrypted_name;
    Bytes name_nonce;
    std::int32_t version = 0;
    std::int64_t size = 0;

    bool operator==(const GcRunVersionInfo&) const = default;
};

QM_JSON_RECORD(GcRunVersionInfo, QM_FIELD(file_version_id), QM_FIELD(encrypted_name), QM_FIELD(name_nonce),
               QM_FIELD(version), QM_FIELD(size))

struct GcRunChunkInfo {
    foundation::Uuid chunk_id;
    foundation::Uuid storage_id;
    std::int32_t size = 0;
    bool deleted_from_storage = false;

    bool operator==(const GcRunChunkInfo&) const = default;
};

QM_JSON_RECORD(GcRunChunkInfo, QM_FIELD(chunk_id), QM_FIELD(storage_id), QM_FIELD(size),
               QM_FIELD(deleted_from_storage))

// A chunk whose object the client is to delete; the object key is in storage_meta.
struct OrphanedChunkInfo {
    foundation::Uuid chunk_id;
    foundation::Uuid storage_id;
    std::int32_t size = 0;
    chunk::ChunkStorageMeta storage_meta;

    bool operator==(const OrphanedChunkInfo&) const = default;
};

QM_JSON_RECORD(OrphanedChunkInfo, QM_FIELD(chunk_id), QM_FIELD(storage_id), QM_FIELD(size),
               QM_FIELD(storage_meta))

struct GcCollectResponse {
    foundation::Uuid gc_run_id;
    std::uint64_t versions_deleted = 0;
    std::vector<OrphanedChunkInfo> orphaned_chunks;

    bool operator==(const GcCollectResponse&) const = default;
};

QM_JSON_RECORD(GcCollectResponse, QM_FIELD(gc_run_id), QM_FIELD(versions_deleted), QM_FIELD(orphaned_chunks))

// The chunks whose objects were deleted, in the order of deletion.
struct ConfirmChunkDeletionsRequest {
    foundation::Uuid gc_run_id;
    std::vector<foundation::Uuid> chunk_ids;

    bool operator==(const ConfirmChunkDeletionsRequest&) const = default;
};

QM_JSON_RECORD(ConfirmChunkDeletionsRequest, QM_FIELD(gc_run_id), QM_FIELD(chunk_ids))

struct ConfirmChunkDeletionsResponse {
    std::uint64_t chunks_deleted = 0;
    std::int64_t storage_freed_bytes = 0;

    bool operator==(const ConfirmChunkDeletionsResponse&) const = default;
};

QM_JSON_RECORD(ConfirmChunkDeletionsResponse, QM_FIELD(chunks_deleted), QM_FIELD(storage_freed_bytes))

// No limit leaves the number of runs to the service.
struct ListGcRunsRequest {
    std::optional<std::int32_t> limit;

    bool operator==(const ListGcRunsRequest&) const = default;
};

QM_JSON_RECORD(ListGcRunsRequest, QM_FIELD(limit))

struct ListGcRunsResponse {
    std::vector<GcRunSummary> runs;

    bool operator==(const ListGcRunsResponse&) const = default;
};

QM_JSON_RECORD(ListGcRunsResponse, QM_FIELD(runs))

struct GetGcRunDetailRequest {
    foundation::Uuid gc_run_id;

    bool operator==(const GetGcRunDetailRequest&) const = default;
};

QM_JSON_RECORD(GetGcRunDetailRequest, QM_FIELD(gc_run_id))

struct GcRunDetailResponse {
    GcRunSummary run;
    std::vector<GcRunVersionInfo> versions;
    std::vector<GcRunChunkInfo> chunks;

    bool operator==(const GcRunDetailResponse&) const = default;
};

QM_JSON_RECORD(GcRunDetailResponse, QM_FIELD(run), QM_FIELD(versions), QM_FIELD(chunks))

struct GetRetentionSettingsResponse {
    std::int32_t bin_retention_days = 0;

    bool operator==(const GetRetentionSettingsResponse&) const = default;
};

QM_JSON_RECORD(GetRetentionSettingsResponse, QM_FIELD(bin_retention_days))

struct UpdateRetentionSettingsRequest {
    std::int32_t bin_retention_days = 0;

    bool operator==(const UpdateRetentionSettingsRequest&) const = default;
};

QM_JSON_RECORD(UpdateRetentionSettingsRequest, QM_FIELD(bin_retention_days))

}  // namespace api_types::gc
