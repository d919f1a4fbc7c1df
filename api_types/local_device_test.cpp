/*
 * Pins the JSON of the device records in both directions: objects built in C++ are compared with
 * whole texts, and texts are read into records or into exact error messages. The reading tables
 * take rows of input, expected record and expected message; a refused input has nullopt, and one
 * that reads has an empty message. The constants device_id, id_text and registered are shared by
 * the tests, and several texts spell out the same instant by hand, so a change to one of them has
 * to be carried through.
 */
#include "api_types/local_device.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "api_types/reading_table.hpp"

namespace api_types::local_device {
namespace {

using namespace std::chrono;
using foundation::Uuid;
using foundation::json::from_json_text;
using foundation::json::from_json_value;
using foundation::json::to_json_text;
using testing::expect_reading_table;
using testing::read_error;

const Uuid device_id = Uuid::parse("3e4d5c6b-7a89-4b0c-9d1e-2f3a4b5c6d7e").value();
// This is 2024-03-01T08:09:10Z, the instant that the texts below write either in that form or as
// 10:09:10+02:00.
const foundation::time::Timestamp registered = sys_days(2024y / 3 / 1) + 8h + 9min + 10s;
// Must stay the same UUID as device_id, in lower case with hyphens, because the expected output is
// built from this text.
constexpr const char* id_text = "3e4d5c6b-7a89-4b0c-9d1e-2f3a4b5c6d7e";

// Whole texts are compared, so a changed key order or an added space fails here even though the
// JSON would mean the same.
TEST(DeviceRequests, WriteEveryKeyInOrder) {
    EXPECT_EQ(to_json_text(GetOrCreateLocalDeviceRequest{"4c4c4544-0042", "Study desk", "macos"}),
              R"({"physical_device_id":"4c4c4544-0042","display_name":"Study desk","platform":"macos"})");
    // no machine identifier: still sent, with the empty text; an absent name is null, never left out
    EXPECT_EQ(to_json_text(GetOrCreateLocalDeviceRequest{"", std::nullopt, "macos"}),
              R"({"physical_device_id":"","display_name":null,"platform":"macos"})");
    EXPECT_EQ(to_json_text(CreateLocalDeviceRequest{"m", std::nullopt, "ios"}),
              R"({"physical_device_id":"m","display_name":null,"platform":"ios"})");
    EXPECT_EQ(to_json_text(GetLocalDeviceByPhysicalIdRequest{"m"}), R"({"physical_device_id":"m"})");
    EXPECT_EQ(to_json_text(ListDevicesByPlatformRequest{"macos"}), R"({"platform":"macos"})");
}

TEST(GetOrCreateLocalDeviceResponse, ReadingTable) {
    const GetOrCreateLocalDeviceResponse named{device_id, "m", "Desk", "macos", registered, true};
    const GetOrCreateLocalDeviceResponse unnamed{device_id, "m", std::nullopt, "linux", registered, false};
    const std::string id = id_text;
    // The null name and the absent name give the same record. The row that starts with a bracket
    // passes the record as an array, matched by position: id, physical_device_id, display_name,
    // platform, created_at, was_created, so reordering the fields would break that form too. The
    // rows with a repeated id and with a malformed id lack other required keys as well, yet report
    // the id, which shows that a bad key or value ends the read before missing fields are looked
    // for.
    expect_reading_table<GetOrCreateLocalDeviceResponse>({
        {R"({"id":")" + id +
             R"(","physical_device_id":"m","display_name":"Desk","platform":"macos",)"
             R"("created_at":"2024-03-01T08:09:10Z","was_created":true})",
         named, ""},
        // other order, an offset, keys the record does not have
        {R"({"was_created":true,"user_id":"0b5c8a9e-1f2d-4c3b-8a7e-6d5c4b3a2f10","created_at":"2024-03-01T10:09:10+02:00",)"
         R"("platform":"macos","display_name":"Desk","physical_device_id":"m","id":")" +
             id + R"(","extra":[{}]})",
         named, ""},
        {R"({"id":")" + id +
             R"(","physical_device_id":"m","display_name":null,"platform":"linux","created_at":"2024-03-01T08:09:10Z","was_created":false})",
         unnamed, ""},
        {R"({"id":")" + id +
             R"(","physical_device_id":"m","platform":"linux","created_at":"2024-03-01T08:09:10Z","was_created":false})",
         unnamed, ""},
        {R"([")" + id + R"(","m",null,"linux","2024-03-01T08:09:10Z",false])", unnamed, ""},
        {R"({"id":")" + id +
             R"(","physical_device_id":"m","platform":"linux","created_at":"2024-03-01T08:09:10Z"})",
         std::nullopt, "missing field `was_created`"},
        {R"({"id":")" + id + R"(","physical_device_id":"m","platform":"linux","was_created":false})",
         std::nullopt, "missing field `created_at`"},
        {R"({"id":")" + id +
             R"(","physical_device_id":"m","display_name":5,"platform":"linux","created_at":"2024-03-01T08:09:10Z","was_created":false})",
         std::nullopt, "invalid type: integer `5`, expected a string"},
        {R"({"id":")" + id + R"(","id":")" + id + R"("})", std::nullopt, "duplicate field `id`"},
        {R"({"id":"not-a-uuid"})", std::nullopt,
         "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], found `n` at 1"},
        {R"("device")", std::nullopt,
         "invalid type: string \"device\", expected struct GetOrCreateLocalDeviceResponse"},
    });
}

