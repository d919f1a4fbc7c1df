#pragma once

#include "foundation/json/codec.hpp"
#include "foundation/uuid/uuid.hpp"

// What a restore asks of the service about the file versions it restores.
namespace api_types::restore_file_info {

// The version whose chunks are wanted; the same form as the bin requests.
struct GetFileVersionChunksRequest {
    foundation::Uuid version_id;

    bool operator==(const GetFileVersionChunksRequest&) const = default;
};

QM_JSON_RECORD(GetFileVersionChunksRequest, QM_FIELD(version_id))

}  // namespace api_types::restore_file_info
