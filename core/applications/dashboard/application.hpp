/*
 * Fetches the dashboard statistics through the environment's dashboard port, turns a client error
 * into the application's own error, and logs four of the totals at debug level before handing the
 * response on unchanged.
 */
#pragma once

#include <string_view>

#include "api_types/dashboard.hpp"
#include "core/applications/backup/engine_support.hpp"
#include "core/domain/api_client_error_conversion.hpp"
#include "core/domain/error.hpp"
#include "foundation/log/log.hpp"

// The dashboard's figures, as the service computes them; needs no key, so it works while locked.
namespace quillmere_core::applications::dashboard {

inline constexpr std::string_view kDashboardTarget = "quillmere_core::applications::dashboard::application";

// A template, so an environment of another type works too, as long as port() accepts its
// dashboard_api.
template <class E>
Result<api_types::dashboard::GetDashboardStatsResponse> get_dashboard_stats(const E& env) {
    auto stats = backup::detail::port(env.dashboard_api).get_stats();
    if (!stats) return fail(from_api_client_error(std::move(stats.error())));
    foundation::log::debug(kDashboardTarget, "Dashboard stats fetched",
                           {{"files_protected", stats->total_files_protected},
                            {"uploaded_bytes", stats->total_uploaded_bytes},
                            {"backup_jobs", stats->total_backup_jobs},
                            {"restore_jobs", stats->total_restore_jobs}});
    // Comes after the log entry, which still reads the totals from stats.
    return std::move(*stats);
}

}  // namespace quillmere_core::applications::dashboard