// Reads an offset time with a fraction and writes it again. 10:09:10.5 at +02:00 loses two hours
// and becomes 08:09:10.500Z, with the fraction filled to three digits; the whole-second times
// below are written without a fraction.
TEST(DeviceResponses, WrittenToTheInterfaceInUtcWithNullForNoName) {
    auto r = from_json_text<GetOrCreateLocalDeviceResponse>(
        std::string(R"({"id":")") + id_text +
        R"(","physical_device_id":"m","platform":"macos","created_at":"2024-03-01T10:09:10.5+02:00","was_created":true})");
    // ASSERT ends the test here on a failed read, since the next check dereferences the result;
    // the message shows why the read failed.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(to_json_text(*r), std::string(R"({"id":")") + id_text +
                                    R"(","physical_device_id":"m","display_name":null,"platform":"macos",)"
                                    R"("created_at":"2024-03-01T08:09:10.500Z","was_created":true})");
    EXPECT_EQ(
        to_json_text(CreateLocalDeviceResponse{device_id, "m", "Desk", "macos", registered}),
        std::string(R"({"id":")") + id_text +
            R"(","physical_device_id":"m","display_name":"Desk","platform":"macos","created_at":"2024-03-01T08:09:10Z"})");
    EXPECT_EQ(
        to_json_text(GetLocalDeviceByPhysicalIdResponse{device_id, "m", std::nullopt, "macos", registered}),
        std::string(R"({"id":")") + id_text +
            R"(","physical_device_id":"m","display_name":null,"platform":"macos","created_at":"2024-03-01T08:09:10Z"})");
}

// A bare number is neither of the forms a record can be read from, object or array, so the error
// has to name the struct. That name is what tells these look-alike types apart.
TEST(DeviceResponses, ReadersNameTheirOwnRecord) {
    EXPECT_EQ(read_error<DeviceSummary>("1"), "invalid type: integer `1`, expected struct DeviceSummary");
    EXPECT_EQ(read_error<CreateLocalDeviceResponse>("1"),
              "invalid type: integer `1`, expected struct CreateLocalDeviceResponse");
    EXPECT_EQ(read_error<GetLocalDeviceByPhysicalIdResponse>("1"),
              "invalid type: integer `1`, expected struct GetLocalDeviceByPhysicalIdResponse");
}

TEST(DeviceLists, ReadingTable) {
    const std::string summary =
        std::string(R"({"id":")") + id_text +
        R"(","physical_device_id":"m","display_name":"Desk","platform":"macos","created_at":"2024-03-01T08:09:10Z"})";
    const DeviceSummary desk{device_id, "m", "Desk", "macos", registered};
    // The record is an aggregate around one vector, so the outer braces build the record and the
    // inner ones its elements. In the last row the second element has only an id; the error names
    // physical_device_id, the first missing field in declared order, and the good first element is
    // not returned.
    expect_reading_table<ListAllDevicesResponse>({
        {R"({"devices":[]})", ListAllDevicesResponse{}, ""},
        {R"({"devices":[)" + summary + "," + summary + "]}", ListAllDevicesResponse{{desk, desk}}, ""},
        {R"({})", std::nullopt, "missing field `devices`"},
        {R"({"devices":null})", std::nullopt, "invalid type: null, expected a sequence"},
        // one bad element fails the whole answer
        {R"({"devices":[)" + summary + R"(,{"id":")" + id_text + R"("}]})", std::nullopt,
         "missing field `physical_device_id`"},
    });
    // The key list is unknown here and is skipped, so the complaint is about the missing devices
    // key and not about list.
    EXPECT_EQ(read_error<ListDevicesByPlatformResponse>(R"({"list":[]})"), "missing field `devices`");
    EXPECT_EQ(to_json_text(ListAllDevicesResponse{{desk}}), R"({"devices":[)" + summary + "]}");
    // An empty list is written as an empty array, never as null, which the reader above would
    // refuse.
    EXPECT_EQ(to_json_text(ListAllDevicesResponse{}), R"({"devices":[]})");
}

// Covers from_json_value, which takes JSON that is already parsed instead of text. The input names
// platform first, but the rewritten text follows the order of the record.
TEST(CreateLocalDeviceRequest, ReadFromAnInterfaceArgument) {
    auto without_name = from_json_value<CreateLocalDeviceRequest>(
        nlohmann::json::parse(R"({"platform":"ios","physical_device_id":"m"})"));
    ASSERT_TRUE(without_name) << without_name.error().message;
    EXPECT_EQ(to_json_text(*without_name),
              R"({"physical_device_id":"m","display_name":null,"platform":"ios"})");

    // Both display_name and platform are absent, and only platform is reported, because the
    // optional one may be missing.
    auto without_platform =
        from_json_value<CreateLocalDeviceRequest>(nlohmann::json::parse(R"({"physical_device_id":"m"})"));
    ASSERT_FALSE(without_platform);
    EXPECT_EQ(without_platform.error().message, "missing field `platform`");
}

}  // namespace
}  // namespace api_types::local_device
