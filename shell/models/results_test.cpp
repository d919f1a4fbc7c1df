/*
 * Fixes the exact JSON text the interface receives for results and errors. Values go through
 * result_text alone or through answer, which adds a success flag, and the output is compared as a
 * string, so member order, null members and number formats all count. The small builders below
 * supply one fixed id and instant, which keeps the expected texts constant.
 */
#include "shell/models/results.hpp"

#include <gtest/gtest.h>

#include "api_types/backup_job.hpp"
#include "api_types/remote_file_version.hpp"
#include "shell/models/answer.hpp"

namespace shell::models {
namespace {

using error::CommandError;
using error::CommandResult;
using foundation::Uuid;
namespace ld = api_types::local_device;

// Dereferenced without a check while the program starts, so the text must remain a valid UUID.
const Uuid kId = *Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");

// The argument is an offset in milliseconds from the fixed instant: at(0) is 14:30:00 exactly and
// at(250) a quarter of a second later.
foundation::time::Timestamp at(std::int64_t millis) {
    using namespace std::chrono;
    return foundation::time::Timestamp(milliseconds(1'740'839'400'000 + millis));  // 2025-03-01T14:30:00Z
}

// Only the display name varies, so the tests can show a missing one as null.
ld::DeviceSummary device(std::optional<std::string> name) {
    return {kId, "machine-1", std::move(name), "linux", at(0)};
}

// Members are expected in QM_JSON_RECORD order, and false, zero-valued and empty-looking members
// are written rather than dropped.
TEST(ShellResults, OwnRecordsInDeclaredOrder) {
    EXPECT_EQ(result_text(SignupAndLoginResponse{kId, true}),
              R"({"user_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","email_verified":true})");
    EXPECT_EQ(result_text(BiometricStatusResponse{false, "none"}),
              R"({"is_available":false,"biometry_type":"none"})");
    EXPECT_EQ(result_text(ExportRecoveryKeyResponse{"ABCD-EFGH"}), R"({"recovery_key":"ABCD-EFGH"})");
    EXPECT_EQ(result_text(TestSftpConnectionResponse{"SHA256:abc", true, false, false}),
              R"({"host_key_fingerprint":"SHA256:abc","root_exists":true,"root_writable":false,)"
              R"("syncs_writes":false})");
    EXPECT_EQ(result_text(CompleteStorageSetupResponse{kId, Uuid{}}),
              R"({"storage_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff",)"
              R"("config_id":"00000000-0000-0000-0000-000000000000"})");
    // 18446744073709551615 is the largest uint64 and would change if it were written through a
    // signed or floating type; the freed bytes are signed, so -5 keeps its sign.
    EXPECT_EQ(result_text(GcSummary{kId, 3, 18446744073709551615u, -5}),
              R"({"gc_run_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","versions_deleted":3,)"
              R"("chunks_deleted":18446744073709551615,"storage_freed_bytes":-5})");
    EXPECT_EQ(result_text(AutoBackupSettings::unsaved()), R"({"enabled":false,"interval_minutes":60})");
}

// NoneFound has no member and leaves "type" alone in the object. The other two add "device" or
// "devices", the second an array even though its entries are equal here.
TEST(ShellResults, DeviceResolutionIsTaggedByTypeFirst) {
    const std::string one =
        R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","physical_device_id":"machine-1",)"
        R"("display_name":null,"platform":"linux","created_at":"2025-03-01T14:30:00Z"})";
    EXPECT_EQ(result_text(DeviceResolutionResult(NoneFound{})), R"({"type":"NoneFound"})");
    EXPECT_EQ(result_text(DeviceResolutionResult(Resolved{device(std::nullopt)})),
              R"({"type":"Resolved","device":)" + one + "}");
    EXPECT_EQ(
        result_text(DeviceResolutionResult(MultipleFound{{device(std::nullopt), device(std::nullopt)}})),
        R"({"type":"MultipleFound","devices":[)" + one + "," + one + "]}");
}

// Default-built responses show that an empty optional is written as null while an empty list stays
// [], so readers find each member in place.
TEST(ShellResults, AbsentValuesAreWrittenAsNull) {
    EXPECT_EQ(result_text(api_types::backup_job::GetLatestBackupJobResponse{}), R"({"job":null})");
    EXPECT_EQ(result_text(api_types::backup_job::GetResumableBackupJobResponse{}), R"({"job":null})");
    EXPECT_EQ(result_text(api_types::remote_file_version::ListBackedUpFilesResponse{}),
              R"({"files":[],"has_more":false,"next_cursor":null,"total_files":null})");
    // The missing display name keeps its place between physical_device_id and platform.
    EXPECT_EQ(result_text(ld::CreateLocalDeviceResponse{kId, "m", std::nullopt, "linux", at(0)}),
              R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","physical_device_id":"m","display_name":null,)"
              R"("platform":"linux","created_at":"2025-03-01T14:30:00Z"})");
}

// The fraction is left out when zero and otherwise has 3, 6 or 9 digits, the fewest that lose
// nothing: 1 ms plus 2 µs gives .001002, and 7 ns gives .000000007.
TEST(ShellResults, TimestampsAndTexts) {
    const struct {
        foundation::time::Timestamp when;
        std::string text;
    } cases[] = {
        {at(0), R"("2025-03-01T14:30:00Z")"},
        {at(250), R"("2025-03-01T14:30:00.250Z")"},
        {at(1) + std::chrono::microseconds(2), R"("2025-03-01T14:30:00.001002Z")"},
        {at(0) + std::chrono::nanoseconds(7), R"("2025-03-01T14:30:00.000000007Z")"},
    };
    for (const auto& c : cases) EXPECT_EQ(result_text(c.when), c.text);

    // Escapes only where JSON needs them; other characters stay UTF-8.
    EXPECT_EQ(result_text(std::string("a\"b\\c\nd\x01 été 日本")), "\"a\\\"b\\\\c\\nd\\u0001 été 日本\"");
}

// A void success and an empty optional both give "null", so the flag is what marks the call as
// successful.
TEST(ShellAnswers, SuccessFailureAndNoResult) {
    EXPECT_EQ(answer(CommandResult<void>{}), (Answer{true, "null"}));
    EXPECT_EQ(answer(CommandResult<bool>{true}), (Answer{true, "true"}));
    EXPECT_EQ(answer(CommandResult<std::optional<std::string>>{std::nullopt}), (Answer{true, "null"}));
    EXPECT_EQ(answer(CommandResult<std::vector<std::string>>{std::vector<std::string>{}}),
              (Answer{true, "[]"}));
    EXPECT_EQ(answer(CommandResult<AutoBackupSettings>{AutoBackupSettings{true, 15}}),
              (Answer{true, R"({"enabled":true,"interval_minutes":15})"}));
    // On failure the text is the error object whatever the result type: GcSummary here and void
    // below give the same shape.
    EXPECT_EQ(answer(CommandResult<GcSummary>{std::unexpected(
                  CommandError::of(CommandError::Kind::Unauthorized, "Your session has expired."))}),
              (Answer{false, R"({"code":"unauthorized","message":"Your session has expired."})"}));
    EXPECT_EQ(
        answer(CommandResult<void>{std::unexpected(CommandError::of(CommandError::Kind::Internal, "x"))}),
        (Answer{false, R"({"code":"internal","message":"x"})"}));
}

}  // namespace
}  // namespace shell::models
