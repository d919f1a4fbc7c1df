/*
 * Pins how the dashboard figures are read and passed on. The table reads object and array forms,
 * the integer limits and the refusals, and the second test sends a parsed record out again and
 * compares the text with the same constant that the table reads.
 */
#include "api_types/dashboard.hpp"

#include <gtest/gtest.h>

#include "api_types/reading_table.hpp"

namespace api_types::dashboard {
namespace {

using foundation::json::from_json_text;
using foundation::json::to_json_text;
using testing::expect_reading_table;

// Compact and in field order, so it can serve both as input and as the exact expected output.
constexpr const char* written =
    R"({"total_files_protected":1,"total_original_bytes":2,"total_uploaded_bytes":3,)"
    R"("total_deduplicated_bytes":4,"active_backup_configs":5,"total_backup_jobs":6,"total_restore_jobs":7})";

// Seven different values, so two fields swapped in the record or the codec would show up as a
// mismatch.
const GetDashboardStatsResponse one_to_seven{1, 2, 3, 4, 5, 6, 7};

TEST(GetDashboardStatsResponse, ReadingTable) {
    // Any i64 is accepted, down to INT64_MIN, but 9223372036854775808 is one above the maximum and
    // is refused. A whole number written as 1.0 is refused too, as it is a floating point token.
    // In the row with the repeated key six fields are also missing, and the duplicate is what gets
    // reported.
    expect_reading_table<GetDashboardStatsResponse>({
        {written, one_to_seven, ""},
        {R"({"total_restore_jobs":7,"total_backup_jobs":6,"active_backup_configs":5,"total_deduplicated_bytes":4,)"
         R"("total_uploaded_bytes":3,"total_original_bytes":2,"total_files_protected":1,"total_devices":{"n":9}})",
         one_to_seven, ""},
        {"[1,2,3,4,5,6,7]", one_to_seven, ""},
        {"[0,0,0,0,0,0,0]", GetDashboardStatsResponse{}, ""},
        // signs are the service's business
        {"[-1,-9223372036854775808,9223372036854775807,0,0,0,-7]",
         GetDashboardStatsResponse{-1, INT64_MIN, INT64_MAX, 0, 0, 0, -7}, ""},
        {"[1,2,3,4,5,6]", std::nullopt,
         "invalid length 6, expected struct GetDashboardStatsResponse with 7 elements"},
        {R"({"total_files_protected":1,"total_original_bytes":2,"total_uploaded_bytes":3,)"
         R"("total_deduplicated_bytes":4,"active_backup_configs":5,"total_backup_jobs":6})",
         std::nullopt, "missing field `total_restore_jobs`"},
        {R"({"total_files_protected":1,"total_files_protected":1})", std::nullopt,
         "duplicate field `total_files_protected`"},
        {"[1.0,2,3,4,5,6,7]", std::nullopt, "invalid type: floating point `1.0`, expected i64"},
        {"[9223372036854775808,2,3,4,5,6,7]", std::nullopt,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"([null,2,3,4,5,6,7])", std::nullopt, "invalid type: null, expected i64"},
    });
}

// The unknown "total_devices" is skipped on reading and therefore cannot reappear on writing: what
// is passed on holds the record's own seven keys.
TEST(GetDashboardStatsResponse, PassedOnWithOnlyItsOwnKeys) {
    auto r = from_json_text<GetDashboardStatsResponse>(
        R"({"total_devices":3,"total_files_protected":1,"total_original_bytes":2,"total_uploaded_bytes":3,)"
        R"("total_deduplicated_bytes":4,"active_backup_configs":5,"total_backup_jobs":6,"total_restore_jobs":7})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(to_json_text(*r), written);
}

}  // namespace
}  // namespace api_types::dashboard
