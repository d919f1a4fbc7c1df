/*
 * Pins the JSON forms of the chunk records: the exact written text, the accepted readings and the
 * exact message of each refusal. Shared constants supply the ids, the key and two storage values,
 * one with encryption and one without, and the tests compare parsed results against them. Writing
 * tests compare whole strings, so key order and spacing count. The integer test splices numbers
 * into fixed text to reach the limits of each width.
 */
#include "api_types/chunk.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "api_types/reading_table.hpp"

namespace api_types::chunk {
namespace {

using namespace std::chrono;
using foundation::Uuid;
using foundation::json::from_json_text;
using foundation::json::to_json_text;
using testing::expect_reading_table;
using testing::ReadCase;

// The expected JSON below spells this id out again, so both must change together.
const Uuid storage_id = Uuid::parse("6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b").value();
const Uuid version_id = Uuid::parse("0b5c8a9e-1f2d-4c3b-8a7e-6d5c4b3a2f10").value();
const std::string hash_hex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// Built from hash_hex, so it must stay below it: objects at namespace scope in one file are
// initialised in order of definition.
const std::string key = "d2a1b0c9-8e7f-4a6b-9c5d-4e3f2a1b0c9d/" + hash_hex;

// The nonce has twelve bytes and ends in 255, the largest value a u8 element can take, so the
// tables also cover the upper edge of the accepted range.
const ChunkStorageMeta sealed_meta{ChunkObjectStoreMeta{
    key, hash_hex,
    ChunkEncryptionMeta{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 255}, common::EncryptionAlgorithm::Aes256Gcm}}};
// Expected result for both an absent encryption key and an explicit null.
const ChunkStorageMeta bare_meta{ChunkObjectStoreMeta{key, hash_hex, std::nullopt}};

TEST(CreateChunkRequest, WritesCompactlyInKeyOrder) {
    // The initialisers are positional and must follow the field order of CreateChunkRequest. The
    // time carries 10 ms, which has to come out as ".010" with three digits.
    const CreateChunkRequest request{
        std::vector<std::uint8_t>(32, 0xab),
        2097152,
        storage_id,
        version_id,
        0,
        sealed_meta,
        {ChunkStatusWithTime{sys_days(2024y / 5 / 6) + 7h + 8min + 9s + 10ms, ChunkStatus::Verified}}};
    // The hash is written as an array of numbers, not as hex: 0xab is 171, so the text is "171"
    // followed by 31 times ",171". The first pass leaves out the comma.
    std::string hash_bytes;
    for (int i = 0; i < 32; ++i) hash_bytes += (i ? ",171" : "171");
    EXPECT_EQ(to_json_text(request),
              R"({"hash":[)" + hash_bytes +
                  R"(],"size":2097152,"storage_id":"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b",)"
                  R"("remote_file_version_id":"0b5c8a9e-1f2d-4c3b-8a7e-6d5c4b3a2f10","chunk_index":0,)"
                  R"("storage_meta":{"ObjectStore":{"key":")" +
                  key + R"(","hash":")" + hash_hex +
                  R"(","encryption":{"nonce":[0,1,2,3,4,5,6,7,8,9,10,255],"algorithm":"Aes256Gcm"}}},)"
                  R"("status_history":[{"timestamp":"2024-05-06T07:08:09.010Z","status":"Verified"}]})");
}

// An absent encryption must drop its key altogether instead of writing null. The version id serves
// here as an arbitrary chunk id.
TEST(UpdateChunkStorageMetaRequest, LeavesOutAbsentEncryption) {
    const UpdateChunkStorageMetaRequest request{version_id, bare_meta};
    EXPECT_EQ(to_json_text(request), R"({"chunk_id":"0b5c8a9e-1f2d-4c3b-8a7e-6d5c4b3a2f10","storage_meta":)"
                                     R"({"ObjectStore":{"key":")" +
                                         key + R"(","hash":")" + hash_hex + R"("}}})");
}

