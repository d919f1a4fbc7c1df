/*
 * Carries seven signed 64-bit counters between JSON and code without computing or checking
 * anything about them.
 */
#pragma once

#include <cstdint>

#include "foundation/json/codec.hpp"

// Account-wide figures for the dashboard; computed by the service and passed on unchanged.
namespace api_types::dashboard {

struct GetDashboardStatsResponse {
    std::int64_t total_files_protected = 0;
    std::int64_t total_original_bytes = 0;
    std::int64_t total_uploaded_bytes = 0;
    std::int64_t total_deduplicated_bytes = 0;
    std::int64_t active_backup_configs = 0;
    std::int64_t total_backup_jobs = 0;
    std::int64_t total_restore_jobs = 0;

    bool operator==(const GetDashboardStatsResponse&) const = default;
};
// This order sets the written key order and the positions of the array form. All fields share one
// type, so a swap would still read arrays without error, but into the wrong fields.
QM_JSON_RECORD(GetDashboardStatsResponse, QM_FIELD(total_files_protected), QM_FIELD(total_original_bytes),
               QM_FIELD(total_uploaded_bytes), QM_FIELD(total_deduplicated_bytes),
               QM_FIELD(active_backup_configs), QM_FIELD(total_backup_jobs), QM_FIELD(total_restore_jobs))

}  // namespace api_types::dashboard
