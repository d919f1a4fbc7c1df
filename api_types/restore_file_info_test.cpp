/*
 * Checks how the chunk list of a file version is read from JSON. Two helpers build the text of a
 * chunk entry and of its hash, and one table pairs such texts with the value or the exact error
 * message they must give.
 */
#include "api_types/restore_file_info.hpp"

#include <gtest/gtest.h>

#include "api_types/reading_table.hpp"

namespace api_types::restore_file_info {
namespace {

using api_types::testing::expect_reading_table;
using foundation::Uuid;

const Uuid chunk_id = Uuid::parse("66666666-6666-4666-8666-666666666666").value();
const std::string hex(64, 'a');

// The index and hash arguments are raw JSON text, so a row can pass a number out of range or a
// quoted string where an array belongs. The encryption argument brings its own leading comma, so
// an empty string leaves the key out entirely.
std::string entry(
    const std::string& index, const std::string& hash, const std::string& tag = "ObjectStore",
    const std::string& encryption = R"(,"encryption":{"nonce":[1,2],"algorithm":"Aes256Gcm"})") {
    return R"({"chunk_id":"66666666-6666-4666-8666-666666666666","chunk_index":)" + index + R"(,"hash":)" +
           hash + R"(,"size":4096,"storage_meta":{")" + tag + R"(":{"key":"u/)" + hex + R"(","hash":")" +
           hex + "\"" + encryption + "}}}";
}

// Puts the comma before each element except the first: 2 gives [170,170] and 0 gives [].
std::string bytes_text(int count) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) out += (i ? ",170" : "170");
    return out + "]";
}

TEST(GetFileVersionChunksResponse, ReadingTable) {
    const chunk::ChunkStorageMeta sealed{chunk::ChunkObjectStoreMeta{
        "u/" + hex, hex, chunk::ChunkEncryptionMeta{{1, 2}, common::EncryptionAlgorithm::Aes256Gcm}}};
    const chunk::ChunkStorageMeta unsealed{chunk::ChunkObjectStoreMeta{"u/" + hex, hex, std::nullopt}};
    // The parentheses matter: they make 32 bytes of value 170, where braces would make a vector of
    // the two values 32 and 170.
    const RestoreChunkInfo first{chunk_id, 1, std::vector<std::uint8_t>(32, 170), 4096, sealed};
    const RestoreChunkInfo zeroth{chunk_id, 0, std::vector<std::uint8_t>(31, 170), 4096, unsealed};
    expect_reading_table<GetFileVersionChunksResponse>({
        {R"({"chunks":[]})", GetFileVersionChunksResponse{}, ""},
        // out of index order stays as received; "S3" reads as ObjectStore; a short hash and a missing
        // encryption record read and fail only when restored
        {R"({"chunks":[)" + entry("1", bytes_text(32)) + "," + entry("0", bytes_text(31), "S3", "") + "]}",
         GetFileVersionChunksResponse{{first, zeroth}}, ""},
        {R"({"chunks":[)" + entry("0", "\"" + hex + "\"") + "]}", std::nullopt,
         "invalid type: string \"" + hex + "\", expected a sequence"},
        {R"({"chunks":[)" + entry("2147483648", bytes_text(32)) + "]}", std::nullopt,
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"chunks":[)" + entry("0", bytes_text(32), "Gcs") + "]}", std::nullopt,
         api_types::testing::read_error<chunk::ChunkStorageMeta>(R"({"Gcs":{"key":"k","hash":"h"}})")},
        {R"({"chunks":null})", std::nullopt, "invalid type: null, expected a sequence"},
        {R"({})", std::nullopt, "missing field `chunks`"},
    });
    // The "Gcs" row takes its expected message from read_error, so this makes sure that the
    // message is a real error and not the "<read>" marker.
    EXPECT_NE(api_types::testing::read_error<chunk::ChunkStorageMeta>(R"({"Gcs":{"key":"k","hash":"h"}})"),
              "<read>");
}

}  // namespace
}  // namespace api_types::restore_file_info