TEST(ChunkStorageMeta, ReadingTable) {
    // Goes under either variant name in the rows below, so those rows differ from each other only
    // in the outer key.
    const std::string payload = R"({"key":")" + key + R"(","hash":")" + hash_hex + R"("})";
    // Keys stand in reverse of the written order at both levels, which shows that fields are
    // matched by name and not by position.
    const std::string sealed_payload =
        R"({"encryption":{"algorithm":"Aes256Gcm","nonce":[0,1,2,3,4,5,6,7,8,9,10,255]},)"
        R"("hash":")" +
        hash_hex + R"(","key":")" + key + R"("})";
    // Three nonce bytes and a three-letter hash must come back as they are, since reading checks
    // the element types and the u8 range but no lengths.
    const ChunkStorageMeta short_nonce{ChunkObjectStoreMeta{
        "k", "abc", ChunkEncryptionMeta{{1, 2, 3}, common::EncryptionAlgorithm::Aes256Gcm}}};
    // A row holds the input, the expected value or nullopt, and the error message, empty on
    // success. Extra keys such as "size" are skipped, and variant names are case-sensitive.
    // "ObjectStore" beside "S3" is refused although both name the same alternative, because the
    // object must have a single key. The message for an unknown variant lists only `ObjectStore`,
    // not the old name.
    expect_reading_table<ChunkStorageMeta>({
        {R"({"ObjectStore":)" + payload + "}", bare_meta, ""},
        {R"({"S3":)" + payload + "}", bare_meta, ""},
        {R"({"S3":)" + sealed_payload + "}", sealed_meta, ""},
        {R"({"ObjectStore":{"key":")" + key + R"(","hash":")" + hash_hex +
             R"(","encryption":null,"size":5}})",
         bare_meta, ""},
        // the array form holds every field, the optional one too
        {R"({"ObjectStore":[")" + key + R"(",")" + hash_hex + R"(",null]})", bare_meta, ""},
        {R"({"ObjectStore":["k","h"]})", std::nullopt,
         "invalid length 2, expected struct ChunkObjectStoreMeta with 3 elements"},
        // lengths are left to the restore, which fails to open such an object
        {R"({"ObjectStore":{"key":"k","hash":"abc","encryption":{"nonce":[1,2,3],"algorithm":"Aes256Gcm"}}})",
         short_nonce, ""},
        {R"("ObjectStore")", std::nullopt, "invalid type: unit variant, expected newtype variant"},
        {R"({"ObjectStore":)" + payload + R"(,"S3":)" + payload + "}", std::nullopt,
         "invalid value: map, expected map with a single key"},
        {R"({"Gcs":)" + payload + "}", std::nullopt, "unknown variant `Gcs`, expected `ObjectStore`"},
        {R"({"objectstore":)" + payload + "}", std::nullopt,
         "unknown variant `objectstore`, expected `ObjectStore`"},
        {R"({"ObjectStore":"k"})", std::nullopt,
         "invalid type: string \"k\", expected struct ChunkObjectStoreMeta"},
        {R"({"ObjectStore":{"key":"k"}})", std::nullopt, "missing field `hash`"},
        {R"({"ObjectStore":{"key":"k","hash":"h","key":"k"}})", std::nullopt, "duplicate field `key`"},
        {R"({"ObjectStore":{"key":"k","hash":"h","encryption":{"nonce":[256],"algorithm":"Aes256Gcm"}}})",
         std::nullopt, "invalid value: integer `256`, expected u8"},
        {R"({"ObjectStore":{"key":"k","hash":"h","encryption":{"nonce":[1],"algorithm":"Aes128Gcm"}}})",
         std::nullopt, "unknown variant `Aes128Gcm`, expected `Aes256Gcm`"},
        {R"({"ObjectStore":{"key":"k","hash":"h","encryption":{"nonce":[1]}}})", std::nullopt,
         "missing field `algorithm`"},
        {R"({"ObjectStore":{"key":"k","hash":5}})", std::nullopt,
         "invalid type: integer `5`, expected a string"},
    });
}

