/*
 * Reads and writes where a chunk is stored as a JSON object whose single key names the variant,
 * both directions going through one constexpr union table.
 */
#include "api_types/chunk.hpp"

#include "api_types/record_union.hpp"

namespace foundation::json {
namespace {

using api_types::chunk::ChunkStorageMeta;

// Index 0 is ChunkObjectStoreMeta, so "S3" reads into the same alternative as "ObjectStore".
constexpr api_types::detail::VariantAlias storage_meta_aliases[] = {{"S3", 0}};
constexpr api_types::detail::RecordUnion<ChunkStorageMeta, 1> storage_meta_union{{"ObjectStore"},
                                                                                 storage_meta_aliases};

}  // namespace

Result<ChunkStorageMeta> Codec<ChunkStorageMeta>::read(const Node& n) {
    return storage_meta_union.read(n);
}

nlohmann::ordered_json Codec<ChunkStorageMeta>::write(const ChunkStorageMeta& value) {
    return storage_meta_union.write(value);
}

}  // namespace foundation::json
