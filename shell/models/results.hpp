#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "api_types/local_device.hpp"
#include "foundation/json/codec.hpp"
#include "foundation/uuid/uuid.hpp"

// The shell's own result records: written to the interface, members in this order, none left out.
namespace shell::models {

struct SignupAndLoginResponse {
    foundation::Uuid user_id;
    bool email_verified = false;
    bool operator==(const SignupAndLoginResponse&) const = default;
};
QM_JSON_RECORD(SignupAndLoginResponse, QM_FIELD(user_id), QM_FIELD(email_verified))

struct BiometricStatusResponse {
    bool is_available = false;
    std::string biometry_type;
    bool operator==(const BiometricStatusResponse&) const = default;
};
QM_JSON_RECORD(BiometricStatusResponse, QM_FIELD(is_available), QM_FIELD(biometry_type))

// The recovery key in its text form: shown to the user once, never logged.
struct ExportRecoveryKeyResponse {
    std::string recovery_key;
    bool operator==(const ExportRecoveryKeyResponse&) const = default;
};
QM_JSON_RECORD(ExportRecoveryKeyResponse, QM_FIELD(recovery_key))

struct TestSftpConnectionResponse {
    std::string host_key_fingerprint;
    bool root_exists = false;
    bool root_writable = false;
    bool syncs_writes = false;  // the server syncs what is written (fsync@openssh.com)
    bool operator==(const TestSftpConnectionResponse&) const = default;
};
QM_JSON_RECORD(TestSftpConnectionResponse, QM_FIELD(host_key_fingerprint), QM_FIELD(root_exists),
               QM_FIELD(root_writable), QM_FIELD(syncs_writes))

struct CompleteStorageSetupResponse {
    foundation::Uuid storage_id;
    foundation::Uuid config_id;
    bool operator==(const CompleteStorageSetupResponse&) const = default;
};
QM_JSON_RECORD(CompleteStorageSetupResponse, QM_FIELD(storage_id), QM_FIELD(config_id))

struct GcSummary {
    foundation::Uuid gc_run_id;
    std::uint64_t versions_deleted = 0;
    std::uint64_t chunks_deleted = 0;
    std::int64_t storage_freed_bytes = 0;
    bool operator==(const GcSummary&) const = default;
};
QM_JSON_RECORD(GcSummary, QM_FIELD(gc_run_id), QM_FIELD(versions_deleted), QM_FIELD(chunks_deleted),
               QM_FIELD(storage_freed_bytes))

// The saved auto-backup choice; also what the settings store keeps under "settings".
struct AutoBackupSettings {
    bool enabled = false;
    std::uint64_t interval_minutes = 60;

    // What the interface is told when nothing has been saved.
    static AutoBackupSettings unsaved() { return {false, 60}; }
    bool operator==(const AutoBackupSettings&) const = default;
};
QM_JSON_RECORD(AutoBackupSettings, QM_FIELD(enabled), QM_FIELD(interval_minutes))

// The result of looking for this computer among the account's devices of one platform.
struct Resolved {
    api_types::local_device::DeviceSummary device;
    bool operator==(const Resolved&) const = default;
};
struct MultipleFound {
    std::vector<api_types::local_device::DeviceSummary> devices;
    bool operator==(const MultipleFound&) const = default;
};
struct NoneFound {
    bool operator==(const NoneFound&) const = default;
};
QM_JSON_RECORD(Resolved, QM_FIELD(device))
QM_JSON_RECORD(MultipleFound, QM_FIELD(devices))

class DeviceResolutionResult : public std::variant<Resolved, MultipleFound, NoneFound> {
  public:
    using variant::variant;
    std::string_view type_name() const;
    bool operator==(const DeviceResolutionResult& other) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(other);
    }
};

}  // namespace shell::models

// {"type": name, then the variant's member}; written only.
template <>
struct foundation::json::Codec<shell::models::DeviceResolutionResult> {
    static nlohmann::ordered_json write(const shell::models::DeviceResolutionResult& result);
};
