/*
 * Defines the JSON records exchanged with the service to register, find and list devices. Each
 * struct is paired with a QM_JSON_RECORD line, which sets the keys and the order they are written
 * in. A member left out of that line would still count in operator== but would not reach the JSON.
 * When read, unknown keys are skipped, an absent optional becomes nullopt, and a missing key for
 * another member is an error. The two list answers hold DeviceSummary, so it has to be declared
 * before them.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/json/codec.hpp"
#include "foundation/time/rfc3339.hpp"
#include "foundation/uuid/uuid.hpp"

// Devices as the service knows them. `physical_device_id` is the computer's machine identifier; `id` is
// the service's UUID for it, kept by the client as the local device id.
namespace api_types::local_device {

struct CreateLocalDeviceRequest {
    std::string physical_device_id;
    // Without a name the key is still written, as null; nullopt and an empty string compare as
    // different.
    std::optional<std::string> display_name;
    std::string platform;

    bool operator==(const CreateLocalDeviceRequest&) const = default;
};
QM_JSON_RECORD(CreateLocalDeviceRequest, QM_FIELD(physical_device_id), QM_FIELD(display_name),
               QM_FIELD(platform))

struct GetOrCreateLocalDeviceRequest {
    std::string physical_device_id;  // empty when the machine identifier cannot be read
    std::optional<std::string> display_name;
    std::string platform;

    bool operator==(const GetOrCreateLocalDeviceRequest&) const = default;
};
QM_JSON_RECORD(GetOrCreateLocalDeviceRequest, QM_FIELD(physical_device_id), QM_FIELD(display_name),
               QM_FIELD(platform))

struct GetLocalDeviceByPhysicalIdRequest {
    std::string physical_device_id;

    bool operator==(const GetLocalDeviceByPhysicalIdRequest&) const = default;
};
QM_JSON_RECORD(GetLocalDeviceByPhysicalIdRequest, QM_FIELD(physical_device_id))

struct ListDevicesByPlatformRequest {
    std::string platform;

    bool operator==(const ListDevicesByPlatformRequest&) const = default;
};
QM_JSON_RECORD(ListDevicesByPlatformRequest, QM_FIELD(platform))

// The next three share one form; they are separate types so that a failed read names the right record.
struct DeviceSummary {
    foundation::Uuid id;
    std::string physical_device_id;
    std::optional<std::string> display_name;
    std::string platform;
    // Holds an instant, not the offset it was sent with: 10:09:10+02:00 is read as 08:09:10 UTC
    // and written back with Z.
    foundation::time::Timestamp created_at;

    bool operator==(const DeviceSummary&) const = default;
};
QM_JSON_RECORD(DeviceSummary, QM_FIELD(id), QM_FIELD(physical_device_id), QM_FIELD(display_name),
               QM_FIELD(platform), QM_FIELD(created_at))

struct GetLocalDeviceByPhysicalIdResponse {
    foundation::Uuid id;
    std::string physical_device_id;
    std::optional<std::string> display_name;
    std::string platform;
    foundation::time::Timestamp created_at;

    bool operator==(const GetLocalDeviceByPhysicalIdResponse&) const = default;
};
// Nothing ties this field list to those of DeviceSummary and CreateLocalDeviceResponse, so a field
// added to one must be added to the others by hand to keep the shared form.
QM_JSON_RECORD(GetLocalDeviceByPhysicalIdResponse, QM_FIELD(id), QM_FIELD(physical_device_id),
               QM_FIELD(display_name), QM_FIELD(platform), QM_FIELD(created_at))

struct CreateLocalDeviceResponse {
    foundation::Uuid id;
    std::string physical_device_id;
    std::optional<std::string> display_name;
    std::string platform;
    foundation::time::Timestamp created_at;

    bool operator==(const CreateLocalDeviceResponse&) const = default;
};
QM_JSON_RECORD(CreateLocalDeviceResponse, QM_FIELD(id), QM_FIELD(physical_device_id), QM_FIELD(display_name),
               QM_FIELD(platform), QM_FIELD(created_at))

struct GetOrCreateLocalDeviceResponse {
    foundation::Uuid id;
    std::string physical_device_id;
    std::optional<std::string> display_name;
    std::string platform;
    foundation::time::Timestamp created_at;
    bool was_created = false;  // the service made the device while answering

    bool operator==(const GetOrCreateLocalDeviceResponse&) const = default;
};
// The default of was_created serves only objects built in C++. An answer without the key fails to
// read instead of counting as false.
QM_JSON_RECORD(GetOrCreateLocalDeviceResponse, QM_FIELD(id), QM_FIELD(physical_device_id),
               QM_FIELD(display_name), QM_FIELD(platform), QM_FIELD(created_at), QM_FIELD(was_created))

struct ListAllDevicesResponse {
    // An empty array is a valid answer, but null or a missing key is not.
    std::vector<DeviceSummary> devices;

    bool operator==(const ListAllDevicesResponse&) const = default;
};
QM_JSON_RECORD(ListAllDevicesResponse, QM_FIELD(devices))

struct ListDevicesByPlatformResponse {
    std::vector<DeviceSummary> devices;

    bool operator==(const ListDevicesByPlatformResponse&) const = default;
};
QM_JSON_RECORD(ListDevicesByPlatformResponse, QM_FIELD(devices))

}  // namespace api_types::local_device