TEST(ChunkStorageMeta, OldNameIsWrittenUnderTheCurrentOne) {
    // Both names must give equal values, so nothing in the parsed value remembers which one was
    // read. That is why writing an old entry back changes its key to "ObjectStore".
    auto old_name = from_json_text<ChunkStorageMeta>(R"({"S3":{"key":"k","hash":"h"}})");
    auto new_name = from_json_text<ChunkStorageMeta>(R"({"ObjectStore":{"key":"k","hash":"h"}})");
    ASSERT_TRUE(old_name && new_name);
    EXPECT_EQ(*old_name, *new_name);
    EXPECT_EQ(to_json_text(*old_name), R"({"ObjectStore":{"key":"k","hash":"h"}})");
    // The nested encryption record must also survive a write followed by a read.
    EXPECT_EQ(from_json_text<ChunkStorageMeta>(to_json_text(sealed_meta)).value(), sealed_meta);
}

TEST(CreateChunkResponse, ReadingTable) {
    const CreateChunkResponse known{storage_id, true};
    // Key order is free and the unknown "chunk" object is skipped whole, yet both fields are
    // required. The number 1 is not taken as true, and the shortened id is refused with the UUID
    // parser's own message, which counts its 8 characters against 32.
    expect_reading_table<CreateChunkResponse>({
        {R"({"id":"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b","existed_in_db":true})", known, ""},
        {R"({"existed_in_db":true,"id":"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b"})", known, ""},
        {R"({"id":"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b","chunk":{"size":1},"existed_in_db":true})", known,
         ""},
        {R"(["6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b",true])", known, ""},
        {R"({"id":"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b"})", std::nullopt, "missing field `existed_in_db`"},
        {R"({"id":"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b","existed_in_db":1})", std::nullopt,
         "invalid type: integer `1`, expected a boolean"},
        {R"({"id":"6f1c2b3a","existed_in_db":false})", std::nullopt,
         "UUID parsing failed: invalid length: expected length 32 for simple format, found 8"},
        {R"({"id":"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b","existed_in_db":false,"existed_in_db":true})",
         std::nullopt, "duplicate field `existed_in_db`"},
    });
}

TEST(CreateChunkRequest, IntegerWidthsOfSizeAndIndex) {
    // size is unsigned 64-bit and chunk_index signed 32-bit, whatever other records use for them.
    const std::string head = R"({"hash":[],"size":)";
    // Ends right after the colon of "chunk_index", so a number can be put between the pieces:
    // head, size, mid, index, tail.
    const std::string mid =
        R"(,"storage_id":"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b",)"
        R"("remote_file_version_id":"0b5c8a9e-1f2d-4c3b-8a7e-6d5c4b3a2f10","chunk_index":)";
    const std::string tail = R"(,"storage_meta":{"ObjectStore":{"key":"k","hash":"h"}},"status_history":[]})";
    // Both numbers are the largest their fields can hold, 2^64-1 and 2^31-1. A reader that passed
    // the size through a signed 64-bit integer or a double could not return it exactly.
    auto r = from_json_text<CreateChunkRequest>(head + "18446744073709551615" + mid + "2147483647" + tail);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->size, 18446744073709551615u);
    EXPECT_EQ(r->chunk_index, 2147483647);
    // The pieces are in written key order without spaces, so the output must equal the input digit
    // for digit.
    EXPECT_EQ(to_json_text(*r), head + "18446744073709551615" + mid + "2147483647" + tail);
    // One above the i32 maximum must be refused, not wrapped round to -2147483648.
    EXPECT_EQ(testing::read_error<CreateChunkRequest>(head + "1" + mid + "2147483648" + tail),
              "invalid value: integer `2147483648`, expected i32");
    // A negative size must be refused, not converted to 2^64-1.
    EXPECT_EQ(testing::read_error<CreateChunkRequest>(head + "-1" + mid + "0" + tail),
              "invalid value: integer `-1`, expected u64");
}

}  // namespace
}  // namespace api_types::chunk
